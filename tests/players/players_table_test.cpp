// The players table: every state a recording leaves a file in, from the test camera, judged
// by independent readers (GStreamer, VLC, mediainfo, Chromium, a box parser of their own):
// each must read it whole, with the frames FFmpeg reads. Each test prints its table; a
// failing cell says which reader, which file state and what the reader said.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/option_sets.h"
#include "host_process.h"
#include "library_output.h"
#include "finish/in_place_finish.h"
#include "players_table.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool on_ci()
{
    const char* ci = std::getenv("CI");
    return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// Every cell must pass, or say that the reader cannot decode such video at all. A reader
// missing here fails the test on CI, where setup installs it; elsewhere the test is skipped
// for it, loudly, once the others are judged.
void expect_every_cell_reads_whole(const std::string& title, const std::vector<TableRow>& rows)
{
    std::cout << table_text(title, rows) << std::flush;
    std::set<std::string> absent;
    for (const TableRow& row : rows) {
        for (size_t c = 0; c < row.cells.size(); ++c) {
            const Cell& cell = row.cells[c];
            if (cell.state == CellState::kFail) {
                ADD_FAILURE() << row.name << " / " << table_columns()[c] << ": " << cell.detail;
            } else if (cell.state == CellState::kAbsent) {
                absent.insert(table_columns()[c] + ": " + cell.detail);
            }
        }
    }
    if (absent.empty()) {
        return;
    }
    std::string missing;
    for (const std::string& a : absent) {
        missing += "\n  " + a;
    }
    if (on_ci()) {
        ADD_FAILURE() << "readers not installed (scripts/setup.sh installs them):" << missing;
        return;
    }
    std::cout << "\n*** PLAYERS MISSING: their columns were not judged; run scripts/setup.sh ***" << missing << "\n\n";
    GTEST_SKIP() << "readers not installed:" << missing;
}

TestCameraOptions marked_camera(TestCameraOptions::Codec codec = TestCameraOptions::Codec::H264, int bframes = 0)
{
    TestCameraOptions options;
    options.marker = true;
    options.codec = codec;
    options.bframes = bframes;
    return options;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file as the recorder's output writes it up to its close, before the close finishes it:
// about `seconds` of the camera, in fragments, with the room kept for the classic index.
bool write_fragments_from(const std::string& url, const std::string& path, int seconds)
{
    InputWrapper in;
    init_input(&in, url.c_str());
    std::unique_ptr<InputWrapper, void (*)(InputWrapper*)> input(&in, close_input);
    for (const auto& option : input_option_set()) {
        set_avdic(&in.options, option.first.c_str(), option.second.c_str());
    }
    return open_and_probe(&in) == 0 && write_with_library_output(&in, path, seconds);
}

// The files vdz-record reports for three cameras (H.264; H.264 with B-frames; H.265 with
// B-frames), closed as a recording closes them: cut at a keyframe and finished.
TEST(PlayersTable, FilesTheRecorderFinished)
{
    struct Source {
        const char* id;
        const char* row;
        TestCameraOptions camera;
    };
    const std::vector<Source> sources = {
        {"h264", "finished by the recorder, H.264", marked_camera()},
        {"bframes", "finished by the recorder, H.264 with B-frames", marked_camera(TestCameraOptions::Codec::H264, 2)},
        {"hevc", "finished by the recorder, H.265 with B-frames", marked_camera(TestCameraOptions::Codec::H265, 2)},
    };
    TempDir dir;
    std::vector<std::unique_ptr<TestCamera>> cameras;
    std::vector<std::string> argv = {VDZ_RECORD_BINARY};
    for (const Source& s : sources) {
        cameras.push_back(std::make_unique<TestCamera>(s.camera));
        argv.insert(argv.end(), {"--id", s.id, "--input", cameras.back()->url(), "--prefix", dir.file(s.id),
                                 "--segment", "4", "--no-restart"});
    }
    HostProcess recorder(argv);
    std::vector<FileState> files;
    for (const Source& s : sources) {
        const int line = recorder.waitForLine(recorder_line(s.id, "file"), 60s);
        ASSERT_GE(line, 0) << s.id << " reported no file:\n" << recorder.stdoutText() << recorder.stderrText();
        RecorderLine parsed;
        ASSERT_TRUE(parse_recorder_line(recorder.lines()[static_cast<size_t>(line)].text, parsed));
        files.push_back({s.row, parsed.rest.substr(0, parsed.rest.find(' '))});
    }
    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.wait(20s), 0) << recorder.stdoutText() << recorder.stderrText();

    expect_every_cell_reads_whole("file state", judge_in_every_reader(files, dir.path().string()));
}

// A host killed mid-file leaves the file in progress in fragments; finish_save_mp4_file (as
// vdz-record's start-up runs it) makes it classic.
TEST(PlayersTable, AKilledHostsFileAsLeftAndFinished)
{
    TestCamera camera(marked_camera());
    TempDir dir;
    const std::string prefix = dir.file("left-");
    HostProcess host({VDZ_RELIABILITY_HOST, "kill-mid-file", VDZ_LIBRARY_PATH, dir.file("results.txt"),
                      camera.url(), prefix, "1"});
    ASSERT_GE(host.waitForLine([](const std::string& line) { return line == "mid-file"; }, 60s), 0)
        << host.stderrText();
    std::this_thread::sleep_for(2s);  // a few fragments more: a file of about 5 s
    host.signal(SIGKILL);
    host.wait(20s);

    std::vector<std::string> left;
    for (const std::string& f : dir.files()) {
        if (fs::path(f).extension() == ".mp4") {
            left.push_back(f);
        }
    }
    ASSERT_EQ(left.size(), 1u);
    const std::string finished = dir.file("finished.mp4");
    fs::copy_file(left.front(), finished);
    ASSERT_EQ(finish_save_mp4_file(finished.c_str()), 1);

    expect_every_cell_reads_whole("file state", judge_in_every_reader({{"a killed host's file, as left", left.front()},
                                                                        {"the same, after finish_save_mp4_file", finished}},
                                                                       dir.path().string()));
}

// The in-place finish stopped after each of its writes, as a kill or a power cut can stop
// it: every state between the fragments as written and the classic file.
TEST(PlayersTable, EveryStateAStoppedFinishLeaves)
{
    TestCamera camera(marked_camera());
    TempDir dir;
    const std::string fragments = dir.file("fragments.mp4");
    ASSERT_TRUE(write_fragments_from(camera.url(), fragments, 6));
    const std::string uninterrupted = dir.file("finished.mp4");
    fs::copy_file(fragments, uninterrupted);
    ASSERT_EQ(finish_in_place(uninterrupted), 1);
    const std::string finished = contents(uninterrupted);

    std::vector<std::string> stopped;  // stopped[k]: the file after k writes
    for (int k = 0; k < 100 && (stopped.empty() || contents(stopped.back()) != finished); ++k) {
        const std::string path = dir.file("stopped-after-" + std::to_string(k) + ".mp4");
        fs::copy_file(fragments, path);
        ASSERT_EQ(finish_in_place(path, k), 1) << "stopped after " << k << " writes";
        stopped.push_back(path);
    }
    ASSERT_EQ(contents(stopped.back()), finished) << "the finish did not complete within 100 writes";
    const size_t writes = stopped.size() - 1;
    std::vector<FileState> files = {{"fragments, before the finish", fragments}};
    for (size_t k = 1; k < writes; ++k) {
        files.push_back({"finish stopped after " + std::to_string(k) + " of " + std::to_string(writes) + " writes",
                         stopped[k]});
    }
    files.push_back({"finished in place, all " + std::to_string(writes) + " writes", uninterrupted});

    expect_every_cell_reads_whole("file state", judge_in_every_reader(files, dir.path().string()));
}

}  // namespace
