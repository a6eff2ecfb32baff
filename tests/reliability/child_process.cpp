#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

std::string read_all(int fd)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Closes its descriptors and spawn objects on every path.
struct Spawn {
    int out = ::memfd_create("child-stdout", MFD_CLOEXEC);
    int err = ::memfd_create("child-stderr", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    Spawn() { posix_spawn_file_actions_init(&actions); }
    ~Spawn()
    {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {out, err}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

}  // namespace

std::string ChildResult::describe() const
{
    if (!started) {
        return "did not start";
    }
    std::string text = timedOut ? "timed out and was killed" :
                       exited   ? "exited with code " + std::to_string(exitCode) :
                                  std::string("was killed by signal ") + strsignal(signal);
    return text + " after " + std::to_string(elapsed.count()) + " ms; stdout:\n" + out + "\nstderr:\n" + err;
}

ChildResult run_child(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    ChildResult result;
    Spawn spawn;
    if (args.empty() || spawn.out < 0 || spawn.err < 0) {
        return result;
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, spawn.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, spawn.err, STDERR_FILENO);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ) != 0) {
        return result;
    }
    result.started = true;
    const auto deadline = start + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline && !result.timedOut) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (status >= 0 && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (status >= 0 && WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = read_all(spawn.out);
    result.err = read_all(spawn.err);
    return result;
}
