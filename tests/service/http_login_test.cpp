// The status server beyond loopback: it starts only with a log-in, lets in the password and
// the tokens each to what they open, slows down an address that keeps guessing, and serves
// over TLS with the configured key pair.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

extern "C" {
#include <libavutil/base64.h>
}

#include "raw_http.h"
#include "status_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs vdz-record with a log-in or a key pair in its config and checks what each request is
// answered. A test writes server.yaml, with hash_of() making the hashes; start() then launches the
// recorder and reads the port from its output, and status() sends one hand-written GET over a new
// connection. basic() and the bearer headers carry the plain secrets whose hashes the config
// holds. The recorder runs through the whole test, so what it remembers of earlier requests
// affects later ones, and SIGINT ends it with exit code 0.
class HttpLogin : public StatusFixture {
protected:
    // What vdz-record --hash-password prints for the secret.
    static std::string hash_of(const std::string& secret)
    {
        // The shell gets the recorder's path as $0 and the secret as $1, so a secret with a space,
        // such as "correct horse", reaches printf whole and is never parsed as script. A
        // pipeline's exit status is that of its last command, so wait() sees whether the hashing
        // worked.
        HostProcess hasher({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$0\" --hash-password", VDZ_RECORD_BINARY, secret});
        EXPECT_EQ(hasher.wait(30s), 0) << hasher.stderrText();
        std::string hash = hasher.stdoutText();
        // The hash goes between single quotes in the YAML, so the line end printed after it must
        // not come along.
        while (!hash.empty() && hash.back() == '\n') {
            hash.pop_back();
        }
        return hash;
    }

    // Starts vdz-record with these arguments and returns the port of its status page, or -1.
    int start(std::vector<std::string> args, const std::string& scheme = "http")
    {
        // Kept in the fixture's recorder, so that the test can go on reading its output and stop
        // it.
        recorder = record(std::move(args));
        const int at = recorder->waitForLine(recorder_line("-", "http", "status page at " + scheme + "://"), 10s);
        if (at < 0) {
            return -1;
        }
        RecorderLine line;
        parse_recorder_line(recorder->lines()[static_cast<size_t>(at)].text, line);
        const size_t colon = line.rest.find(':', line.rest.find("://") + 3);
        return std::stoi(line.rest.substr(colon + 1));
    }

    static std::string basic(const std::string& userAndPassword)
    {
        // AV_BASE64_SIZE counts the closing NUL: the 22 bytes of "operator:correct horse" give 32
        // characters and a NUL, 33 in all. The resize below cuts the string at that NUL, which
        // would otherwise end up inside the header.
        std::string encoded(AV_BASE64_SIZE(userAndPassword.size()), '\0');
        av_base64_encode(&encoded[0], static_cast<int>(encoded.size()),
                         reinterpret_cast<const uint8_t*>(userAndPassword.data()), static_cast<int>(userAndPassword.size()));
        encoded.resize(encoded.find('\0'));
        return "Authorization: Basic " + encoded + "\r\n";
    }

    // extra: header lines; a Host among them replaces the address.
    static int status(int port, const std::string& path, const std::string& extra, const std::string& from = "127.0.0.1",
                      std::string* response = nullptr)
    {
        RawConnection connection(port, from);
        // A Host is noticed only at the very start of extra, so a caller that sets one must put it
        // before the other headers; otherwise the request would carry two.
        const std::string host = extra.rfind("Host:", 0) == 0 ? "" : "Host: 127.0.0.1\r\n";
        connection.send("GET " + path + " HTTP/1.1\r\n" + host + extra + "\r\n");
        const std::string got = connection.response(10s);
        if (response != nullptr) {
            *response = got;
        }
        // Gives 0 when no HTTP response came, which the TLS test relies on.
        return status_of(got);
    }
};

// The order of the steps matters: the table of cases uses the right password before the guessing
// starts, and the last request but for the stop depends on that.
TEST_F(HttpLogin, BeyondLoopbackOnlyWithALogInEachCredentialToWhatItOpens)
{
    TestCamera camera;
    const std::vector<std::string> cameraArgs{"--id", "a", "--input", camera.url(), "--prefix", dir.file("rec/a"),
                                              "--segment", "1"};
    std::vector<std::string> open{"--http", "0.0.0.0:0"};
    open.insert(open.end(), cameraArgs.begin(), cameraArgs.end());
    // The same address and camera without a login section: the start must fail with exit code 2
    // before anything is printed to stdout.
    auto refused = record(open);
    EXPECT_EQ(refused->wait(10s), 2);
    EXPECT_NE(refused->stderrText().find("vdz-record: --http 0.0.0.0:0 lets other machines in: give it a log-in"),
              std::string::npos)
        << context(*refused);
    EXPECT_TRUE(refused->stdoutText().empty()) << context(*refused);

    // Three different secrets, so that each case below can show which of them was accepted; only
    // their hashes are written to the file.
    write("server.yaml", "http:\n  names: [recorder.test]\n  login:\n    user: operator\n    password_hash: '" +
                             hash_of("correct horse") + "'\n    viewer_token_hash: '" + hash_of("viewer-t0ken") +
                             "'\n    metrics_token_hash: '" + hash_of("metrics-t0ken") + "'\n");
    std::vector<std::string> guarded{"--http", "0.0.0.0:0", "--config", dir.file("server.yaml")};
    guarded.insert(guarded.end(), cameraArgs.begin(), cameraArgs.end());
    const int port = start(guarded);
    ASSERT_GT(port, 0) << context(*recorder);
    // No waiting is needed: start() has already matched this very line, and here only its ending
    // is checked as well.
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "http", "status page at http://0.0.0.0:", "/ (log-in required)"),
                                    0ms),
              0);
    // Its own line, which may come after the address's.
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "warning", "--http 0.0.0.0 without TLS: "), 10s), 0);
    // The cases ask for a recorded file, so one must have been finished and reported first.
    ASSERT_TRUE(wait_for_files(*recorder, {"a"}, 1, 30s)) << context(*recorder);
    // Built from the file name alone: the server's path is /files/, the camera's id and the name,
    // without the folder on disk.
    const std::string file = "/files/a/" + fs::path(files_of(recorder->lines(), "a").front()).filename().string();

    const std::string password = basic("operator:correct horse");
    const std::string viewer = "Authorization: Bearer viewer-t0ken\r\n";
    const std::string metrics = "Authorization: Bearer metrics-t0ken\r\n";
    // 401 is expected where the credential is missing or wrong, 403 where it is a right one that
    // does not open the path: the metrics token gets 200 for /metrics but 403 for /api/cameras.
    // The last two cases show that a secret counts only in its own scheme.
    const struct {
        const char* what;
        std::string path;
        std::string extra;
        int status;
    } cases[] = {
        {"nothing", "/", "", 401},
        {"nothing", "/metrics", "", 401},
        {"the password", "/", password, 200},
        {"the password", "/api/cameras", password, 200},
        {"the password", "/metrics", password, 200},
        {"the password", file, password, 200},
        {"the password, under a configured name", "/", "Host: recorder.test\r\n" + password, 200},
        {"the viewer token", "/api/cameras", viewer, 200},
        {"the viewer token", file, viewer, 200},
        {"the metrics token", "/metrics", metrics, 200},
        {"the metrics token", "/api/cameras", metrics, 403},
        {"the metrics token", file, metrics, 403},
        {"another user", "/", basic("admin:correct horse"), 401},
        {"a token as a password", "/", basic("operator:viewer-t0ken"), 401},
        {"the password as a token", "/", "Authorization: Bearer correct horse\r\n", 401},
    };
    for (const auto& c : cases) {
        std::string response;
        EXPECT_EQ(status(port, c.path, c.extra, "127.0.0.1", &response), c.status) << c.what << " for " << c.path;
        // A 401 must name the scheme to log in with, or a browser would not ask for the password.
        if (c.status == 401) {
            EXPECT_EQ(header_of(response, "WWW-Authenticate"), "Basic realm=\"vdz-record\", charset=\"UTF-8\"");
        }
    }

    // Five wrong guesses from one address: it waits before the next is even checked, while
    // another address is let in, and so is a credential already found right.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(status(port, "/", basic("operator:guess" + std::to_string(i)), "127.0.0.5"), 401) << i;
    }
    std::string waiting;
    EXPECT_EQ(status(port, "/", basic("operator:guess5"), "127.0.0.5", &waiting), 429);
    // atoi gives 0 for an empty string, so a missing Retry-After fails the check for more than 0.
    const int retry = std::atoi(header_of(waiting, "Retry-After").c_str());
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 60);
    EXPECT_NE(body_of(waiting).find("too many failed log-ins from this address: try again in "), std::string::npos);
    // Wrong as well, but 401 and not 429: the wait holds for the guessing address alone.
    EXPECT_EQ(status(port, "/", basic("operator:guess6"), "127.0.0.6"), 401);
    // The same address that was just told to wait, now with the password that the table has
    // already used with success.
    EXPECT_EQ(status(port, "/", password, "127.0.0.5"), 200);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// Covers a pair that opens, with a client that verifies it, and a pair whose key file does not
// exist.
TEST_F(HttpLogin, ServesOverTlsWithTheConfiguredKeyPair)
{
    HostProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                         "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")});
    ASSERT_EQ(openssl.wait(30s), 0) << openssl.stderrText();
    write("server.yaml", "http:\n  tls: {certificate: '" + dir.file("cert.pem") + "', key: '" + dir.file("key.pem") +
                             "'}\n");
    TestCamera camera;
    const int port = start({"--http", "127.0.0.1:0", "--config", dir.file("server.yaml"), "--id", "a", "--input",
                            camera.url(), "--prefix", dir.file("rec/a"), "--segment", "1"},
                           "https");
    ASSERT_GT(port, 0) << context(*recorder);

    httplib::SSLClient client("127.0.0.1", port);
    // A self-signed certificate is its own issuer, so the same file serves as the client's CA;
    // with verification on, another certificate would make the request fail.
    client.set_ca_cert_path(dir.file("cert.pem").c_str());
    client.enable_server_certificate_verification(true);
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics) << httplib::to_string(metrics.error());
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->body.find("vdz_cameras 1"), std::string::npos);
    // Plain HTTP gets no answer of HTTP from it.
    EXPECT_EQ(status(port, "/metrics", ""), 0);

    // A key pair that does not open refuses the start, with the file named.
    write("broken.yaml", "http:\n  tls: {certificate: '" + dir.file("cert.pem") + "', key: '" + dir.file("none.pem") +
                             "'}\n");
    // Held apart from recorder, which is still running and is stopped at the end.
    auto broken = record({"--http", "127.0.0.1:0", "--config", dir.file("broken.yaml"), "--input", camera.url()});
    EXPECT_EQ(broken->wait(10s), 2);
    EXPECT_NE(broken->stderrText().find("vdz-record: http: tls: " + dir.file("none.pem") + ": No such file or directory"),
              std::string::npos)
        << context(*broken);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

}  // namespace
