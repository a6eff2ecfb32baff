// /api/clip of vdz-record: a camera's clip over any range as a download whose size comes
// before its bytes, every range of it the same slice of the whole, several cameras as one
// link each, clear refusals of bad requests; and retention keeping a clip's files while it is
// served.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "retention/files_in_use.h"
#include "retention/retention_keeper.h"
#include "status_fixture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ClipServerTest : public StatusFixture {};

// Formats Unix seconds as UTC text with milliseconds: 1700000000.25 gives
// 2023-11-14T22:13:20.250Z. The closing Z also keeps a plus sign, which a query string would need
// escaped, out of the URL.
std::string rfc3339(double seconds)
{
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char fraction[16];
    // The cast truncates, so a fraction just under one second stays .999 and never becomes a
    // four-digit 1000.
    std::snprintf(fraction, sizeof fraction, ".%03dZ", int((seconds - std::floor(seconds)) * 1000));
    return std::string(text) + fraction;
}

TEST_F(ClipServerTest, ServesClipsWithTheirSizeFirstAndEveryRangeOfThem)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 2);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 3, 40s)) << context(*recorder);
    // A whole second, so start always falls on a half second and end on a whole one; casting end
    // to an integer below loses nothing.
    const double now = static_cast<double>(std::time(nullptr));
    const double start = now - 4.5, end = now - 1;
    httplib::Client client("127.0.0.1", port);

    // The two ends are written differently on purpose of coverage: start as a date text, end as
    // plain Unix seconds.
    const std::string query = "/api/clip?camera=a&start=" + rfc3339(start) + "&end=" + std::to_string(int64_t(end));
    const auto whole = client.Get(query.c_str());
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(whole->body.size()));
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    const std::string disposition = whole->get_header_value("Content-Disposition");
    // Searching backwards from position 0 can match only there, which makes this a test of the
    // prefix.
    EXPECT_EQ(disposition.rfind("attachment; filename=\"a_", 0), 0u) << disposition;
    EXPECT_NE(disposition.find("Z-"), std::string::npos) << disposition;
    EXPECT_EQ(whole->get_header_value("X-Clip-Gaps"), "none");
    EXPECT_NEAR(std::stod(whole->get_header_value("X-Clip-Start")), start, 0.1);
    const std::string body = whole->body;
    // Must stop the test here, since size - 10 below would wrap around for a tiny body.
    ASSERT_GT(body.size(), 1000u);
    // An MP4 file opens with a box whose first four bytes are its length and the next four its
    // type.
    EXPECT_EQ(body.substr(4, 4), "ftyp");

    const size_t size = body.size();
    // Each pair is a first byte and a length. The fourth is capped to end one byte short of the
    // last: a body of 90000 bytes gives 30000 and 59999, so bytes 30000-89998. The last two pairs
    // end exactly on the final byte, also when size is odd.
    for (const auto& range : std::vector<std::pair<size_t, size_t>>{
             {0, 1}, {0, 1000}, {37, 4000}, {size / 3, std::min<size_t>(65536 * 3 + 7, size - size / 3 - 1)}, {size - 10, 10}, {size / 2, size - size / 2}}) {
        // The last position in a Range header is inclusive, hence the minus one: {37, 4000} asks
        // for bytes=37-4036.
        const std::string header =
            "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.first + range.second - 1);
        const auto part = client.Get(query.c_str(), {{"Range", header}});
        ASSERT_TRUE(part) << header << " of " << size;
        EXPECT_EQ(part->status, 206) << header;
        // Each part comes from a new request, so this holds only if the same query yields the same
        // bytes each time. Comparing inside EXPECT_TRUE keeps binary bodies out of the failure
        // message.
        EXPECT_TRUE(part->body == body.substr(range.first, range.second)) << header << ": " << part->body.size();
        EXPECT_EQ(part->get_header_value("Content-Range"),
                  "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.second - 1) +
                      "/" + std::to_string(size));
    }
    // Nine one-byte ranges, 0-0 to 80-80, all inside the body, so the refusal is for their number
    // and not their position.
    std::string many = "bytes=0-0";
    for (int i = 1; i <= 8; ++i) {
        many += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    }
    const auto tooMany = client.Get(query.c_str(), {{"Range", many}});
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->status, 416);

    // Two cameras: a link to each one's clip of the same range.
    const auto both = client.Get(("/api/clip?camera=a&camera=b&start=" + std::to_string(start) + "&end=" +
                                  std::to_string(end)).c_str());
    ASSERT_TRUE(both);
    ASSERT_EQ(both->status, 200) << both->body;
    const nlohmann::json clips = nlohmann::json::parse(both->body).at("clips");
    ASSERT_EQ(clips.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(clips[i]["camera"], i == 0 ? "a" : "b");
        const auto one = client.Get(clips[i]["url"].get<std::string>().c_str());
        ASSERT_TRUE(one);
        EXPECT_EQ(one->status, 200);
        // The size announced in the list has to match what the link then serves.
        EXPECT_EQ(one->body.size(), clips[i]["bytes"].get<size_t>());
    }

    struct Bad {
        std::string query;
        int status;
    };
    const std::string s = std::to_string(int64_t(start)), e = std::to_string(int64_t(end));
    // A well-formed request that finds nothing, an unknown camera or a minute long before this
    // run, gets 404; missing, unreadable, reversed, empty or month-long ranges get 400.
    for (const Bad& bad : std::vector<Bad>{
             {"camera=nobody&start=" + s + "&end=" + e, 404},
             {"start=" + s + "&end=" + e, 400},
             {"camera=a&start=yesterday&end=" + e, 400},
             {"camera=a&start=2026-13-01T00:00:00Z&end=" + e, 400},
             {"camera=a&start=" + e + "&end=" + s, 400},
             {"camera=a&start=" + s + "&end=" + s, 400},
             {"camera=a&start=" + s + "&end=" + std::to_string(int64_t(end) + 30 * 86400), 400},
             {"camera=a&start=1000000000&end=1000000060", 404},
             {"camera=a&start=" + s, 400},
         }) {
        const auto got = client.Get(("/api/clip?" + bad.query).c_str());
        ASSERT_TRUE(got) << bad.query;
        EXPECT_EQ(got->status, bad.status) << bad.query << ": " << got->body;
        // Parsing throws on a body that is not JSON and at() on a missing key, so every refusal
        // must carry an error field.
        EXPECT_NO_THROW(nlohmann::json::parse(got->body).at("error")) << got->body;
    }
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// Retention by size would delete the oldest files; those a clip reads stay until it lets go.
TEST(ClipRetention, FilesInUseAreKeptUntilTheLastReaderLetsGo)
{
    TempDir dir;
    std::vector<std::string> paths;
    // Four files of 1000 bytes, named 10 s apart with the oldest first, against a limit of 1500
    // bytes.
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir.file("cam_" + std::to_string(1700000000 + 10 * i) + ".mp4"));
        std::ofstream(paths.back()) << std::string(1000, 'x');
    }
    // Declared before the keeper, which takes its address, so it is destroyed after it.
    FilesInUse inUse;
    std::vector<std::string> deleted;
    RetentionKeeper keeper(
        FreeSpaceFloor{}, [&deleted](const std::string&, const std::string& path) { deleted.push_back(path); },
        &inUse);
    CameraSettings camera;
    camera.id = "cam";
    camera.prefix = dir.file("cam");
    camera.retention.maxBytes = 1500;
    // The two holds overlap on the oldest file, so releasing one of them must not free it.
    std::shared_ptr<void> first = inUse.hold({paths[0], paths[1]});
    std::shared_ptr<void> second = inUse.hold({paths[0]});
    keeper.set_cameras({camera});
    // With the two oldest held, only paths[2] may go, although the 3000 bytes left still exceed
    // the limit.
    keeper.file_closed("cam", paths[3]);
    EXPECT_TRUE(fs::exists(paths[0]) && fs::exists(paths[1]));
    EXPECT_FALSE(fs::exists(paths[2]));
    first.reset();
    // Retention is prompted again after each release; now paths[1] goes while the second hold
    // keeps paths[0].
    keeper.file_closed("cam", paths[3]);
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_FALSE(fs::exists(paths[1]));
    second.reset();
    // Nothing is held any more, so paths[0] goes too, and the 1000 bytes of paths[3] fit the
    // limit.
    keeper.file_closed("cam", paths[3]);
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[3]));
}

}  // namespace
