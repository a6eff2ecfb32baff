// A host program (vdz-record, the Python example) run as a child process, its stdout read
// line by line as it comes, so a test can wait for what it prints and signal it.
#ifndef VDZ_TESTS_HOST_PROCESS_H
#define VDZ_TESTS_HOST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct OutputLine {
    std::string text;
    std::chrono::steady_clock::time_point at;  // when the test read it
};

class HostProcess {
public:
    // Starts argv[0] with stdin from /dev/null; throws std::runtime_error if it cannot.
    explicit HostProcess(std::vector<std::string> argv);
    // Kills the program if it still runs.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void signal(int signal);
    using LineMatch = std::function<bool(const std::string&)>;
    // The first line from index `from` on that matches, or -1 when none comes in time.
    int waitForLine(const LineMatch& match, std::chrono::milliseconds timeout, size_t from = 0);
    // Waits until done(lines) holds; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<OutputLine>&)>& done,
                   std::chrono::milliseconds timeout);
    // Exit code, or -1 if it did not exit in time (it is killed then); 128 + n for signal n.
    int wait(std::chrono::milliseconds timeout);
    // After wait: the signal that ended the program, or 0 when it exited.
    int endingSignal() const { return signalNumber; }

    pid_t processId() const { return pid; }
    std::vector<OutputLine> lines() const;
    std::string stdoutText() const;
    std::string stderrText() const;

private:
    void readOutput(int out, int err);

    pid_t pid = -1;
    int exitCode = -1;
    int signalNumber = 0;
    bool reaped = false;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<OutputLine> stdoutLines;
    std::string partial;
    std::string stderrData;
    bool closed = false;
};

bool starts_with(const std::string& text, const std::string& start);
bool ends_with(const std::string& text, const std::string& end);

// Lines of vdz-record: "<time> <id> <word> <rest>".
struct RecorderLine {
    std::string id, word, rest;
};
bool parse_recorder_line(const std::string& text, RecorderLine& line);
// Matches a vdz-record line of id and word whose rest starts and ends as given.
HostProcess::LineMatch recorder_line(const std::string& id, const std::string& word,
                                     const std::string& restStart = "", const std::string& restEnd = "");

#endif
