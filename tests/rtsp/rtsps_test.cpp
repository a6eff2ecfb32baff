// rtsps:// cameras: the certificate is checked against the trusted CAs and the host, or by
// its pinned SHA-256 fingerprint, and a failed check names the fingerprint seen.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "rtsp/rtsp_client.h"
#include "scripted_h264_camera.h"
#include "scripted_rtsp_server.h"
#include "temp_dir.h"
#include "tls_relay.h"

namespace {

using Outcome = rtsp::StartResult::Outcome;

// Turns AB:0F into ab0f, the other way to write a fingerprint. The cast matters because tolower()
// is undefined for negative char values.
std::string lower_hex_without_colons(const std::string& fingerprint)
{
    std::string out;
    for (char c : fingerprint) {
        if (c != ':') {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// A TLS relay stands in front of the plain camera, so only the certificate check differs between
// the cases.
TEST(Rtsps, CertificateChecks)
{
    ScriptedRtspServer camera(play_h264);
    TlsRelay tls(camera.port());
    TempDir dir;
    const std::string caFile = (dir.path() / "camera.pem").string();
    FILE* file = std::fopen(caFile.c_str(), "w");
    ASSERT_TRUE(file);
    // The relay's certificate is self-signed, so the same PEM can serve as the CA that vouches for
    // it. The file must be closed, and so flushed, before a client reads it.
    std::fputs(tls.certificate_pem().c_str(), file);
    std::fclose(file);

    // The settings are filled in order: first the pinned fingerprint, then the CA file.
    struct Case {
        const char* name;
        rtsp::TlsSettings settings;
        Outcome outcome;
        std::string says;
    };
    // A SHA-256 digest is 32 bytes, or 64 hex digits: the pin has the right form, so it is turned
    // down by comparison and not for its shape.
    const std::string wrongPin(64, '0');
    const std::vector<Case> cases = {
        {"self-signed against the system's CAs", {}, Outcome::Failed, "not trusted"},
        {"pinned", {tls.fingerprint(), {}}, Outcome::Playing, ""},
        {"pinned in lower case without colons", {lower_hex_without_colons(tls.fingerprint()), {}}, Outcome::Playing, ""},
        {"pinned to another certificate", {wrongPin, {}}, Outcome::Failed, "does not match"},
        {"its own CA file", {{}, caFile}, Outcome::Playing, ""},
        {"a CA file that is not there", {{}, (dir.path() / "none.pem").string()}, Outcome::Failed, "no CA certificate"},
    };
    for (const Case& c : cases) {
        rtsp::StopSignal stop;
        rtsp::ClientSettings settings;
        // The address is the relay's, not the camera's, so the whole conversation runs through
        // TLS.
        settings.url = tls.url();
        settings.timeoutMs = 3000;
        settings.tls = c.settings;
        rtsp::RtspClient client(settings, stop);
        const rtsp::StartResult started = client.start();
        EXPECT_EQ(started.outcome, c.outcome) << c.name << ": " << started.message;
        EXPECT_NE(started.message.find(c.says), std::string::npos) << c.name << ": " << started.message;
        // The missing CA file is left out: that failure is about the client's own settings and not
        // about the certificate shown.
        if (c.outcome == Outcome::Failed && c.says != "no CA certificate") {
            // The operator can pin what the camera showed.
            EXPECT_NE(started.message.find(tls.fingerprint()), std::string::npos) << c.name << ": " << started.message;
        }
    }
}

}  // namespace
