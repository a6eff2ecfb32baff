#include "hooks/hook_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "output/output_line.h"

extern char** environ;

namespace {

constexpr size_t kStderrKept = 2000;  // bytes of a hook's stderr that make it into its line
constexpr size_t kStdoutPassed = 64 * 1024;  // bytes of a hook's stdout passed on, per run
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

// Whether a process other than the leader is still in the group (the leader is a zombie).
bool group_has_others(pid_t group)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return true;  // cannot tell: keep it to be killed at the end
    }
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == group) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // pid (comm) state ppid pgrp ...
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        long processGroup = 0;
        if (fields >> state >> parent >> processGroup && processGroup == group && state != "Z") {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

struct HookRunner::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Waiting hooks by camera, taken in turn, so one camera's hooks never hold up another's.
    std::map<std::string, std::deque<HookJob>> waiting;
    std::map<std::string, unsigned> runningOf;  // hooks running, by camera
    std::string lastServed;
    size_t queued = 0;
    std::set<pid_t> running;
    // Hooks that ended leaving processes in their group: the leader is left unreaped, so its
    // number, the group's, cannot go to another process before the group is killed.
    std::set<pid_t> lingering;
    size_t busy = 0;
    bool closing = false;
    unsigned perCamera = 1;
    std::chrono::seconds timeout;

    void work();
    // Under the mutex: the next hook to run, from the camera after the last one served that
    // has a hook waiting and a slot free; false when none may run now.
    bool take(HookJob& job);
    void run(const HookJob& job);
    void reap_lingering(bool kill);
};

bool HookRunner::State::take(HookJob& job)
{
    auto next = waiting.upper_bound(lastServed);
    for (size_t tried = 0; tried < waiting.size(); ++tried, ++next) {
        if (next == waiting.end()) {
            next = waiting.begin();
        }
        if (runningOf[next->first] < perCamera) {
            job = std::move(next->second.front());
            next->second.pop_front();
            lastServed = next->first;
            ++runningOf[lastServed];
            if (next->second.empty()) {
                waiting.erase(next);
            }
            --queued;
            return true;
        }
    }
    return false;
}

void HookRunner::State::work()
{
    for (;;) {
        HookJob job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            bool taken = false;
            changed.wait(lock, [&] { return (closing && waiting.empty()) || (taken = take(job)); });
            if (!taken) {
                return;
            }
            ++busy;
        }
        try {
            run(job);
        } catch (...) {
            print_line(job.id, "hook", job.event + " " + job.subject + ": could not be run (out of memory)");
        }
        std::lock_guard<std::mutex> lock(mutex);
        --busy;
        if (--runningOf[job.id] == 0) {
            runningOf.erase(job.id);
        }
        changed.notify_all();
    }
}

void HookRunner::State::reap_lingering(bool kill)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto leader = lingering.begin(); leader != lingering.end();) {
        if (kill) {
            ::kill(-*leader, SIGKILL);
        }
        if (kill || !group_has_others(*leader)) {
            ::waitpid(*leader, nullptr, 0);
            leader = lingering.erase(leader);
        } else {
            ++leader;
        }
    }
}

void HookRunner::State::run(const HookJob& job)
{
    const std::string what = job.event + (job.subject.empty() ? "" : " " + job.subject);
    int err[2];
    int out[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        print_line(job.id, "hook", what + ": cannot make a pipe: " + std::strerror(errno));
        return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        print_line(job.id, "hook", what + ": cannot make a pipe: " + std::strerror(errno));
        ::close(err[0]);
        ::close(err[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);  // passed on to our stderr, bounded
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing else of the command's: no camera's socket, no file being written, no client.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
    ::close(out[1]);
    if (spawned != 0) {
        ::close(err[0]);
        ::close(out[0]);
        print_line(job.id, "hook", what + ": cannot start " + argv[0] + ": " + std::strerror(spawned));
        return;
    }

    const auto deadline = began + timeout;
    std::string stderrText;
    size_t stdoutPassed = 0;
    size_t stdoutDropped = 0;
    bool errOpen = true;
    bool outOpen = true;
    bool killed = false;
    // Takes what the pipes hold, waiting up to waitMs for some; false when nothing came.
    const auto read_pipes = [&](int waitMs) {
        pollfd p[2] = {{errOpen ? err[0] : -1, POLLIN, 0}, {outOpen ? out[0] : -1, POLLIN, 0}};
        if ((!errOpen && !outOpen) || ::poll(p, 2, waitMs) <= 0) {
            return false;
        }
        char buffer[4096];
        bool got = false;
        if (p[0].revents != 0) {
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            errOpen = n > 0;
            if (n > 0 && stderrText.size() <= kStderrKept) {
                stderrText.append(buffer, static_cast<size_t>(n));
            }
            got = got || n > 0;
        }
        if (p[1].revents != 0) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            outOpen = n > 0;
            if (n > 0) {
                const size_t pass = std::min(static_cast<size_t>(n), kStdoutPassed - stdoutPassed);
                if (pass > 0 && std::fwrite(buffer, 1, pass, stderr) == pass) {
                    std::fflush(stderr);
                }
                stdoutPassed += pass;
                stdoutDropped += static_cast<size_t>(n) - pass;
            }
            got = got || n > 0;
        }
        return got;
    };
    siginfo_t ended{};
    for (;;) {
        // Seen ended, not yet reaped: the group's number stays its own while it is looked at.
        ended.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
            // What it wrote just before exiting is still in the pipes (a process it left
            // behind may hold them open: take what is there, do not wait for their end).
            while (read_pipes(0)) {
            }
            break;
        }
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        if (!errOpen && !outOpen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        read_pipes(50);
    }
    ::close(err[0]);
    ::close(out[0]);
    const bool leftSomething = !killed && group_has_others(pid);
    lock.lock();
    running.erase(pid);
    if (leftSomething) {
        lingering.insert(pid);
    }
    lock.unlock();
    if (!leftSomething) {
        ::waitpid(pid, nullptr, 0);
    }

    char took[64];
    std::snprintf(took, sizeof took, " after %.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::string text = what + ": ";
    if (killed) {
        text += std::string("killed") + took + " (--hook-timeout " + std::to_string(timeout.count()) + " s)";
    } else if (ended.si_code == CLD_EXITED) {
        text += "exit " + std::to_string(ended.si_status) + took;
    } else {
        text += std::string("killed by signal ") + std::to_string(ended.si_status) + took;
    }
    if (leftSomething) {
        text += ", leaving processes in its group (killed when the command stops)";
    }
    if (stdoutDropped > 0) {
        text += "; stdout past " + std::to_string(kStdoutPassed / 1024) + " KiB dropped (" +
                std::to_string(stdoutDropped) + " bytes)";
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
    reap_lingering(false);
}

HookRunner::HookRunner(unsigned jobs, std::chrono::seconds timeout) : state(std::make_shared<State>())
{
    state->timeout = timeout;
    // Half the slots at most for one camera: a camera whose hooks hang leaves the rest to the others.
    state->perCamera = std::max(1u, jobs / 2);
    for (unsigned i = 0; i < jobs; ++i) {
        // The threads own the state with the runner, so either may go first.
        std::thread([s = state] { s->work(); }).detach();
    }
}

HookRunner::~HookRunner()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->waiting.clear();
    state->queued = 0;
    state->closing = true;
    state->changed.notify_all();
}

void HookRunner::submit(HookJob job)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->queued >= kMostQueued) {
        lock.unlock();
        print_line(job.id, "hook",
                   job.event + " " + job.subject + ": not run, " + std::to_string(kMostQueued) +
                       " hooks are waiting already");
        return;
    }
    const std::string id = job.id;
    state->waiting[id].push_back(std::move(job));
    ++state->queued;
    state->changed.notify_all();
}

bool HookRunner::drain(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    const bool done =
        state->changed.wait_until(lock, deadline, [this] { return state->waiting.empty() && state->busy == 0; });
    lock.unlock();
    if (done) {
        state->reap_lingering(true);  // the command is about to exit: nothing of a hook outlives it
    }
    return done;
}

void HookRunner::kill_all()
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->waiting.clear();
        state->queued = 0;
        for (const pid_t pid : state->running) {
            ::kill(-pid, SIGKILL);
        }
    }
    state->reap_lingering(true);
}

size_t HookRunner::pending() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->queued + state->busy;
}
