// Hooks against the test camera: every closed file reaches --on-file once with its facts,
// every end reaches --on-end; a hook that hangs is killed, one that fails is logged, and the
// recording goes on either way.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Hooks : public RecorderFixture {
protected:
    std::string script(const std::string& name, const std::string& body) const
    {
        const std::string path = dir.file(name);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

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
    const std::string record_facts = script(
        "facts.sh", "echo \"argc=$# arg=$(echo \"$1\" | tr ' ' _) event=$VDZ_EVENT id=$VDZ_ID path=$VDZ_PATH start=$VDZ_START "
                    "duration=$VDZ_DURATION size=$VDZ_SIZE playable=$VDZ_PLAYABLE how=$VDZ_HOW\" >> " + log + "\n");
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
        EXPECT_TRUE(byPath.emplace(fields.at("path"), fields).second) << fields.at("path") << " came twice";
    }
    EXPECT_EQ(ends, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    ASSERT_EQ(byPath.size(), files.size()) << context(*recorder);
    for (const ReportedFile& file : files) {
        SCOPED_TRACE(file.path);
        ASSERT_TRUE(byPath.count(file.path));
        const auto& facts = byPath[file.path];
        EXPECT_EQ(facts.at("id"), file.id);
        EXPECT_EQ(facts.at("event"), "file");
        EXPECT_EQ(std::stoull(facts.at("size")), file.bytes);
        EXPECT_NEAR(std::stod(facts.at("duration")), file.seconds, 0.006);
        EXPECT_EQ(facts.at("playable"), "1");
        const std::string name = fs::path(file.path).filename().string();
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
    auto recorder = record({"--hook-timeout", "1", "--hook-shell",
                            "--id", "hangs", "--input", camera.url(0), "--prefix", dir.file("hangs"), "--segment", "1",
                            "--on-file", "sleep 1000 & echo $! >> " + pids + "; echo waiting >&2; wait",
                            "--id", "fails", "--input", camera.url(1), "--prefix", dir.file("fails"), "--segment", "1",
                            "--on-file", "echo boom >&2; echo more >&2; exit 3",
                            "--id", "missing", "--input", camera.url(2), "--prefix", dir.file("missing"),
                            "--segment", "1", "--on-file", "/nonexistent/hook"});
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
    EXPECT_GE(started, 1u);
}

}  // namespace
