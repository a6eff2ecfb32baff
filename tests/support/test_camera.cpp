#include "test_camera.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// Matches the camera's exit code for a port it cannot bind.
constexpr int kExitBindFailed = 3;
constexpr auto kStartTimeout = std::chrono::seconds(10);

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

std::string describeStatus(int status)
{
    if (status < 0) {
        return "exited (status unknown)";
    }
    if (WIFEXITED(status)) {
        return "exited with code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
    }
    return "stopped";
}

// Owns the spawn attribute objects so every exit path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// A number of seconds as the camera's option parser reads it, whatever the locale.
std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    for (char* c = text; *c; c++) {
        if (*c == ',') {
            *c = '.';
        }
    }
    return text;
}

}  // namespace

std::string percent_encoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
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
    stderrFd_ = ::memfd_create("test-camera-stderr", MFD_CLOEXEC);
    if (stderrFd_ < 0) {
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }
    try {
        if (!start(0)) {
            throw std::runtime_error("test camera could not bind a port:\n" + stderrText());
        }
    } catch (...) {
        closeFd(stderrFd_);
        throw;
    }
}

TestCamera::~TestCamera()
{
    kill();
    closeFd(stderrFd_);
}

std::string TestCamera::binaryPath()
{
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
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam" + std::to_string(path);
}

std::string TestCamera::urlWithCredentials(const std::string& user, const std::string& password,
                                           int path) const
{
    return "rtsp://" + percent_encoded(user) + ":" + percent_encoded(password) + "@127.0.0.1:" +
           std::to_string(port_) + "/cam" + std::to_string(path);
}

std::vector<std::string> TestCamera::arguments(int port) const
{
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
        args.push_back("--audio");
    }
    if (options_.shared) {
        args.push_back("--shared");
    }
    if (options_.marker) {
        args.push_back("--marker");
    }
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

bool TestCamera::start(int port)
{
    const std::vector<std::string> args = arguments(port);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, stderrFd_, STDERR_FILENO);
    // Descriptors the test process opened without close-on-exec must not leak into
    // the camera (an inherited socket would keep a connection alive after kill()).
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&reset, sig);
    }
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &reset);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t child = -1;
    const int spawnError = ::posix_spawn(&child, argv[0], &setup.actions, &setup.attr,
                                         argv.data(), environ);
    ::close(in[0]);
    ::close(out[1]);
    if (spawnError != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start test camera " + args[0] + ": " +
                                 std::strerror(spawnError));
    }
    pid_ = child;
    paused_ = false;
    stdinFd_ = in[1];

    // Read until the READY line, the camera's exit (end of file) or the deadline.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool timedOut = false;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd = {out[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);

    int boundPort = 0;
    if (line.find('\n') != std::string::npos && std::sscanf(line.c_str(), "READY %d", &boundPort) == 1 &&
        boundPort > 0) {
        port_ = boundPort;
        return true;
    }

    // No READY: find out why, and leave no process behind.
    std::string why;
    if (timedOut) {
        ::kill(pid_, SIGKILL);
        why = "did not report READY within 10 s";
    }
    const int status = reap(pid_);
    pid_ = -1;
    closeFd(stdinFd_);
    if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == kExitBindFailed) {
        return false;
    }
    if (!timedOut) {
        why = describeStatus(status) + " before READY";
    }
    std::string tail = stderrText();
    if (tail.size() > 4000) {
        tail = "..." + tail.substr(tail.size() - 4000);
    }
    throw std::runtime_error("test camera " + why + (line.empty() ? "" : " (stdout: " + line + ")") +
                             "; stderr:\n" + tail);
}

void TestCamera::pause()
{
    if (pid_ <= 0 || paused_) {
        return;
    }
    ::kill(pid_, SIGSTOP);
    // Return only once it has stopped, so nothing more is sent after pause().
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    paused_ = true;
}

void TestCamera::resume()
{
    if (pid_ <= 0 || !paused_) {
        return;
    }
    ::kill(pid_, SIGCONT);
    paused_ = false;
}

void TestCamera::kill()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    reap(pid_);
    pid_ = -1;
    paused_ = false;
    closeFd(stdinFd_);
}

void TestCamera::restart()
{
    kill();
    // The port was just released; another process may hold it for a moment.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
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
    struct stat info {};
    if (stderrFd_ < 0 || ::fstat(stderrFd_, &info) != 0 || info.st_size <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    const ssize_t n = ::pread(stderrFd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}
