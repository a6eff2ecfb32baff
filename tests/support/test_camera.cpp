/*
 * Turns stream options into a command line, runs the camera program with it as a child process and
 * controls that child through signals. The constructor makes the stderr file and, with tls, the
 * certificate before the launch, because arguments() names the certificate files and the child
 * writes to that descriptor. start() launches every child and records the process and its port,
 * which the URLs and the signal methods then rely on. Stopping the child keeps both port and
 * certificate, so restart() comes back at the same address with the same key.
 */
#include "test_camera.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// How long restart() goes on retrying a port that cannot be bound.
constexpr auto kStartTimeout = std::chrono::seconds(10);

// A number of seconds as the camera's option parser reads it, whatever the locale.
std::string seconds(double value)
{
    char text[32];
    // The decimal separator follows the locale, so 2.5 may be printed as "2,500"; the loop below
    // makes that "2.500".
    std::snprintf(text, sizeof text, "%.3f", value);
    for (char* c = text; *c; c++) {
        if (*c == ',') {
            *c = '.';
        }
    }
    return text;
}

const char* audioCodecName(TestCameraOptions::AudioCodec codec)
{
    // Aac leaves the switch for the final return, so an enumerator added without its own case
    // would also come out as "aac".
    switch (codec) {
    case TestCameraOptions::AudioCodec::Opus:
        return "opus";
    case TestCameraOptions::AudioCodec::Pcma:
        return "pcma";
    case TestCameraOptions::AudioCodec::Pcmu:
        return "pcmu";
    case TestCameraOptions::AudioCodec::Aac:
        break;
    }
    return "aac";
}

}  // namespace

double audio_lag_seconds(TestCameraOptions::AudioCodec codec)
{
    return codec == TestCameraOptions::AudioCodec::Aac ? 0.033 : 0;
}

std::string percent_encoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 0x7F from going negative, which isalnum() and the index into
    // hex need: 0xC3 gives hex[12] and hex[3], "%C3". The password "p@s:1" becomes "p%40s%3A1", so
    // its '@' and ':' cannot be taken for URL separators.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

TestCamera::TestCamera(TestCameraOptions options) : options_(std::move(options))
{
    stderrFd_ = make_stderr_file("test-camera-stderr");
    // The destructor does not run for an object whose constructor throws, so the catch block has
    // to release the certificate and the descriptor itself.
    try {
        if (options_.tls) {
            makeCertificate();
        }
        // Port 0 leaves the choice of port open; start() stores the one reported back in port_.
        if (!start(0)) {
            throw std::runtime_error("test camera could not bind a port:\n" + stderrText());
        }
    } catch (...) {
        removeCertificate();
        ::close(stderrFd_);
        throw;
    }
}

TestCamera::~TestCamera()
{
    // The child goes first, so that it no longer runs when its key files and stderr descriptor are
    // taken away.
    kill();
    removeCertificate();
    ::close(stderrFd_);
}

// An EC key and a certificate for 127.0.0.1 that is its own CA, valid for two days.
void TestCamera::makeCertificate()
{
    std::string dir = (std::filesystem::temp_directory_path() / "vdz-camera-tls-XXXXXX").string();
    // mkdtemp() replaces the six X's in place, so it needs a writable buffer, and dir holds the
    // real name afterwards.
    if (!::mkdtemp(dir.data())) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    // Set before openssl runs: tlsCertificatePath() builds on it, and if a command throws,
    // removeCertificate() finds the directory here.
    tlsDir_ = dir;
    const std::string key = tlsDir_ + "/key.pem", certificate = tlsCertificatePath();
    run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", certificate});
    const std::string printed = run_command(
        {"/usr/bin/openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha256"});
    // Only what follows the '=' is kept, and the loop below strips the newline: "sha256
    // Fingerprint=AB:CD" plus a line end leaves "AB:CD".
    const size_t equals = printed.find('=');
    if (equals == std::string::npos) {
        throw std::runtime_error("openssl printed no fingerprint: " + printed);
    }
    tlsFingerprint_ = printed.substr(equals + 1);
    while (!tlsFingerprint_.empty() && std::isspace(static_cast<unsigned char>(tlsFingerprint_.back()))) {
        tlsFingerprint_.pop_back();
    }
}

void TestCamera::removeCertificate()
{
    if (!tlsDir_.empty()) {
        // With an error_code, remove_all() reports a failed deletion without throwing. An
        // exception here would end the program when it left the destructor, and would hide the
        // original error in the constructor's catch block.
        std::error_code ignored;
        std::filesystem::remove_all(tlsDir_, ignored);
        // Makes a second call do nothing and tlsCertificatePath() return an empty string.
        tlsDir_.clear();
    }
}

std::string TestCamera::tlsCertificatePath() const
{
    return tlsDir_.empty() ? std::string() : tlsDir_ + "/certificate.pem";
}

std::string TestCamera::binaryPath()
{
    // An empty variable counts as unset. Then the path fixed at build time is used, and a build
    // without one throws.
    if (const char* env = std::getenv("VDZ_TEST_CAMERA"); env && *env) {
        return env;
    }
#ifdef VDZ_TEST_CAMERA_BINARY
    return VDZ_TEST_CAMERA_BINARY;
#else
    throw std::runtime_error("test camera binary unknown: set VDZ_TEST_CAMERA");
#endif
}

std::string TestCamera::url(int path) const
{
    return std::string(options_.tls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(port_) + "/cam" +
           std::to_string(path);
}

std::string TestCamera::urlWithCredentials(const std::string& user, const std::string& password,
                                           int path) const
{
    return std::string(options_.tls ? "rtsps" : "rtsp") + "://" + percent_encoded(user) + ":" + percent_encoded(password) + "@127.0.0.1:" +
           std::to_string(port_) + "/cam" + std::to_string(path);
}

std::vector<std::string> TestCamera::arguments(int port) const
{
    // The program comes first, then its options. A gop of 0 or less is replaced by fps here, so
    // the defaults send "--gop 25".
    std::vector<std::string> args = {
        binaryPath(),
        "--port", std::to_string(port),
        "--fps", std::to_string(options_.fps),
        "--gop", std::to_string(options_.gop > 0 ? options_.gop : options_.fps),
        "--width", std::to_string(options_.width),
        "--height", std::to_string(options_.height),
        "--bitrate", std::to_string(options_.bitrateKbps),
        "--paths", std::to_string(options_.paths),
        "--exit-with-stdin",
    };
    if (options_.audio) {
        args.insert(args.end(), {"--audio-codec", audioCodecName(options_.audioCodec)});
    }
    if (options_.audioMarker) {
        args.push_back("--audio-marker");
    }
    if (options_.subStream) {
        args.push_back("--substream");
        // A negative offset sends no option and leaves the placing to the camera, while 0 is a
        // real offset and is passed.
        if (options_.subStreamKeyframeOffset >= 0) {
            args.insert(args.end(), {"--substream-offset", std::to_string(options_.subStreamKeyframeOffset)});
        }
    }
    if (options_.tls) {
        args.insert(args.end(), {"--tls-certificate", tlsCertificatePath(), "--tls-key", tlsDir_ + "/key.pem"});
    }
    if (options_.shared) {
        args.push_back("--shared");
    }
    if (options_.marker) {
        args.push_back("--marker");
    }
    // Both go out if either is set. A user without a password sends an empty argument after
    // --password, so names and values still pair up.
    if (!options_.user.empty() || !options_.password.empty()) {
        args.insert(args.end(), {"--user", options_.user, "--password", options_.password});
    }
    if (options_.codec == TestCameraOptions::Codec::H265) {
        args.insert(args.end(), {"--codec", "h265"});
    }
    if (options_.bframes != 0) {
        args.insert(args.end(), {"--bframes", std::to_string(options_.bframes)});
    }
    if (options_.slices != 1) {
        args.insert(args.end(), {"--slices", std::to_string(options_.slices)});
    }
    switch (options_.sdpParameterSets) {
    case TestCameraOptions::SdpParameterSets::Keep:
        break;
    case TestCameraOptions::SdpParameterSets::Omit:
        args.insert(args.end(), {"--sdp-parameter-sets", "omit"});
        break;
    case TestCameraOptions::SdpParameterSets::Garbage:
        args.insert(args.end(), {"--sdp-parameter-sets", "garbage"});
        break;
    }
    if (options_.wrapAfterSeconds != 0) {
        args.insert(args.end(), {"--wrap-after", seconds(options_.wrapAfterSeconds)});
    }
    // jumpAfterSeconds is 3 by default and cannot show whether a jump is wanted, so the two
    // distances decide. A jump back of 2 alone sends 3.000, 2.000 and 0.000.
    if (options_.jumpBackSeconds != 0 || options_.jumpForwardSeconds != 0) {
        args.insert(args.end(), {"--jump-after", seconds(options_.jumpAfterSeconds),
                                 "--jump-back", seconds(options_.jumpBackSeconds),
                                 "--jump-forward", seconds(options_.jumpForwardSeconds)});
    }
    if (options_.resizeWidth != 0 || options_.resizeHeight != 0) {
        args.insert(args.end(), {"--resize-width", std::to_string(options_.resizeWidth),
                                 "--resize-height", std::to_string(options_.resizeHeight),
                                 "--resize-after", seconds(options_.resizeAfterSeconds)});
    }
    if (options_.refuseTcpStatus != 0) {
        args.insert(args.end(), {"--refuse-tcp", std::to_string(options_.refuseTcpStatus)});
    }
    return args;
}

// Overwrites process_, so an earlier child must have been stopped with kill() first. port_ changes
// only on success, which leaves restart() the old port for its next attempt.
bool TestCamera::start(int port)
{
    process_ = start_server_process(arguments(port), stderrFd_);
    paused_ = false;
    if (process_.pid <= 0) {
        return false;
    }
    port_ = process_.port;
    return true;
}

void TestCamera::pause()
{
    // waitpid() reports a stop once, so waiting again for a child that is already stopped would
    // block; paused_ turns a second call into a no-op.
    if (process_.pid <= 0 || paused_) {
        return;
    }
    ::kill(process_.pid, SIGSTOP);
    // Return only once it has stopped, so nothing more is sent after pause().
    int status = 0;
    // WUNTRACED makes waitpid() return for a stopped child, not just an ended one. A signal that
    // interrupts the wait starts it again.
    while (::waitpid(process_.pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    paused_ = true;
}

void TestCamera::resume()
{
    if (process_.pid <= 0 || !paused_) {
        return;
    }
    ::kill(process_.pid, SIGCONT);
    paused_ = false;
}

void TestCamera::kill()
{
    stop_server_process(process_);
    paused_ = false;
}

void TestCamera::restart()
{
    kill();
    // The port was just released; another process may hold it for a moment.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The deadline is checked after a failed attempt, so there is at least one try. Only a false
    // from start() is retried; an exception from it leaves restart() at once.
    while (!start(port_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("test camera cannot bind port " + std::to_string(port_) +
                                     " again:\n" + stderrText());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string TestCamera::stderrText() const
{
    return stderr_file_text(stderrFd_);
}
