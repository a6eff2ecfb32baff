// A host's life cycle around running recordings, each in a host process of its own: main
// returns while recordings open, record or stop; the library is closed with dlclose while
// they run and opened again. The process must end normally and promptly every time, and
// what it leaves unreported is finished by finish_save_mp4_file, or said to hold no frame.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host_run.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

namespace {

using namespace std::chrono_literals;

TestCameraOptions small_shared_camera()
{
    TestCameraOptions options;
    options.shared = true;
    options.width = 160;
    options.height = 120;
    return options;
}

// Only complete files are reported; each must play.
void expect_playable(const std::vector<std::string>& files)
{
    for (const std::string& f : files) {
        const RecordingCheck check = check_recording({f}, false);
        EXPECT_TRUE(check.problems.empty()) << check.text();
    }
}

struct ExitCase {
    const char* name;
    const char* mode;
    bool runningAtReturn;  // no recording had ended when main returned
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class HostExit : public testing::TestWithParam<ExitCase> {};

TEST_P(HostExit, ReturningFromMainEndsTheProcessNormallyAndPromptly)
{
    TestCamera camera(small_shared_camera());
    TempDir dir;
    HostRequest request;
    request.mode = GetParam().mode;
    request.url = camera.url();
    request.prefix = dir.file("exit-");
    request.recordings = 4;
    const HostRun run = run_host(request, dir.path().string());
    ASSERT_TRUE(run.child.exited) << run.child.describe();
    EXPECT_EQ(run.child.exitCode, 0) << run.child.describe();
    EXPECT_EQ(run.facts.at("returning"), "0");
    if (GetParam().runningAtReturn) {
        EXPECT_EQ(run.facts.at("ends_before_return"), "0");
    }
    // From its last report to the end of the process: nothing at exit waits for a recording.
    EXPECT_LT(run.child.elapsed, 20s) << run.child.describe();
    expect_playable(run.files());

    // The files in progress at the exit: with 1-s files, some had only the room kept for
    // their index, and no frame; finish_save_mp4_file says so and leaves them for the
    // caller to remove (vdz-record does at its next start). The others become classic, or
    // already are: closed by the stop, their report came after the host had returned.
    const std::vector<std::string> reported = run.files();
    int withoutFrame = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".mp4" || std::count(reported.begin(), reported.end(), path) > 0) {
            continue;
        }
        SCOPED_TRACE(path + ", " + std::to_string(entry.file_size()) + " bytes");
        const int finished = finish_save_mp4_file(path.c_str());
        if (finished == -ENODATA) {
            ++withoutFrame;
            EXPECT_TRUE(std::filesystem::exists(path));
        } else {
            EXPECT_GE(finished, 0);
            expect_playable({path});
        }
    }
    std::printf("%s: %zu files reported, %d left without a frame\n", GetParam().name, reported.size(), withoutFrame);
}

INSTANTIATE_TEST_SUITE_P(Host, HostExit,
                         testing::Values(ExitCase{"WhileOpening", "exit-opening", true},
                                         ExitCase{"WhileRecording", "exit-recording", true},
                                         ExitCase{"RightAfterStopping", "exit-stopping", false}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST(HostUnload, DlcloseWhileRecordingLeavesTheLibraryWorkingAndItsRecordingsEndOnce)
{
    TestCamera camera(small_shared_camera());
    TempDir dir;
    HostRequest request;
    request.mode = "dlclose";
    request.url = camera.url();
    request.prefix = dir.file("unload-");
    request.recordings = 3;
    const HostRun run = run_host(request, dir.path().string());
    ASSERT_TRUE(run.child.exited) << run.child.describe();
    ASSERT_EQ(run.child.exitCode, 0) << run.child.describe();
    EXPECT_EQ(run.facts.at("dlclose"), "0");
    EXPECT_EQ(run.facts.at("resident"), "1") << "the library was unmapped under its own threads";
    EXPECT_NE(run.facts.at("files_after_close"), "0");
    EXPECT_EQ(run.facts.at("same_entry_points"), "1");
    EXPECT_EQ(run.facts.at("dlclose_again"), "0");
    for (const char* id : {"host-0", "host-1", "host-2", "after-reopen"}) {
        const std::vector<HostReport> got = run.of(id);
        ASSERT_FALSE(got.empty()) << id;
        EXPECT_EQ(got.back().status, "end") << id;
        size_t ends = 0;
        for (const HostReport& r : got) {
            ends += r.status == "end";
        }
        EXPECT_EQ(ends, 1u) << id;
    }
    expect_playable(run.files());
}

}  // namespace
