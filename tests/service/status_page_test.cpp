// The status page in a real browser (headless Chromium): the timeline shows the cameras'
// files as they are recorded, and a click plays one in the page.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "status_fixture.h"
#include "web_driver.h"

namespace {

using namespace std::chrono_literals;

class StatusPage : public StatusFixture {};

TEST_F(StatusPage, ShowsEveryCamerasFilesOnTheTimelineAndPlaysOneThatIsClicked)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 3);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 2, 30s)) << context(*recorder);

    WebDriver browser(VDZ_CHROMEDRIVER, VDZ_CHROMIUM);
    browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/?window=120");
    const std::vector<ReportedFile> files = reported_files(recorder->lines());
    // Every file reported so far is a bar of its camera, its path and duration on hover.
    nlohmann::json bars;
    const auto shown = [&] {
        bars = browser.execute(
            "return Array.from(document.querySelectorAll('.bar')).map(b => ({camera: b.dataset.camera,"
            " name: b.dataset.name, title: b.title, left: b.offsetLeft, width: b.offsetWidth}));");
        return std::all_of(files.begin(), files.end(), [&](const ReportedFile& file) {
            return std::any_of(bars.begin(), bars.end(), [&](const nlohmann::json& bar) {
                return bar["camera"] == file.id && file.path.size() > bar["name"].get<std::string>().size() &&
                       ends_with(file.path, "/" + bar["name"].get<std::string>());
            });
        });
    };
    for (int i = 0; i < 50 && !shown(); ++i) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(shown()) << bars.dump(1) << "\n" << context(*recorder);
    for (const ReportedFile& file : files) {
        for (const nlohmann::json& bar : bars) {
            if (ends_with(file.path, "/" + bar["name"].get<std::string>())) {
                char duration[32];
                std::snprintf(duration, sizeof duration, "%.2f s", file.seconds);
                EXPECT_EQ(bar["title"].get<std::string>().rfind(file.path + "\n" + duration, 0), 0u)
                    << bar["title"] << " for " << file.path;
            }
        }
    }
    // One after the other, never overlapping, each a visible width.
    for (const char* id : {"a", "b"}) {
        std::vector<std::pair<int, int>> spans;
        for (const nlohmann::json& bar : bars) {
            if (bar["camera"] == id) {
                spans.emplace_back(bar["left"].get<int>(), bar["width"].get<int>());
            }
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_GE(spans[i].second, 3) << id;
            if (i > 0) {
                EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first + 1) << id << " bar " << i;
            }
        }
    }
    const nlohmann::json states = browser.execute(
        "return Array.from(document.querySelectorAll('.camera')).map(c => c.dataset.camera + ' ' +"
        " c.querySelector('.state').textContent);");
    EXPECT_EQ(states, nlohmann::json({"a recording", "b recording"}));

    const std::string bar = browser.find(".bar[data-camera=\"b\"]");
    ASSERT_FALSE(bar.empty());
    browser.click(bar);
    // The video plays: enough data to go on (HAVE_FUTURE_DATA) and the clock moving.
    nlohmann::json video;
    double first = -1;
    for (int i = 0; i < 100; ++i) {
        video = browser.execute(
            "const v = document.getElementById('player'); return {state: v.readyState, time: v.currentTime,"
            " src: v.currentSrc, error: v.error ? v.error.code : 0, title: document.getElementById('player-title')"
            ".textContent};");
        if (video["state"].get<int>() >= 3) {
            if (first < 0) {
                first = video["time"].get<double>();
            } else if (video["time"].get<double>() > first) {
                break;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(video["state"].get<int>(), 3) << video.dump();
    EXPECT_GT(video["time"].get<double>(), first) << video.dump();
    EXPECT_EQ(video["error"].get<int>(), 0) << video.dump();
    EXPECT_NE(video["src"].get<std::string>().find("/files/b/b_"), std::string::npos) << video.dump();
    EXPECT_EQ(video["title"].get<std::string>().rfind("b: b_", 0), 0u) << video.dump();

    const std::string png = browser.screenshot();
    ASSERT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(std::string(VDZ_ARTIFACT_DIR) + "/status_page.png", std::ios::binary) << png;

    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

}  // namespace
