#include "hooks/hook_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "output/output_line.h"

extern char** environ;

namespace {

constexpr size_t kStderrKept = 2000;  // bytes of a hook's stderr that make it into its line
// Hooks waiting for a turn; beyond, new ones are dropped (and said so) rather than let a
// hook that keeps hanging grow the queue for as long as the command runs.
constexpr size_t kMostQueued = 10000;

std::vector<std::string> merged_environment(const std::vector<std::string>& extra)
{
    std::set<std::string> names;
    for (const std::string& entry : extra) {
        names.insert(entry.substr(0, entry.find('=')));
    }
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!names.count(text.substr(0, text.find('=')))) {
            out.push_back(text);
        }
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(&s[0]);
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

struct HookRunner::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<HookJob> queue;
    std::set<pid_t> running;
    size_t busy = 0;
    bool closing = false;
    std::chrono::seconds timeout;

    void work();
    void run(const HookJob& job);
};

void HookRunner::State::work()
{
    for (;;) {
        HookJob job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return closing || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            job = std::move(queue.front());
            queue.pop_front();
            ++busy;
        }
        try {
            run(job);
        } catch (...) {
            print_line(job.id, "hook", job.event + " " + job.subject + ": could not be run (out of memory)");
        }
        std::lock_guard<std::mutex> lock(mutex);
        --busy;
        changed.notify_all();
    }
}

void HookRunner::State::run(const HookJob& job)
{
    const std::string what = job.event + (job.subject.empty() ? "" : " " + job.subject);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        print_line(job.id, "hook", what + ": cannot make a pipe: " + std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);  // its output goes to ours, apart from the lines
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The command's threads block the stop signals and SIGPIPE is ignored; the hook gets
    // them back, and a group of its own so a time-out kills whatever it started too.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> argv = job.argv;
    std::vector<std::string> env = merged_environment(job.environment);
    std::vector<char*> argvp = pointers(argv);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    const int spawned = posix_spawnp(&pid, argvp[0], &actions, &attributes, argvp.data(), envp.data());
    if (spawned == 0) {
        running.insert(pid);
    }
    lock.unlock();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(err[0]);
        print_line(job.id, "hook", what + ": cannot start " + argv[0] + ": " + std::strerror(spawned));
        return;
    }

    const auto deadline = began + timeout;
    std::string stderrText;
    bool open = true;
    bool killed = false;
    int status = 0;
    const auto read_stderr = [&](int waitMs) {
        pollfd p{err[0], POLLIN, 0};
        if (!open || ::poll(&p, 1, waitMs) <= 0) {
            return false;
        }
        char buffer[1024];
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n <= 0) {
            open = false;
            return false;
        }
        if (stderrText.size() <= kStderrKept) {
            stderrText.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // What it wrote just before exiting is still in the pipe (a process it left
            // behind may hold the pipe open: take what is there, do not wait for its end).
            while (read_stderr(0)) {
            }
            break;
        }
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        if (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        read_stderr(50);
    }
    ::close(err[0]);
    lock.lock();
    running.erase(pid);
    lock.unlock();

    char took[64];
    std::snprintf(took, sizeof took, " after %.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::string text = what + ": ";
    if (killed) {
        text += std::string("killed") + took + " (--hook-timeout " + std::to_string(timeout.count()) + " s)";
    } else if (WIFEXITED(status)) {
        text += "exit " + std::to_string(WEXITSTATUS(status)) + took;
    } else if (WIFSIGNALED(status)) {
        text += std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + took;
    }
    while (!stderrText.empty() && (stderrText.back() == '\n' || stderrText.back() == ' ')) {
        stderrText.pop_back();
    }
    if (!stderrText.empty()) {
        if (stderrText.size() > kStderrKept) {
            stderrText = stderrText.substr(0, kStderrKept) + "...";
        }
        for (char& c : stderrText) {
            c = c == '\n' || c == '\r' ? '|' : c;
        }
        text += "; stderr: " + stderrText;
    }
    print_line(job.id, "hook", text);
}

HookRunner::HookRunner(unsigned jobs, std::chrono::seconds timeout) : state(std::make_shared<State>())
{
    state->timeout = timeout;
    for (unsigned i = 0; i < jobs; ++i) {
        // The threads own the state with the runner, so either may go first.
        std::thread([s = state] { s->work(); }).detach();
    }
}

HookRunner::~HookRunner()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->queue.clear();
    state->closing = true;
    state->changed.notify_all();
}

void HookRunner::submit(HookJob job)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->queue.size() >= kMostQueued) {
        lock.unlock();
        print_line(job.id, "hook",
                   job.event + " " + job.subject + ": not run, " + std::to_string(kMostQueued) +
                       " hooks are waiting already");
        return;
    }
    state->queue.push_back(std::move(job));
    state->changed.notify_all();
}

bool HookRunner::drain(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_until(lock, deadline, [this] { return state->queue.empty() && state->busy == 0; });
}

void HookRunner::kill_all()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->queue.clear();
    for (const pid_t pid : state->running) {
        ::kill(-pid, SIGKILL);
    }
}

size_t HookRunner::pending() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->queue.size() + state->busy;
}
