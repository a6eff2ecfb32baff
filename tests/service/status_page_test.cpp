// The status page in the system's Chromium (puppeteer-core): the history of each camera with
// its file in progress growing, a stale page turning "unknown", the reason of a camera that
// refuses its password, zoom from a month of generated history to a minute, and playback from
// a clicked instant across files. Screenshots go to the build's artifacts folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "page_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StatusPage : public PageFixture {};

TEST_F(StatusPage, ShowsEachCamerasHistoryWithItsFileInProgressGrowing)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 3);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 2, 30s)) << context(*recorder);

    browser.open(page(port, "?range=120"));
    const nlohmann::json shown = browser.wait(
        "const rows = [...document.querySelectorAll('.camera')];"
        "return rows.length === 2 && rows.every(r => r.querySelector('.span') && r.querySelector('.growing') &&"
        " r.querySelector('.state').textContent === 'recording') && rows.map(r => r.dataset.camera);",
        20000);
    ASSERT_EQ(shown, nlohmann::json({"a", "b"})) << browser.messages();
    // Every reported file lies under a recorded span of its camera.
    for (const ReportedFile& file : reported_files(recorder->lines())) {
        const std::string name = fs::path(file.path).filename().string();
        const double begun = std::stod(name.substr(2, name.size() - 6));
        const nlohmann::json covered = browser.eval(
            "const h = rows.get(args[0]).history; const t = args[1];"
            "return h.spans.some(s => s[0] <= t && t <= s[1]);",
            {file.id, begun + file.seconds / 2});
        EXPECT_EQ(covered, true) << file.path;
    }
    // The file being written grows on the track as it is written.
    const auto growing = [&] {
        return browser.eval("const g = document.querySelector('.track[data-camera=\"a\"] .growing');"
                            "return g ? {width: g.getBoundingClientRect().width, name: g.dataset.name} : null;");
    };
    const nlohmann::json before = growing();
    ASSERT_FALSE(before.is_null());
    std::this_thread::sleep_for(1500ms);
    const nlohmann::json after = growing();
    ASSERT_FALSE(after.is_null());
    if (after["name"] == before["name"]) {
        EXPECT_GT(after["width"].get<double>(), before["width"].get<double>()) << before << after;
    }
    EXPECT_EQ(after["name"].get<std::string>().rfind("a_", 0), 0u) << after;
    browser.screenshot("growing_bar.png");

    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

TEST_F(StatusPage, EveryRowTurnsUnknownOnceTheRecorderStopsAnswering)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 2);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 1, 30s)) << context(*recorder);
    browser.open(page(port));
    ASSERT_TRUE(waited(browser.wait(
        "return [...document.querySelectorAll('.state')].map(s => s.textContent).join() === 'recording,recording';",
        15000)));

    recorder->signal(SIGKILL);
    recorder->wait(5s);
    const auto killed = std::chrono::steady_clock::now();
    const nlohmann::json stale = browser.wait(
        "const states = [...document.querySelectorAll('.state')].map(s => s.textContent);"
        "const answer = document.getElementById('answer').textContent;"
        "return states.length === 2 && states.every(s => s === 'unknown') && answer.includes('not answering') &&"
        " {answer, why: [...document.querySelectorAll('.why')].map(w => w.textContent)};",
        8000);
    ASSERT_TRUE(waited(stale)) << browser.messages();
    // At the next refresh, two seconds at most.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 4s);
    EXPECT_NE(stale["answer"].get<std::string>().find("last answer "), std::string::npos) << stale;
    for (const auto& why : stale["why"]) {
        EXPECT_EQ(why.get<std::string>().rfind("not answering; last answer ", 0), 0u) << stale;
    }
    browser.screenshot("stale_page.png");
}

TEST_F(StatusPage, ACameraRefusingItsPasswordSaysSoWithTheTimeOfItsNextTry)
{
    TestCameraOptions options;
    options.user = "viewer";
    options.password = "right";
    TestCamera camera(options);
    const int port = start_recorder_with({"--http", "127.0.0.1:0", "--id", "door", "--input", camera.urlWithCredentials("viewer", "right"),
                       "--prefix", dir.file("rec/door"), "--segment", "2", "--id", "gate", "--input",
                       camera.urlWithCredentials("viewer", "wrong"), "--prefix", dir.file("rec/gate")});
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_GE(recorder->waitForLine(recorder_line("gate", "end", "after ", "; restart in 1 s"), 15s), 0)
        << context(*recorder);

    browser.open(page(port));
    const nlohmann::json why = browser.wait(
        "const row = document.querySelector('.camera[data-camera=\"gate\"]');"
        "const text = row && row.querySelector('.why').textContent;"
        "return text && text.startsWith('401 unauthorized') && {text, state: row.querySelector('.state').textContent};",
        15000);
    ASSERT_TRUE(waited(why)) << browser.messages() << context(*recorder);
    EXPECT_TRUE(why["state"] == "waiting" || why["state"] == "connecting") << why;
    // The line that gave the reason: the camera reader's ("the camera refused the credentials
    // (401 Unauthorized)") or FFmpeg's ("method DESCRIBE failed: 401 Unauthorized", from 7.1
    // "401Unauthorized"; libavformat reads a camera whose SDP has sound that is recorded).
    const std::string text = why["text"].get<std::string>();
    EXPECT_TRUE(text.find("401 Unauthorized") != std::string::npos || text.find("401Unauthorized") != std::string::npos)
        << why;
    EXPECT_EQ(why["text"].get<std::string>().find("wrong"), std::string::npos) << why;  // no password shown
    // A camera that answers and refuses is not asked whether it answers: it always does.
    EXPECT_EQ(why["text"].get<std::string>().find("as soon as it answers"), std::string::npos) << why;
    browser.screenshot("wrong_password.png");
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// A month of 120-s files (21,600 of them, made here) with a three-hour hole: the month is a
// few spans whatever the files, and the wheel zooms in to one minute of them.
TEST_F(StatusPage, ZoomsFromAMonthOfHistoryToAMinute)
{
    const std::string tiny = dir.file("tiny.mp4");
    HostProcess ffmpeg({FFMPEG_CLI, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=1", "-t", "1",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", tiny});
    ASSERT_EQ(ffmpeg.wait(30s), 0) << ffmpeg.stderrText();
    fs::create_directories(dir.file("rec"));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t first = now - 30 * 86400;
    const int64_t holeFrom = now - 10 * 86400, holeTo = holeFrom + 3 * 3600;
    size_t made = 0;
    for (int64_t begun = first; begun < now - 3600; begun += 120) {
        if (begun >= holeFrom && begun < holeTo) {
            continue;
        }
        const std::string path = dir.file("rec/old_" + std::to_string(begun) + ".mp4");
        fs::copy_file(tiny, path);
        const timespec times[2] = {{begun + 120, 0}, {begun + 120, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ++made;
    }
    ASSERT_GT(made, 20000u);
    TestCamera camera;
    const int port = start_recorder_with({"--http", "127.0.0.1:0", "--id", "old", "--input", camera.url(), "--prefix",
                       dir.file("rec/old"), "--segment", "2"});
    ASSERT_GT(port, 0) << context(*recorder);

    browser.open(page(port, "?range=2592000"));
    const nlohmann::json month = browser.wait(
        "const h = rows.has('old') && rows.get('old').history;"
        "return h && h.spans.length > 0 && {spans: h.spans.length, gaps: h.gaps, bytes: JSON.stringify(h).length,"
        " axis: document.querySelector('.axis').textContent, files: rows.get('old').camera.disk.files};",
        30000);
    ASSERT_TRUE(waited(month)) << browser.messages() << context(*recorder);
    EXPECT_GE(month["files"].get<size_t>(), made);
    EXPECT_LE(month["spans"].get<size_t>(), 5u) << month["spans"];  // the runs, not the files
    EXPECT_LT(month["bytes"].get<size_t>(), 4000u);
    bool holeShown = false;
    for (const auto& gap : month["gaps"]) {
        holeShown |= gap[0].get<double>() <= static_cast<double>(holeFrom + 120) &&
                     gap[1].get<double>() >= static_cast<double>(holeTo - 120) && gap[2] == "recorder not running";
    }
    EXPECT_TRUE(holeShown) << month["gaps"];
    // Dates on the axis at this scale.
    EXPECT_NE(month["axis"].get<std::string>().find(std::to_string(1900 + [] {
                  const std::time_t t = std::time(nullptr);
                  std::tm local{};
                  localtime_r(&t, &local);
                  return local.tm_year;
              }())),
              std::string::npos)
        << month["axis"];
    browser.screenshot("zoom_month.png");

    // Zoom in around an instant of the old history, the wheel over the track.
    const double target = static_cast<double>(now - 20 * 86400) + 30;
    for (int i = 0; i < 60; ++i) {
        const nlohmann::json point = track_point(browser, "old", target);
        browser.wheel(point["x"].get<double>(), point["y"].get<double>(), -100);
    }
    const nlohmann::json minute = browser.wait(
        "const h = rows.get('old').history;"
        "return view.span <= 60 && h && h.to - h.from <= 60 && {span: view.span, from: viewFrom(), to: viewTo(),"
        " spans: h.spans, axis: document.querySelector('.axis').textContent, url: location.search};",
        15000);
    ASSERT_TRUE(waited(minute)) << browser.messages();
    EXPECT_LE(minute["from"].get<double>(), target + 1) << minute;
    EXPECT_GE(minute["to"].get<double>(), target - 1) << minute;
    // One file of two minutes covers the whole minute, and the axis shows seconds.
    ASSERT_FALSE(minute["spans"].empty()) << minute;
    EXPECT_NE(minute["axis"].get<std::string>().find(":"), std::string::npos);
    EXPECT_NE(minute["url"].get<std::string>().find("from="), std::string::npos) << minute;
    browser.screenshot("zoom_minute.png");

    // The state is in the URL: the same range again on a reload.
    browser.open(page(port, minute["url"].get<std::string>()));
    const nlohmann::json again = browser.wait("return rows.size > 0 && {from: viewFrom(), span: view.span};", 10000);
    ASSERT_TRUE(waited(again));
    EXPECT_NEAR(again["from"].get<double>(), minute["from"].get<double>(), 1.5);
    EXPECT_NEAR(again["span"].get<double>(), minute["span"].get<double>(), 1.5);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

TEST_F(StatusPage, PlaysFromAClickedInstantAcrossThreeFilesWithThePlayheadFollowing)
{
    TestCameraOptions options;
    options.marker = true;
    TestCamera camera(options);
    const int port = start_recorder(camera, 2);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a"}, 5, 40s)) << context(*recorder);
    const std::vector<std::string> paths = files_of(recorder->lines(), "a");
    const std::string firstName = fs::path(paths[1]).filename().string();
    const double firstStart = std::stod(firstName.substr(2, firstName.size() - 6));

    browser.open(page(port, "?range=120"));
    ASSERT_TRUE(waited(browser.wait("return rows.has('a') && rows.get('a').history && "
                                    "rows.get('a').history.spans.length > 0;",
                                    15000)));
    const double clicked = firstStart + 1.5;
    const nlohmann::json point = track_point(browser, "a", clicked);
    browser.click(point["x"].get<double>(), point["y"].get<double>());
    const nlohmann::json started = browser.wait("return playing && playing.wall;", 10000);
    ASSERT_TRUE(waited(started)) << browser.messages();
    const double clickedAt = started.get<double>();
    // The click lands within a pixel's time of the instant.
    const double pixel = browser.eval("return view.span / rows.get('a').track.clientWidth;").get<double>();
    EXPECT_NEAR(clickedAt, clicked, 2 * pixel + 0.05);

    // Three files one after the other, the wall clock and the playhead going on with them.
    std::vector<std::string> played;
    double lastWall = 0;
    nlohmann::json state;
    for (int i = 0; i < 150 && played.size() < 3; ++i) {
        state = browser.eval(
            "const v = document.getElementById('player'); const head = document.querySelector('.playhead');"
            "return {file: v.dataset.file || '', wall: Number(v.dataset.wall || 0), time: v.currentTime,"
            " error: v.error ? v.error.code : 0, head: head ? Number(head.dataset.wall) : 0,"
            " clock: document.getElementById('player-clock').textContent,"
            " download: document.getElementById('download').getAttribute('href')};");
        const std::string file = state["file"].get<std::string>();
        if (!file.empty() && state["wall"].get<double>() > 0 && (played.empty() || played.back() != file)) {
            played.push_back(file);
        }
        if (state["wall"].get<double>() > 0) {
            EXPECT_GE(state["wall"].get<double>(), lastWall - 1.1) << state;  // names are whole seconds
            lastWall = state["wall"].get<double>();
            EXPECT_NEAR(state["head"].get<double>(), state["wall"].get<double>(), 0.3) << state;
        }
        ASSERT_EQ(state["error"].get<int>(), 0) << state << browser.messages();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(played.size(), 3u) << state << browser.messages();
    EXPECT_EQ(played[0], firstName);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(played[i], fs::path(paths[1 + i]).filename().string()) << i;
    }
    EXPECT_GT(lastWall, firstStart + 2);
    EXPECT_EQ(state["download"].get<std::string>(), "/files/a/" + played.back());
    EXPECT_FALSE(state["clock"].get<std::string>().empty());
    browser.screenshot("playback.png");
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

}  // namespace
