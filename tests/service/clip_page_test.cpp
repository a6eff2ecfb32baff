// The status page's clips in a real browser (headless Chromium): a drag along a camera's
// timeline selects a range, shift-drag adds another camera's; the page shows the range's
// length and each clip's size and gaps, its download link gives the clip, and the clip plays
// and seeks in the page.
#include <signal.h>

#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "status_fixture.h"
#include "web_driver.h"

namespace {

using namespace std::chrono_literals;

class ClipPage : public StatusFixture {};

// Drags on camera's track from `from` to `to` seconds before the page's now.
void drag(WebDriver& browser, const std::string& camera, double from, double to, bool shift)
{
    browser.execute(
        "const [camera, from, to, shift] = arguments;"
        "const track = document.querySelector('.camera[data-camera=\"' + camera + '\"] .track');"
        "const box = track.getBoundingClientRect();"
        "const x = ago => box.left + box.width * (1 - ago / lastData.window);"
        "const y = box.top + box.height / 2;"
        "const at = (type, ago) => new MouseEvent(type, {bubbles: true, clientX: x(ago), clientY: y, button: 0,"
        "  shiftKey: shift});"
        "track.dispatchEvent(at('mousedown', from));"
        "document.dispatchEvent(at('mousemove', (from + to) / 2));"
        "document.dispatchEvent(at('mousemove', to));"
        "document.dispatchEvent(at('mouseup', to));",
        {camera, from, to, shift});
}

TEST_F(ClipPage, SelectsARangeShowsItsClipsAndPlaysOne)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 2);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 4, 40s)) << context(*recorder);

    WebDriver browser(VDZ_CHROMEDRIVER, VDZ_CHROMIUM);
    browser.navigate("http://127.0.0.1:" + std::to_string(port) + "/?window=60");
    for (int i = 0; i < 50 && browser.execute("return document.querySelectorAll('.bar').length;") < 4; ++i) {
        std::this_thread::sleep_for(200ms);
    }
    drag(browser, "a", 7, 2, false);
    drag(browser, "b", 7, 2, true);
    nlohmann::json items;
    for (int i = 0; i < 50; ++i) {
        items = browser.execute(
            "return Array.from(document.querySelectorAll('#clip-list li')).map(li => ({camera: li.dataset.camera,"
            " text: li.textContent, href: li.querySelector('a.download') ? li.querySelector('a.download').href : '',"
            " name: li.querySelector('a.download') ? li.querySelector('a.download').download : ''}));");
        if (items.size() == 2 && !items[1]["href"].get<std::string>().empty()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(items.size(), 2u) << items.dump(1);
    const std::string title = browser.execute("return document.getElementById('clip-title').textContent;");
    EXPECT_NE(title.find("(5.0 s)"), std::string::npos) << title;
    for (size_t i = 0; i < 2; ++i) {
        const std::string id = i == 0 ? "a" : "b";
        EXPECT_EQ(items[i]["camera"], id);
        EXPECT_NE(items[i]["text"].get<std::string>().find("Download"), std::string::npos) << items[i];
        EXPECT_EQ(items[i]["name"].get<std::string>().rfind(id + "_", 0), 0u) << items[i];
        // The link's download: the whole clip, named for its camera and range.
        const nlohmann::json got = browser.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(async r => done({status: r.status, type: r.headers.get('content-type'),"
            " disposition: r.headers.get('content-disposition'), bytes: (await r.arrayBuffer()).byteLength}))"
            ".catch(e => done({error: String(e)}));",
            nlohmann::json::array({items[i]["href"]}));
        EXPECT_EQ(got["status"], 200) << got;
        EXPECT_EQ(got["type"], "video/mp4") << got;
        EXPECT_NE(got["disposition"].get<std::string>().find(items[i]["name"].get<std::string>()), std::string::npos)
            << got;
        EXPECT_GT(got["bytes"].get<int>(), 10000) << got;
    }

    // Play camera a's clip, then seek into its middle.
    browser.click(browser.find("#clip-list li[data-camera=\"a\"] a.play"));
    nlohmann::json video;
    for (int i = 0; i < 100; ++i) {
        video = browser.execute("const v = document.getElementById('player'); return {state: v.readyState,"
                                " duration: v.duration, error: v.error ? v.error.code : 0, src: v.currentSrc};");
        if (video["state"].get<int>() >= 2) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(video["state"].get<int>(), 2) << video.dump();
    EXPECT_EQ(video["error"], 0) << video.dump();
    EXPECT_NE(video["src"].get<std::string>().find("/api/clip?camera=a"), std::string::npos) << video.dump();
    EXPECT_NEAR(video["duration"].get<double>(), 5.0, 0.1) << video.dump();
    const nlohmann::json seek = browser.execute_async(
        "const done = arguments[arguments.length - 1]; const v = document.getElementById('player');"
        "v.pause(); v.addEventListener('seeked', () => done({time: v.currentTime, error: v.error ? v.error.code : 0}),"
        " {once: true}); v.currentTime = 2.5;",
        nlohmann::json::array());
    EXPECT_NEAR(seek["time"].get<double>(), 2.5, 0.05) << seek;
    EXPECT_EQ(seek["error"], 0) << seek;
    std::ofstream(std::string(VDZ_ARTIFACT_DIR) + "/clip_page.png", std::ios::binary) << browser.screenshot();
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

}  // namespace
