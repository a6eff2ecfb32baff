// rtsps:// recorded only with the camera's certificate checked: the self-signed test camera is
// refused against the system's CAs and for a wrong pin, each time with a line naming the
// fingerprint it sent, and recorded once pinned or vouched for by a CA file; a camera that
// takes RTP over UDP only is refused rather than read unchecked.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library.h"
#include "media_file.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

enum class Trust { SystemCas, Pin, PinInOtherSpelling, CaFile, WrongPin };

struct TlsCase {
    const char* name;
    Trust trust;
    bool udpOnly;
    bool records;
    const char* says;  // in the line the recording prints, or null
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

// Upper-case pairs with colons become lower case without them: the same fingerprint.
std::string other_spelling(const std::string& fingerprint)
{
    std::string out;
    for (char c : fingerprint) {
        if (c != ':') {
            out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
    }
    return out;
}

class RtspsRecording : public testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }
};

TEST_P(RtspsRecording, RecordsOnlyACameraWhoseCertificateChecksOut)
{
    const TlsCase& c = GetParam();
    TestCameraOptions options;
    options.tls = true;
    options.refuseTcpStatus = c.udpOnly ? 461 : 0;
    TestCamera camera(options);
    const std::string& fingerprint = camera.tlsFingerprint();
    ASSERT_FALSE(fingerprint.empty());
    const std::string id = std::string("tls-") + c.name;
    switch (c.trust) {
    case Trust::SystemCas: ASSERT_EQ(library().trust_save_mp4_camera(id.c_str(), nullptr, nullptr), 0); break;
    case Trust::Pin: ASSERT_EQ(library().trust_save_mp4_camera(id.c_str(), fingerprint.c_str(), nullptr), 0); break;
    case Trust::PinInOtherSpelling:
        ASSERT_EQ(library().trust_save_mp4_camera(id.c_str(), other_spelling(fingerprint).c_str(), ""), 0);
        break;
    case Trust::CaFile:
        ASSERT_EQ(library().trust_save_mp4_camera(id.c_str(), nullptr, camera.tlsCertificatePath().c_str()), 0);
        break;
    case Trust::WrongPin:
        ASSERT_EQ(library().trust_save_mp4_camera(id.c_str(), std::string(64, 'a').c_str(), nullptr), 0);
        break;
    }
    TempDir dir;
    testing::internal::CaptureStdout();
    library().new_save_mp4(id.c_str(), camera.url().c_str(), dir.file("tls").c_str(), 1);
    if (c.records) {
        EXPECT_TRUE(reports().waitFor(id, "file", 1, 30s));
        library().stop_save_mp4(id.c_str());
    }
    const bool ended = reports().waitFor(id, "end", 1, 30s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << printed;
    library().trust_save_mp4_camera(id.c_str(), nullptr, nullptr);

    const std::vector<std::string> files = reports().files(id);
    if (c.records) {
        ASSERT_FALSE(files.empty()) << printed;
        for (const std::string& f : files) {
            const DecodedVideo decoded = decode_video_frames(f);
            EXPECT_TRUE(decoded.firstIsKey) << f;
            EXPECT_GT(decoded.frames, 0) << f;
            EXPECT_EQ(decoded.errors, 0) << f;
        }
    } else {
        EXPECT_TRUE(files.empty());
        EXPECT_TRUE(dir.files().empty());
        EXPECT_NE(printed.find("Could not open input file."), std::string::npos) << printed;
        EXPECT_EQ(printed.find("trying UDP"), std::string::npos) << "opened by libavformat: " << printed;
    }
    if (c.says) {
        EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    }
    if (c.trust == Trust::SystemCas || c.trust == Trust::WrongPin) {
        EXPECT_NE(printed.find("its SHA-256 fingerprint is " + fingerprint), std::string::npos)
            << "the line names the certificate the camera sent, to be pinned: " << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trusts, RtspsRecording,
    testing::Values(TlsCase{"SystemCas", Trust::SystemCas, false, false, "not trusted"},
                    TlsCase{"Pinned", Trust::Pin, false, true, nullptr},
                    TlsCase{"PinnedInOtherSpelling", Trust::PinInOtherSpelling, false, true, nullptr},
                    TlsCase{"CaFile", Trust::CaFile, false, true, nullptr},
                    TlsCase{"WrongPin", Trust::WrongPin, false, false, "does not match the pinned fingerprint"},
                    TlsCase{"PinnedButUdpOnly", Trust::Pin, true, false, "not read without its certificate checked"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

TEST(TrustSaveMp4Camera, RefusesWhatIsNoFingerprintOrSaysTwoThings)
{
    const std::string good(64, 'A');
    struct Case {
        const char* id;
        std::string fingerprint;
        const char* caFile;
        int result;
    } cases[] = {
        {"a", good, nullptr, 0},
        {"a", "AB:CD", nullptr, -EINVAL},
        {"a", std::string(63, 'a') + "g", nullptr, -EINVAL},
        {"a", good, "/etc/ssl/certs/ca-certificates.crt", -EINVAL},
        {nullptr, good, nullptr, -EINVAL},
        {"a", "", "/some/ca.pem", 0},
        {"a", "", nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(library().trust_save_mp4_camera(c.id, c.fingerprint.empty() ? nullptr : c.fingerprint.c_str(), c.caFile),
                  c.result)
            << c.fingerprint;
    }
}

}  // namespace
