// Hooks against the test camera: every closed file reaches --on-file once with its facts,
// every end reaches --on-end; a hook that hangs is killed, one that fails is logged, and the
// recording goes on either way.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the recorder as a separate process with small shell commands as hooks, and judges it by the
// lines it prints, by what the hooks write to disk and by /proc. Each test starts a test camera,
// waits until enough files or hook lines have come, sends SIGINT and waits for exit 0. Most checks
// follow that exit, when the output is complete: waitForLine with 0ms then only searches it, and
// gives the index of the line or a negative number. script() and records() are two ends of one
// channel: the first puts a hook on disk, the second reads back the key=value lines it logged.
class Hooks : public RecorderFixture {
protected:
    std::string script(const std::string& name, const std::string& body) const
    {
        const std::string path = dir.file(name);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. Held open for writing, it could not be executed ("Text file busy").
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // One map for each line of the log, its words split at their first '='. Words end at white
    // space, so a hook must log values without blanks. A word without '=' becomes a key with an
    // empty value, and a log that does not exist gives an empty vector.
    std::vector<std::map<std::string, std::string>> records(const std::string& log) const
    {
        std::vector<std::map<std::string, std::string>> out;
        std::ifstream in(dir.file(log));
        for (std::string line; std::getline(in, line);) {
            std::map<std::string, std::string> fields;
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                const size_t eq = word.find('=');
                fields[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
            }
            out.push_back(fields);
        }
        return out;
    }
};

// True if the process no longer exists or is a zombie, killed but not yet reaped by its parent.
// The state letter follows the command name, which stands in parentheses and may hold blanks or
// ')' itself, hence the search from the end: in "123 (sleep) Z 1" the last ')' is at 10 and the
// state at 12.
bool process_gone(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return !stat || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

TEST_F(Hooks, EveryClosedFileAndEveryEndReachTheirHookOnceWithTheirFacts)
{
    TestCameraOptions options;
    options.paths = 3;
    TestCamera camera(options);
    const std::string log = dir.file("hooks.log");
    // The inner echo turns the blanks of the argument into '_', so that "first word" stays one
    // word for records(). argc is logged beside it to tell one argument with a blank from two
    // arguments.
    const std::string record_facts = script(
        "facts.sh", "echo \"argc=$# arg=$(echo \"$1\" | tr ' ' _) event=$VDZ_EVENT id=$VDZ_ID path=$VDZ_PATH start=$VDZ_START "
                    "duration=$VDZ_DURATION size=$VDZ_SIZE playable=$VDZ_PLAYABLE how=$VDZ_HOW\" >> " + log + "\n");
    // Covers both ways to write a command: a list, whose items are passed on as they are, and a
    // string, which is split into words. Camera c replaces on_file alone and keeps the default
    // on_end, which is why an end of c is expected in the log but no file.
    write("cams.yaml", "defaults:\n  segment: 1\n  hooks:\n    on_file: [" + record_facts + ", first word]\n"
                       "    on_end: " + record_facts + " ended\ncameras:\n"
                       "  - {id: a, input: '" + camera.url(0) + "', prefix: '" + dir.file("a") + "'}\n"
                       "  - {id: b, input: '" + camera.url(1) + "', prefix: '" + dir.file("b") + "'}\n"
                       "  - {id: c, input: '" + camera.url(2) + "', prefix: '" + dir.file("c") + "',\n"
                       "     hooks: {on_file: /nonexistent/hook}}\n");
    auto recorder = record({"--config", dir.file("cams.yaml")});
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b", "c"}, 3, 30s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);

    // c's own hook overrides the default: it cannot be started, which is said for every file.
    std::vector<ReportedFile> files;
    for (const ReportedFile& file : reported_files(recorder->lines())) {
        if (file.id != "c") {
            files.push_back(file);
        } else {
            EXPECT_GE(recorder->waitForLine(recorder_line("c", "hook", "on-file " + file.path +
                                                          ": cannot start /nonexistent/hook: No such file or directory"),
                                            0ms),
                      0)
                << context(*recorder);
        }
    }
    std::map<std::string, std::map<std::string, std::string>> byPath;
    std::map<std::string, int> ends;
    for (const auto& fields : records("hooks.log")) {
        if (fields.at("event") == "end") {
            EXPECT_EQ(fields.at("argc"), "1");
            EXPECT_EQ(fields.at("arg"), "ended");
            EXPECT_EQ(fields.at("how"), "stopped");
            ++ends[fields.at("id")];
            continue;
        }
        EXPECT_EQ(fields.at("argc"), "1");  // a word of the list is one argument, spaces and all
        EXPECT_EQ(fields.at("arg"), "first_word");
        // emplace does not replace an entry that is already there, so a second run for the same
        // file shows up here instead of overwriting the first.
        EXPECT_TRUE(byPath.emplace(fields.at("path"), fields).second) << fields.at("path") << " came twice";
    }
    EXPECT_EQ(ends, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    // Equal counts, together with the lookup of each file below, make the match one to one: no
    // file without its hook, no hook for a file that was not reported.
    ASSERT_EQ(byPath.size(), files.size()) << context(*recorder);
    for (const ReportedFile& file : files) {
        SCOPED_TRACE(file.path);
        // Must stop the test here: operator[] below would add an empty map for an unknown path,
        // and at() would then throw.
        ASSERT_TRUE(byPath.count(file.path));
        const auto& facts = byPath[file.path];
        EXPECT_EQ(facts.at("id"), file.id);
        EXPECT_EQ(facts.at("event"), "file");
        EXPECT_EQ(std::stoull(facts.at("size")), file.bytes);
        EXPECT_NEAR(std::stod(facts.at("duration")), file.seconds, 0.006);
        EXPECT_EQ(facts.at("playable"), "1");
        const std::string name = fs::path(file.path).filename().string();
        // Relies on ids of one letter and a start of ten characters: two characters, "a_", are
        // skipped and the next ten compared.
        EXPECT_EQ(name.substr(2, 10), facts.at("start"));  // a_<start>.mp4
        EXPECT_GE(recorder->waitForLine(recorder_line(file.id, "hook", "on-file " + file.path + ": exit 0 after "), 0ms),
                  0);
    }
}

TEST_F(Hooks, AHangingHookIsKilledAFailingOneIsLoggedAndRecordingGoesOn)
{
    TestCameraOptions options;
    options.paths = 3;
    TestCamera camera(options);
    const std::string pids = dir.file("pids");
    // The commands use '&', ';' and redirections, so they need --hook-shell. The hanging one
    // starts a sleep in the background, notes its pid and waits for it: killing the shell alone
    // would leave that sleep running, which the end of the test would notice.
    auto recorder = record({"--hook-timeout", "1", "--hook-shell",
                            "--id", "hangs", "--input", camera.url(0), "--prefix", dir.file("hangs"), "--segment", "1",
                            "--on-file", "sleep 1000 & echo $! >> " + pids + "; echo waiting >&2; wait",
                            "--id", "fails", "--input", camera.url(1), "--prefix", dir.file("fails"), "--segment", "1",
                            "--on-file", "echo boom >&2; echo more >&2; exit 3",
                            "--id", "missing", "--input", camera.url(2), "--prefix", dir.file("missing"),
                            "--segment", "1", "--on-file", "/nonexistent/hook"});
    // Seen before SIGINT is sent, so it is the time-out that killed the hook and not the stop of
    // the command.
    ASSERT_GE(recorder->waitForLine(recorder_line("hangs", "hook", "on-file ",
                                                  ": killed after 1.0 s (--hook-timeout 1 s); stderr: waiting"),
                                    30s),
              0)
        << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"hangs", "fails", "missing"}, 4, 30s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(30s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    for (const ReportedFile& file : reported_files(lines)) {
        if (file.id == "fails") {
            // The two lines the hook wrote to stderr are reported on one, joined by '|'.
            EXPECT_GE(recorder->waitForLine(recorder_line("fails", "hook", "on-file " + file.path + ": exit 3 after ",
                                                          "; stderr: boom|more"),
                                            0ms),
                      0)
                << file.path << "\n" << context(*recorder);
        }
    }
    // Under a shell, a missing program is the shell's exit 127.
    EXPECT_GE(recorder->waitForLine(recorder_line("missing", "hook", "on-file ", "/nonexistent/hook: not found"), 0ms),
              0)
        << context(*recorder);
    // No recording ended on its own: the hooks did not hold any of them up.
    for (const char* id : {"hangs", "fails", "missing"}) {
        EXPECT_EQ(count_words(lines, id, "end"), 1u) << id;
        EXPECT_EQ(count_words(lines, id, "restart"), 0u) << id;
    }
    // What the hanging hook started was killed with it.
    std::ifstream in(pids);
    size_t started = 0;
    for (std::string pid; in >> pid; ++started) {
        EXPECT_TRUE(process_gone(pid)) << "process " << pid << " of a killed hook still runs";
    }
    // Without this, an empty pid file would let the loop above pass with nothing checked.
    EXPECT_GE(started, 1u);
}

// A hook gets nothing of the command's but its three standard descriptors (no camera socket,
// no file being written, no client of the status page), passes on at most 64 KiB of stdout,
// and what it leaves running is killed when the command stops.
TEST_F(Hooks, GetNoDescriptorOfTheCommandsPassOnBoundedOutputAndLeaveNothingBehind)
{
    TestCamera camera;
    const std::string leftovers = dir.file("leftovers");
    const std::string hooks = dir.file("hooks");
    // The order of the steps matters. The sleep left behind is noted first, then 200000 bytes go
    // to stdout, and only then does the shell write its own pid, so a pid in the file means the
    // output is done. exec keeps that pid for the final sleep, which gives the test 2 s to look at
    // its descriptors.
    auto recorder = record({"--hook-shell", "--http", "127.0.0.1:0", "--id", "fds", "--input", camera.url(), "--prefix",
                            dir.file("fds"), "--segment", "1", "--on-file",
                            "sleep 1000 & echo $! >> " + leftovers + "; head -c 200000 /dev/zero | tr '\\0' x; "
                            "echo $$ >> " + hooks + "; exec sleep 2"});
    // The hook's descriptors, seen from outside while it sleeps.
    std::string pid;
    // Up to 30 s. The file is opened afresh each time, as it does not exist until the first hook
    // gets that far; until then pid stays empty. The first word is the pid of the first run.
    for (int i = 0; i < 300 && pid.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        std::ifstream(hooks) >> pid;
    }
    ASSERT_FALSE(pid.empty()) << context(*recorder);
    // Looked at a few times: while the shell execs sleep, the loader holds a library open
    // for a moment, where a descriptor passed on would stay for the whole sleep.
    std::vector<std::string> fds;
    // 20 looks 50 ms apart take about 1 s, within the 2 s the hook sleeps.
    for (int i = 0; i < 20; ++i) {
        fds.clear();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", error)) {
            fds.push_back(entry.path().filename().string());
        }
        std::sort(fds.begin(), fds.end());
        if (fds == std::vector<std::string>{"0", "1", "2"}) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    const int at = recorder->waitForLine(recorder_line("fds", "hook", "on-file "), 30s);
    ASSERT_GE(at, 0) << context(*recorder);
    const std::string line = recorder->lines()[static_cast<size_t>(at)].text;
    EXPECT_NE(line.find(": exit 0 after 2."), std::string::npos) << line;
    // 200000 bytes written less the 65536 passed on leave 134464 dropped.
    EXPECT_NE(line.find(", leaving processes in its group (killed when the command stops); stdout past 64 KiB "
                        "dropped (134464 bytes)"),
              std::string::npos)
        << line;
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);
    // Each run passed on its first 64 KiB, whole.
    const std::string err = recorder->stderrText();
    const size_t runs = count_words(recorder->lines(), "fds", "hook");
    EXPECT_GE(runs, 1u);
    // What hooks write to stdout comes out on the command's stderr. Two runs must give exactly
    // 131072 'x', so the count holds only while nothing else printed there contains that letter.
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), 'x')), runs * 64 * 1024);
    std::ifstream in(leftovers);
    size_t started = 0;
    for (std::string left; in >> left; ++started) {
        EXPECT_TRUE(process_gone(left)) << "process " << left << " a hook left behind outlived the command";
    }
    // Each run notes one sleep before it does anything else, so there are at least as many pids as
    // reported runs.
    EXPECT_GE(started, runs);
}

// One camera's hooks hang until their time-out, longer than its files take to close: they
// could hold every slot, but hold half, and the other camera's hooks run as its files close.
TEST_F(Hooks, OneCamerasHangingHooksLeaveSlotsToTheOthers)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    // With files of 1 s and a time-out of 8 s, hanging hooks without a bound would fill all 4
    // slots after about four files. Held to half, they take 2 and leave 2 to the quick camera.
    auto recorder = record({"--hook-jobs", "4", "--hook-timeout", "8", "--id", "hangs", "--input", camera.url(0),
                            "--prefix", dir.file("hangs"), "--segment", "1", "--on-file", "sleep 1000",
                            "--id", "quick", "--input", camera.url(1), "--prefix", dir.file("quick"), "--segment",
                            "1", "--on-file", "true"});
    // Eight files of 1 s last long enough for the hanging camera to have closed more files than
    // there are slots.
    ASSERT_TRUE(recorder->waitUntil(
        [](const std::vector<OutputLine>& lines) { return count_words(lines, "quick", "hook") >= 8; }, 40s))
        << context(*recorder);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(30s), 0) << context(*recorder);
    const std::vector<OutputLine> lines = recorder->lines();
    size_t checked = 0;
    for (const ReportedFile& file : reported_files(lines)) {
        // Looks at the first eight files only, as many as the wait above saw hook lines for.
        if (file.id != "quick" || checked == 8) {
            continue;
        }
        const int closed = recorder->waitForLine(recorder_line("quick", "file", file.path + " "), 0ms);
        const int hooked = recorder->waitForLine(recorder_line("quick", "hook", "on-file " + file.path + ": exit 0"), 0ms);
        ASSERT_GE(closed, 0);
        ASSERT_GE(hooked, 0) << file.path;
        // Compares when the two lines arrived. A hook that had to wait for a slot held by a
        // hanging one could be late by up to 8 s, far beyond this margin.
        EXPECT_LT(lines[static_cast<size_t>(hooked)].at - lines[static_cast<size_t>(closed)].at, 1500ms) << file.path;
        ++checked;
    }
    EXPECT_EQ(checked, 8u);
    // Confirms that the other camera's hooks did hold their slots until the time-out; otherwise
    // the delays above would prove nothing.
    EXPECT_GE(recorder->waitForLine(recorder_line("hangs", "hook", "on-file ", ": killed after 8.0 s (--hook-timeout 8 s)"),
                                    0ms),
              0);
}

}  // namespace
