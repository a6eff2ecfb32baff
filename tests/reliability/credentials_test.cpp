// Credentials in the input address: they open a camera that asks for them, and the password
// appears nowhere in what the process prints (the library's stdout lines and FFmpeg's own log
// on stderr), at FFmpeg's default log level and at the debug level a host may choose. A host
// process of its own, so that both streams are captured whole.
#include <optional>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "host_run.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

const char kUser[] = "operator";

// What an RTSP client sends for basic authentication.
std::string base64(const std::string& text)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
    }
    if (i + 1 == text.size()) {
        const unsigned n = (unsigned char)text[i] << 16;
        out += {table[n >> 18], table[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        const unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
    }
    return out;
}

struct CredentialCase {
    const char* name;
    std::string cameraPassword;
    std::string givenPassword;  // the one in the address
    std::optional<int> logLevel;
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class Credentials : public testing::TestWithParam<CredentialCase> {};

TEST_P(Credentials, OpenTheCameraOnlyWhenRightAndAreNeverPrinted)
{
    const CredentialCase& c = GetParam();
    const bool right = c.givenPassword == c.cameraPassword;
    TestCameraOptions options;
    options.width = 160;
    options.height = 120;
    options.user = kUser;
    options.password = c.cameraPassword;
    TestCamera camera(options);
    TempDir dir;
    HostRequest request;
    request.mode = "record";
    request.url = camera.urlWithCredentials(kUser, c.givenPassword);
    request.prefix = dir.file("cred-");
    request.ffmpegLogLevel = c.logLevel;
    const HostRun run = run_host(request, dir.path().string());
    ASSERT_TRUE(run.child.exited) << run.child.describe();
    ASSERT_EQ(run.child.exitCode, 0) << run.child.describe();

    const std::string printed = run.child.out + run.child.err;
    for (const std::string& secret : {c.givenPassword, percent_encoded(c.givenPassword),
                                      base64(std::string(kUser) + ":" + c.givenPassword), request.url}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << "printed: " << secret << "\n" << printed;
    }
    const std::vector<std::string> files = run.files();
    if (right) {
        EXPECT_GE(files.size(), 2u);
        const RecordingCheck check = check_recording(files, false);
        EXPECT_TRUE(check.problems.empty()) << check.text();
        EXPECT_GT(check.frames, 0);
        // FFmpeg's own log did reach the capture: at the debug level it shows the session
        // description. (At the info level a right run prints nothing of FFmpeg's.)
        if (c.logLevel && *c.logLevel >= AV_LOG_DEBUG) {
            EXPECT_NE(run.child.err.find("m=video"), std::string::npos) << run.child.err;
        }
    } else {
        EXPECT_TRUE(files.empty());
        EXPECT_NE(run.child.out.find("Could not open input file."), std::string::npos) << run.child.out;
        // Why, in the camera reader's line (or FFmpeg's log, for libavformat's reader).
        EXPECT_NE(printed.find("401"), std::string::npos) << printed;
    }
    const std::vector<HostReport> got = run.of("host-0");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status, "end");
}

const char kPassword[] = "s3cret-Pw";

INSTANTIATE_TEST_SUITE_P(
    Camera, Credentials,
    testing::Values(CredentialCase{"Right", kPassword, kPassword, std::nullopt},
                    CredentialCase{"RightAtDebugLogLevel", kPassword, kPassword, AV_LOG_DEBUG},
                    CredentialCase{"Wrong", kPassword, "wr0ng-Pw", std::nullopt},
                    CredentialCase{"WrongAtDebugLogLevel", kPassword, "wr0ng-Pw", AV_LOG_DEBUG},
                    CredentialCase{"RightWithReservedCharacters", "p@ss:w/rd?#&%", "p@ss:w/rd?#&%", std::nullopt}),
    [](const testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

}  // namespace
