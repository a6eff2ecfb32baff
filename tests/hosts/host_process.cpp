#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    int release(int end)
    {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

int exit_code(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

HostProcess::HostProcess(std::vector<std::string> argv)
{
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    ::close(out.release(1));
    ::close(err.release(1));
    const int outFd = out.release(0);
    const int errFd = err.release(0);
    reader = std::thread([this, outFd, errFd] { readOutput(outFd, errFd); });
}

HostProcess::~HostProcess()
{
    if (!reaped && pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    reader.join();
}

void HostProcess::readOutput(int out, int err)
{
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (p.fd == out) {
                partial.append(buffer, static_cast<size_t>(n));
                for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                    stdoutLines.push_back({partial.substr(0, nl), std::chrono::steady_clock::now()});
                    partial.erase(0, nl + 1);
                }
            } else {
                stderrData.append(buffer, static_cast<size_t>(n));
            }
            changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!partial.empty()) {
        stdoutLines.push_back({partial, std::chrono::steady_clock::now()});
    }
    closed = true;
    changed.notify_all();
}

void HostProcess::signal(int signal)
{
    if (!reaped) {
        ::kill(pid, signal);
    }
}

int HostProcess::waitForLine(const LineMatch& match, std::chrono::milliseconds timeout, size_t from)
{
    int found = -1;
    waitUntil(
        [&](const std::vector<OutputLine>& lines) {
            for (size_t i = from; i < lines.size(); ++i) {
                if (match(lines[i].text)) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool HostProcess::waitUntil(const std::function<bool(const std::vector<OutputLine>&)>& done,
                            std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(stdoutLines) || closed; }) && done(stdoutLines);
}

int HostProcess::wait(std::chrono::milliseconds timeout)
{
    if (reaped) {
        return exitCode;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            exitCode = exit_code(status);
            signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaped = true;
            signalNumber = SIGKILL;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Output still in the pipe is read before the caller looks at it.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [this] { return closed; });
    return exitCode;
}

std::vector<OutputLine> HostProcess::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stdoutLines;
}

std::string HostProcess::stdoutText() const
{
    std::string text;
    for (const OutputLine& line : lines()) {
        text += line.text + "\n";
    }
    return text;
}

std::string HostProcess::stderrText() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stderrData;
}

bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool parse_recorder_line(const std::string& text, RecorderLine& line)
{
    // 2024-05-01T12:00:00.123 id word rest
    constexpr size_t kTimeLength = 23;
    if (text.size() <= kTimeLength || text[10] != 'T' || text[19] != '.' || text[kTimeLength] != ' ') {
        return false;
    }
    const size_t idEnd = text.find(' ', kTimeLength + 1);
    if (idEnd == std::string::npos || idEnd == kTimeLength + 1) {
        return false;
    }
    const size_t wordEnd = text.find(' ', idEnd + 1);
    line.id = text.substr(kTimeLength + 1, idEnd - kTimeLength - 1);
    line.word = text.substr(idEnd + 1, wordEnd == std::string::npos ? std::string::npos : wordEnd - idEnd - 1);
    line.rest = wordEnd == std::string::npos ? "" : text.substr(wordEnd + 1);
    return !line.word.empty();
}

HostProcess::LineMatch recorder_line(const std::string& id, const std::string& word, const std::string& restStart,
                                     const std::string& restEnd)
{
    return [=](const std::string& text) {
        RecorderLine line;
        return parse_recorder_line(text, line) && line.id == id && line.word == word &&
               starts_with(line.rest, restStart) && ends_with(line.rest, restEnd) &&
               line.rest.size() >= restStart.size() + restEnd.size();
    };
}
