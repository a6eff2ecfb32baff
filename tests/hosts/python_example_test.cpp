// examples/python/record.py against the test camera: the ctypes host records, stops itself
// from inside the callback, and every file it reports plays.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "media_file.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSkipped = 77;  // SKIP_RETURN_CODE of the ctest entry

std::vector<std::string> python_example(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{VDZ_PYTHON, VDZ_PYTHON_EXAMPLE, "--library", VDZ_LIBRARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(PythonExample, RecordsUntilItStopsFromInsideTheCallback)
{
    TestCamera camera;
    TempDir dir;
    HostProcess example(python_example({"--id", "py", "--input", camera.url(), "--prefix", dir.file("py"),
                                        "--segment", "1", "--files", "2"}));
    ASSERT_EQ(example.wait(30s), 0) << example.stdoutText() << example.stderrText();

    // "py file PATH (N bytes)"
    std::vector<std::string> files;
    size_t ends = 0;
    for (const OutputLine& line : example.lines()) {
        if (starts_with(line.text, "py file ") && ends_with(line.text, " bytes)")) {
            files.push_back(line.text.substr(8, line.text.rfind(" (") - 8));
        }
        ends += starts_with(line.text, "py end ");
    }
    EXPECT_EQ(ends, 1u) << example.stdoutText();
    EXPECT_EQ(example.lines().back().text.rfind("py end ", 0), 0u) << "end is the last line";
    // Stopped from inside the second file's report: the keyframe that ended that file, and
    // what followed it before the stop, make one more short file.
    ASSERT_EQ(files.size(), 3u) << example.stdoutText();
    EXPECT_EQ(files, dir.files());
    for (const std::string& file : files) {
        const MediaFile media = read_media_file(file);
        ASSERT_TRUE(media.ok) << file;
        const std::vector<PacketInfo> video = media.packetsOf(media.videoStream());
        ASSERT_FALSE(video.empty()) << file;
        EXPECT_TRUE(video.front().key) << file;
        EXPECT_EQ(video.front().pts, 0) << file;
    }
}

TEST(PythonExample, EndsWithStatusOneWhenTheCameraCannotBeReached)
{
    TempDir dir;
    HostProcess example(python_example({"--input", "rtsp://127.0.0.1:1/nothing", "--prefix", dir.file("x"),
                                        "--seconds", "20"}));
    EXPECT_EQ(example.wait(15s), 1) << example.stdoutText() << example.stderrText();
    // The library's own message ("Could not open input file.") shares stdout.
    std::vector<std::string> reports;
    for (const OutputLine& line : example.lines()) {
        if (line.text.rfind("camera ", 0) == 0) {
            reports.push_back(line.text);
        }
    }
    EXPECT_EQ(reports, std::vector<std::string>{"camera end err, exception end ..."}) << example.stdoutText();
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef VDZ_SANITIZED
    // Python cannot load a library built with a sanitizer runtime.
    (void)argc;
    (void)argv;
    std::puts("skipped: sanitizer build");
    return kSkipped;
#else
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
#endif
}
