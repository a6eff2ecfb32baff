// Host threads starting, replacing and stopping recordings of a few ids at random for half a
// minute (ten seconds in sanitizer builds), the callback joining in from inside. Whatever the
// interleaving: no crash, no deadlock, exactly one "end" per recorder started, nothing left
// registered at the end, and every reported file plays.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"
#include "recording_checks.h"
#include "silent_listener.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStorm = kSanitized ? 10s : 30s;
constexpr int kThreads = 8;
// Ids 0-3 are hot: touched many times a second, so most of their recorders end while opening.
// Ids 4 and 5 are touched every few seconds and get as far as writing files.
constexpr int kIds = 6;
constexpr int kHot = 4;

struct Storm {
    std::string cameraUrl, refusedUrl, prefix;
    std::array<std::atomic<int>, kIds> starts{};
    std::atomic<bool> active{false};
    std::atomic<int> fromInside{0};

    static std::string id(int i) { return "storm-" + std::to_string(i); }
    int index(const std::string& id) const { return id.rfind("storm-", 0) == 0 ? std::stoi(id.substr(6)) : -1; }

    void start(int i, bool refused)
    {
        ++starts[i];
        library().new_save_mp4(id(i).c_str(), (refused ? refusedUrl : cameraUrl).c_str(), (prefix + id(i)).c_str(), 1);
    }
};
Storm& storm = *new Storm();  // never destroyed: recorder threads may report at exit

// Joins in while the storm blows: replaces a quiet id from inside its "file" report (on its
// writer thread), stops a hot id from inside another's "end" (on its reader thread).
void storm_callback(const char* id, const char* status, const char* detail)
{
    log_report(id, status, detail);
    const int i = storm.index(id);
    if (i < 0 || !storm.active) {
        return;
    }
    const int n = ++storm.fromInside;
    if (i >= kHot && std::string(status) == "file" && n % 2 == 0) {
        storm.start(i, false);
    } else if (i < kHot && std::string(status) == "end" && n % 10 == 0) {
        library().stop_save_mp4(Storm::id((i + 1) % kHot).c_str());
    }
}

void blow(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> permille(0, 999), pause(20, 400);
    while (storm.active) {
        const int r = permille(random);
        const int i = r < 8 ? kHot : r < 16 ? kHot + 1 : r % kHot;
        const int what = permille(random);
        if (what < 450) {
            storm.start(i, false);
        } else if (what < 600) {
            storm.start(i, true);
        } else {
            library().stop_save_mp4(Storm::id(i).c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
}

TEST(Storm, EveryRecorderStartedEndsOnceAndNothingStaysRegistered)
{
    TestCameraOptions options;
    options.shared = true;
    options.width = 160;
    options.height = 120;
    TestCamera camera(options);
    TempDir dir;
    storm.cameraUrl = camera.url();
    storm.refusedUrl = "rtsp://127.0.0.1:" + std::to_string(closed_port()) + "/cam0";
    storm.prefix = dir.file("");
    ASSERT_EQ(library().init_save_mp4(storm_callback), 0);

    storm.active = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(blow, 1000u + t);
    }
    std::this_thread::sleep_for(kStorm);
    storm.active = false;
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kIds; ++i) {
        library().stop_save_mp4(Storm::id(i).c_str());
    }
    for (int i = 0; i < kIds; ++i) {
        ASSERT_TRUE(reports().waitFor(Storm::id(i), "end", storm.starts[i], 60s))
            << Storm::id(i) << ": " << reports().count(Storm::id(i), "end") << " ends of " << storm.starts[i];
    }
    std::this_thread::sleep_for(1s);
    const size_t settled = reports().all().size();

    int started = 0;
    std::vector<std::string> files;
    for (int i = 0; i < kIds; ++i) {
        const std::string id = Storm::id(i);
        started += storm.starts[i];
        EXPECT_EQ(reports().count(id, "end"), static_cast<size_t>(storm.starts[i])) << id;
        EXPECT_EQ(reports().of(id).back().status, "end") << id;
        const std::vector<std::string> own = reports().files(id);
        files.insert(files.end(), own.begin(), own.end());
        library().stop_save_mp4(id.c_str());  // nothing registered any more: no effect
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reports().all().size(), settled) << "a report after the last end";
    std::cout << "[ storm    ] " << started << " recorders, " << files.size() << " files\n";
    EXPECT_GT(files.size(), 0u);  // the quiet ids got as far as writing
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dir.files(), files) << "files left behind that were never reported";
    for (const std::string& f : files) {
        const RecordingCheck check = check_recording({f}, false);
        EXPECT_TRUE(check.problems.empty()) << check.text();
    }
}

}  // namespace
