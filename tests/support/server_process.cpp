/*
 * Starts child processes on pipes and follows them to their end. spawn() wires up the descriptors,
 * readUntil() collects stdout against a deadline, and reap() takes the exit status, for
 * long-running servers and one-shot commands alike. A started server is handed over as pid, stdin
 * end and port, and has to come back through stop_server_process() to be killed and reaped. The
 * stderr file of a server stays the caller's to close.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

// Matches the servers' exit code for a port they cannot bind.
constexpr int kExitBindFailed = 3;
constexpr auto kStartTimeout = std::chrono::seconds(10);

// Waits for the child to end, starting again when a signal interrupts the wait. Returns the raw
// wait status, or -1 if there is none to get, which callers must tell apart before trusting the
// status macros.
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
    // A raw status of 768 (3 * 256), for example, gives "exited with code 3".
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

// Owns both ends of a pipe, [0] for reading and [1] for writing. An end that was closed or
// released becomes -1, so the destructor cannot close a number that has since been given to
// another descriptor.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        // Close-on-exec keeps both ends out of other children; the copies that dup2 makes in
        // spawn() do not carry the flag.
        if (::pipe2(fd, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
    }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (fd[end] >= 0) {
            ::close(fd[end]);
            fd[end] = -1;
        }
    }
    int release(int end)
    {
        const int out = fd[end];
        fd[end] = -1;
        return out;
    }
};

// Spawns args with stdin, stdout and stderr on these descriptors, in a process group of
// its own and with default signal handling. Throws if it cannot.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err)
{
    // The pointers refer to the strings in args, which outlive the call, and the list has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err, STDERR_FILENO);
    // Descriptors the test process opened without close-on-exec must not leak into
    // the child (an inherited socket would keep a connection alive after a kill).
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // A blocked signal mask and ignored signals survive an exec, so without this a child would
    // inherit, say, an ignored SIGPIPE from the test process.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&reset, sig);
    }
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &reset);
    // Group 0 means a new group named after the child's own pid, so a Ctrl-C in the test's
    // terminal does not reach it.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    // Each attribute above takes effect only if its flag is set here.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t child = -1;
    // No PATH search takes place, so args[0] must be a path. The error comes back as the return
    // value, not in errno.
    const int error = ::posix_spawn(&child, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (error != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
    }
    return child;
}

// Reads fd until end of file or, with a stop text, until it appears; false at the deadline.
bool readUntil(int fd, std::string& text, const char* stop, std::chrono::steady_clock::time_point deadline)
{
    // Searches all the text so far, so a stop text split between two reads is still found. The
    // text may run on past it.
    while (!stop || text.find(stop) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond counts as over; this also keeps a negative time-out, which
        // means waiting forever, away from poll().
        if (left.count() <= 0) {
            return false;
        }
        pollfd descriptor = {fd, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            continue;  // interrupted, or time to look at the clock again
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file counts as success even if the stop text never came, so callers have to check
        // the text themselves.
        if (n <= 0) {
            return true;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

std::string tail(std::string text)
{
    // Keeps the last 4000 bytes, where the cause of a failure usually stands: 5000 bytes become
    // "..." and 4000.
    return text.size() > 4000 ? "..." + text.substr(text.size() - 4000) : text;
}

}  // namespace

int make_stderr_file(const char* name)
{
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }
    return fd;
}

std::string stderr_file_text(int fd)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    // The child's stderr shares this descriptor's file offset. pread() leaves the offset alone, so
    // reading does not move the place where the child writes next.
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

ServerProcess start_server_process(const std::vector<std::string>& args, int stderrFd)
{
    Pipe in, out;
    ServerProcess process;
    process.pid = spawn(args, in.fd[0], out.fd[1], stderrFd);
    // The parent gives up the child's ends. While it held the write end of stdout itself, a child
    // that died early would not show as end of file.
    in.closeEnd(0);
    out.closeEnd(1);
    // Taken out of the Pipe, whose destructor would otherwise close it on return and so tell the
    // server to exit.
    process.stdinFd = in.release(1);

    std::string line;
    const bool answered = readUntil(out.fd[0], line, "\n", std::chrono::steady_clock::now() + kStartTimeout);
    int port = 0;
    // "READY 8554" gives port 8554; an empty line, left by a child that exited without a word,
    // matches nothing.
    if (answered && std::sscanf(line.c_str(), "READY %d", &port) == 1 && port > 0) {
        process.port = port;
        return process;
    }

    // No READY: find out why, and leave no process behind.
    if (!answered) {
        ::kill(process.pid, SIGKILL);
    }
    const int status = reap(process.pid);
    ::close(process.stdinFd);
    if (answered && WIFEXITED(status) && WEXITSTATUS(status) == kExitBindFailed) {
        return {};
    }
    const std::string why = answered ? describeStatus(status) + " before READY" : "did not report READY within 10 s";
    throw std::runtime_error(args[0] + " " + why + (line.empty() ? "" : " (stdout: " + line + ")") + "; stderr:\n" +
                             tail(stderr_file_text(stderrFd)));
}

void stop_server_process(ServerProcess& process)
{
    // The check matters: kill() with pid -1 would signal every process it may. Until it is reaped,
    // the child keeps its pid, so the signals cannot hit a stranger. Resetting both fields makes a
    // second call do nothing.
    if (process.pid > 0) {
        ::kill(process.pid, SIGCONT);
        ::kill(process.pid, SIGKILL);
        reap(process.pid);
        process.pid = -1;
    }
    if (process.stdinFd >= 0) {
        ::close(process.stdinFd);
        process.stdinFd = -1;
    }
}

std::string run_command(const std::vector<std::string>& args)
{
    Pipe in, out;
    const int err = make_stderr_file("command-stderr");
    pid_t pid;
    try {
        pid = spawn(args, in.fd[0], out.fd[1], err);
    } catch (...) {
        ::close(err);
        throw;
    }
    in.closeEnd(0);
    // With the write end closed as well, a command that reads its stdin sees end of file at once
    // instead of waiting.
    in.closeEnd(1);
    out.closeEnd(1);
    std::string text;
    // Without a stop text this reads until the command's stdout is closed. Reading before reaping
    // keeps a command with much output from blocking on a full pipe.
    const bool ended = readUntil(out.fd[0], text, nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    const int status = reap(pid);
    // Read after the child has been reaped, so its last messages are included.
    const std::string errors = stderr_file_text(err);
    ::close(err);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + (ended ? " " + describeStatus(status) : " ran past 30 s") + ": " +
                                 tail(errors));
    }
    return text;
}
