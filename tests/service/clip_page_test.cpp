// The status page's clips in the system's Chromium (puppeteer-core): a shift-drag along a
// camera's track selects a range and a tick adds another camera; the page shows the range's
// length and each camera's clip with its length, size and gaps (or why there is none); the
// download link saves the clip, whose frames are the range's, and the clip plays to its end
// and seeks in the page.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "page_fixture.h"
#include "recording_read_back.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ClipPage : public PageFixture {
protected:
    // A shift-drag along camera's track from the instant `from` to `to`.
    void select(const std::string& camera, double from, double to)
    {
        const nlohmann::json a = track_point(browser, camera, from);
        const nlohmann::json b = track_point(browser, camera, to);
        browser.drag(a["x"].get<double>(), a["y"].get<double>(), b["x"].get<double>(), b["y"].get<double>(), {"Shift"});
    }

    // The clip box's items once there are count of them, each {camera, text, url, name}; null
    // when they do not come.
    nlohmann::json clip_items(size_t count)
    {
        return browser.wait(
            "const items = [...document.querySelectorAll('#clip-list li')];"
            "return items.length === args[0] && items.every(li => li.dataset.camera) && items.map(li => {"
            " const a = li.querySelector('a.download');"
            " return {camera: li.dataset.camera, text: li.textContent, url: a ? a.getAttribute('href') : '',"
            "         name: a ? a.getAttribute('download') : ''}; });",
            15000, nlohmann::json::array({count}));
    }

    void click_on(const std::string& selector)
    {
        const nlohmann::json box = browser.eval(
            "const e = document.querySelector(args[0]); if (!e) return null;"
            "const r = e.getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2};",
            nlohmann::json::array({selector}));
        ASSERT_FALSE(box.is_null()) << selector;
        browser.click(box["x"].get<double>(), box["y"].get<double>());
    }

    nlohmann::json selection_drawn()
    {
        return browser.eval("return [...document.querySelectorAll('.track .selection')].map(e => e.parentNode.dataset.camera);");
    }
};

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

TEST_F(ClipPage, SelectsARangeOnTwoCamerasDownloadsTheirClipsAndPlaysOne)
{
    TestCameraOptions options;
    options.paths = 2;
    options.marker = true;
    TestCamera camera(options);
    const int port = start_recorder(camera, 2);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 4, 40s)) << context(*recorder);

    // A view that stays put while the test drags on it: the last minute up to a second ago.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    browser.open(page(port, "?from=" + std::to_string(now - 60) + "&to=" + std::to_string(now - 1)));
    ASSERT_TRUE(waited(browser.wait(
        "return ['a', 'b'].every(id => rows.has(id) && rows.get(id).history && rows.get(id).history.spans.length);",
        15000)))
        << browser.messages();
    select("a", double(now - 7), double(now - 2));
    ASSERT_TRUE(waited(clip_items(1))) << browser.messages();
    const nlohmann::json chosen = browser.eval(
        "return {from: selection.from, to: selection.to, title: document.getElementById('clip-title').textContent,"
        " pixel: view.span / rows.get('a').track.clientWidth};");
    const double from = chosen["from"].get<double>(), to = chosen["to"].get<double>();
    const double pixel = chosen["pixel"].get<double>();
    EXPECT_NEAR(from, double(now - 7), 2 * pixel) << chosen;
    EXPECT_NEAR(to, double(now - 2), 2 * pixel) << chosen;
    EXPECT_NE(chosen["title"].get<std::string>().find("(" + seconds_text(to - from) + ")"), std::string::npos) << chosen;
    EXPECT_EQ(selection_drawn(), nlohmann::json({"a"}));

    // Camera b ticked: the same range on both, a clip each.
    click_on("#clip-cameras input[value=\"b\"]");
    const nlohmann::json items = clip_items(2);
    ASSERT_TRUE(waited(items)) << browser.messages();
    EXPECT_EQ(selection_drawn(), nlohmann::json({"a", "b"}));
    httplib::Client client("127.0.0.1", port);
    for (size_t i = 0; i < 2; ++i) {
        const std::string id = i == 0 ? "a" : "b";
        const nlohmann::json& item = items[i];
        EXPECT_EQ(item["camera"], id);
        EXPECT_EQ(item["text"].get<std::string>().rfind(id + ": ", 0), 0u) << item;
        EXPECT_NE(item["text"].get<std::string>().find("download"), std::string::npos) << item;
        EXPECT_EQ(item["text"].get<std::string>().find("gaps"), std::string::npos) << item;
        EXPECT_EQ(item["name"].get<std::string>().rfind(id + "_", 0), 0u) << item;
        const auto got = client.Get(item["url"].get<std::string>().c_str());
        ASSERT_TRUE(got) << item;
        EXPECT_EQ(got->status, 200) << item;
        EXPECT_EQ(got->get_header_value("Content-Type"), "video/mp4");
        EXPECT_NE(got->get_header_value("Content-Disposition").find(item["name"].get<std::string>()), std::string::npos);
        EXPECT_GT(got->body.size(), 10000u);
    }

    // The download link: the browser saves a's clip under its name, and its frames are the
    // range's, one after the other.
    const std::string downloads = dir.file("downloads");
    fs::create_directories(downloads);
    browser.save_downloads_in(downloads);
    click_on("#clip-list li[data-camera=\"a\"] a.download");
    const std::string saved = downloads + "/" + items[0]["name"].get<std::string>();
    for (int i = 0; i < 200 && !fs::exists(saved); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(saved)) << browser.messages();
    ReadBackExpectations expect;
    expect.fps = options.fps;
    const FileReadBack back = read_back_file(saved, expect);
    const StreamReadBack* video = back.firstOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    for (const std::string& fault : back.faults) {
        // Off a keyframe, the pictures decoded before the range are not shown.
        EXPECT_NE(fault.find("the first picture decoded is no keyframe"), std::string::npos) << fault;
    }
    ASSERT_GE(video->markers.size(), 100u);
    EXPECT_EQ(video->markers.back() - video->markers.front() + 1, int64_t(video->markers.size()));
    const double frame = 1.0 / options.fps;
    EXPECT_NEAR(video->pictureSeconds.back() - video->pictureSeconds.front(), to - from - frame, 1.5 * frame);

    // Played in the page: to its end, every frame decoded, the clock at the range's end; then
    // a seek into its middle.
    click_on("#clip-list li[data-camera=\"a\"] a.play");
    const nlohmann::json loaded = browser.wait(
        "const v = document.getElementById('player');"
        "return v.readyState >= 2 && v.dataset.file === args[0] && {duration: v.duration, src: v.currentSrc};",
        10000, nlohmann::json::array({items[0]["name"]}));
    ASSERT_TRUE(waited(loaded)) << browser.messages();
    EXPECT_NEAR(loaded["duration"].get<double>(), to - from, 2 * frame) << loaded;
    const nlohmann::json ended = browser.wait(
        "const v = document.getElementById('player');"
        "return (v.ended || v.error) && {error: v.error ? v.error.code : 0, time: v.currentTime, wall: playing.wall,"
        " frames: v.getVideoPlaybackQuality().totalVideoFrames, clock: document.getElementById('player-clock').textContent};",
        30000);
    ASSERT_TRUE(waited(ended)) << browser.messages();
    EXPECT_EQ(ended["error"], 0) << ended;
    EXPECT_NEAR(ended["wall"].get<double>(), to, 2 * frame) << ended;
    EXPECT_GE(ended["frames"].get<size_t>(), video->markers.size()) << ended;
    EXPECT_FALSE(ended["clock"].get<std::string>().empty());
    const double middle = loaded["duration"].get<double>() / 2;
    const nlohmann::json seeked = browser.eval(
        "const v = document.getElementById('player');"
        "return new Promise(done => { v.addEventListener('seeked', () => done({time: v.currentTime,"
        " error: v.error ? v.error.code : 0}), {once: true}); v.currentTime = args[0]; });",
        nlohmann::json::array({middle}));
    EXPECT_NEAR(seeked["time"].get<double>(), middle, 0.05) << seeked;
    EXPECT_EQ(seeked["error"], 0) << seeked;
    browser.screenshot("clip_page.png");
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// Camera b's folder holds two 4-s files of another writer from before this run, 4 s apart:
// b's clip of a range over both shows the gap; camera a, which recorded none of it, says so.
TEST_F(ClipPage, ShowsTheGapsOfTheRangeAndACameraWithoutFootageInIt)
{
    fs::create_directories(dir.file("rec"));
    const int64_t first = static_cast<int64_t>(std::time(nullptr)) - 60;
    for (const int64_t begun : {first, first + 8}) {
        const std::string path = dir.file("rec/b_" + std::to_string(begun) + ".mp4");
        HostProcess ffmpeg({FFMPEG_CLI, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                            "-c:v", "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", path});
        ASSERT_EQ(ffmpeg.wait(30s), 0) << ffmpeg.stderrText();
        const timespec times[2] = {{begun + 4, 0}, {begun + 4, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 2);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 1, 30s)) << context(*recorder);

    browser.open(page(port, "?range=120"));
    ASSERT_TRUE(waited(browser.wait("return rows.has('a') && rows.has('b') && rows.get('b').history;", 15000)))
        << browser.messages();
    select("b", static_cast<double>(first) + 1, static_cast<double>(first) + 11);
    const nlohmann::json one = clip_items(1);
    ASSERT_TRUE(waited(one)) << browser.messages();
    const std::string text = one[0]["text"].get<std::string>();
    // The clip begins at the range's start and ends at the last frame before its end.
    const double pixel = browser.eval("return view.span / rows.get('b').track.clientWidth;").get<double>();
    const double length = browser.eval("return selection.to - selection.from;").get<double>();
    EXPECT_NEAR(length, 10, 2 * pixel + 0.01);
    EXPECT_EQ(text.rfind("b: ", 0), 0u) << text;
    EXPECT_NE(text.find("gaps: "), std::string::npos) << text;
    EXPECT_NE(text.find(" for 4.0 s"), std::string::npos) << text;  // from the first file's end to the second's start
    // And hatched on b's track, where it lies in the range: 3 s into its 10.
    const nlohmann::json hatched = browser.wait(
        "const m = document.querySelector('.track[data-camera=\"b\"] .selection .clip-gap');"
        "return m && {left: parseFloat(m.style.left), width: parseFloat(m.style.width)};",
        5000);
    ASSERT_TRUE(waited(hatched)) << browser.messages();
    EXPECT_NEAR(hatched["left"].get<double>(), 30, 2) << hatched;
    EXPECT_NEAR(hatched["width"].get<double>(), 40, 2) << hatched;

    click_on("#clip-cameras input[value=\"a\"]");
    const nlohmann::json two = clip_items(2);
    ASSERT_TRUE(waited(two)) << browser.messages();
    EXPECT_EQ(two[0]["camera"], "a");
    EXPECT_NE(two[0]["text"].get<std::string>().find("no footage of a in that range"), std::string::npos) << two;
    EXPECT_EQ(two[0]["url"], "") << two;
    EXPECT_EQ(two[1]["text"], text);
    browser.screenshot("clip_gaps.png");

    // Esc drops the selection.
    browser.press("Escape");
    const nlohmann::json cleared = browser.wait(
        "return document.getElementById('clip-box').hidden && !document.querySelector('.track .selection');", 5000);
    EXPECT_TRUE(waited(cleared)) << browser.messages();
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

}  // namespace
