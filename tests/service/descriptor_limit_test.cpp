// Four descriptors a recording: started with the common soft limit far below what its
// cameras need, the command raises its own to the hard limit and records every camera.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

class DescriptorLimit : public RecorderFixture {
protected:
    // vdz-record under prlimit's soft:hard descriptor limits, with cameras id0.. of inputs.
    std::unique_ptr<HostProcess> record_limited(const std::string& limits, size_t cameras,
                                                const std::function<std::string(size_t)>& input)
    {
        std::vector<std::string> args{"/usr/bin/prlimit", "--nofile=" + limits, VDZ_RECORD_BINARY, "--stop-timeout",
                                      "60"};
        for (size_t i = 0; i < cameras; ++i) {
            const std::string id = "cam" + std::to_string(i);
            // Files of 5 s: 40 a second to read back, not 200.
            args.insert(args.end(), {"--id", id, "--input", input(i), "--prefix", dir.file("rec/" + id), "--segment",
                                     "5"});
        }
        return std::make_unique<HostProcess>(args);
    }
};

TEST_F(DescriptorLimit, RecordsEveryCameraStartedWithASoftLimitOf256)
{
    struct rlimit hard {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
    ASSERT_GE(hard.rlim_max, 1024u) << "this machine's hard limit leaves no room for the test";
    TestCameraOptions options;
    options.shared = true;  // one encoder a path for all its clients
    options.paths = 4;
    // Light streams: the test is about descriptors, and the recordings must keep up on two
    // cores under a sanitizer too.
    options.fps = 5;
    options.width = 160;
    options.height = 120;
    options.bitrateKbps = 100;
    TestCamera camera(options);
    // 200 cameras need 804 descriptors. Under ThreadSanitizer every lock costs more the more
    // threads are alive: on two cores 200 recordings (over 400 threads) took minutes and
    // missed their stop time, where 100 take 20 s; and 100 still need 404.
#if defined(__SANITIZE_THREAD__)
    constexpr size_t kCameras = 100;
#else
    constexpr size_t kCameras = 200;
#endif
    auto recorder = record_limited("256:" + std::to_string(hard.rlim_max), kCameras,
                                   [&](size_t i) { return camera.url(static_cast<int>(i % 4)); });
    std::vector<std::string> ids;
    for (size_t i = 0; i < kCameras; ++i) {
        ids.push_back("cam" + std::to_string(i));
    }
    const bool recorded = wait_for_files(*recorder, ids, 1, 240s);  // minutes under a sanitizer on 2 cores
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(90s), 0) << context(*recorder);
    ASSERT_TRUE(recorded) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "limit", "descriptors raised from 256 to "), 0ms), 0);
    EXPECT_LT(recorder->waitForLine(recorder_line("-", "warning"), 0ms), 0) << context(*recorder);
    // A shared test camera under 200 clients at once may refuse one now and then (a
    // restart follows); what must not happen is a descriptor running out.
    for (const std::string& id : ids) {
        EXPECT_EQ(count_words(lines, id, "end"), count_words(lines, id, "restart") + 1) << id;
    }
    const std::string all = recorder->stdoutText() + recorder->stderrText();
    EXPECT_EQ(all.find("Too many open files"), std::string::npos) << context(*recorder);
    EXPECT_EQ(all.find("Could not create output"), std::string::npos) << context(*recorder);
}

TEST_F(DescriptorLimit, SaysWhenTheHardLimitIsBelowWhatTheCamerasNeed)
{
    auto recorder = record_limited("100:100", 60, [](size_t) { return std::string("rtsp://127.0.0.1:1/none"); });
    ASSERT_GE(recorder->waitForLine(recorder_line("-", "warning",
                                                  "the descriptor limit 100 is below the 244 that 60 cameras need"),
                                    10s),
              0)
        << context(*recorder);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(30s), 0) << context(*recorder);
}

}  // namespace
