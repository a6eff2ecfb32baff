// The status server's other answers: /metrics read by the Prometheus client library's own
// parser, /api/cameras, and files served only from the cameras' folders, with ranges.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "status_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StatusServerTest : public StatusFixture {};

// name value, one a line, for every sample of the text as prometheus_client reads it.
std::string parsed_samples(const std::string& metricsFile)
{
    HostProcess python({VDZ_PYTHON, "-c",
                        "import sys\n"
                        "from prometheus_client.parser import text_string_to_metric_families\n"
                        "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                        "    for s in family.samples:\n"
                        "        print(family.type, s.name, s.labels.get('camera', '-'), s.value)\n",
                        metricsFile});
    EXPECT_EQ(python.wait(30s), 0) << python.stderrText();
    return python.stdoutText();
}

TEST_F(StatusServerTest, MetricsAreValidPrometheusTextWithEveryCamerasCounters)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const int port = start_recorder(camera, 1, {"--id", "down", "--input", "rtsp://127.0.0.1:1/none"});
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 2, 30s)) << context(*recorder);
    ASSERT_GE(recorder->waitForLine(recorder_line("down", "end", "after ", "; restart in 1 s"), 10s), 0);

    httplib::Client client("127.0.0.1", port);
    const size_t before = reported_files(recorder->lines()).size();
    const auto metrics = client.Get("/metrics");
    const size_t after = reported_files(recorder->lines()).size();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string file = dir.file("metrics.txt");
    std::ofstream(file) << metrics->body;
    const std::string samples = parsed_samples(file);
    SCOPED_TRACE(metrics->body);
    for (const char* line : {"gauge vdz_cameras - 3.0\n", "gauge vdz_camera_up a 1.0\n", "gauge vdz_camera_up b 1.0\n",
                             "gauge vdz_camera_up down 0.0\n", "counter vdz_camera_files_total down 0.0\n",
                             "gauge vdz_camera_disk_files down 0.0\n"}) {
        EXPECT_NE(samples.find(line), std::string::npos) << line << "in\n" << samples;
    }
    // Why each camera is where it is: one state set, the down camera's reason as a label.
    for (const char* series : {"vdz_camera_state{camera=\"a\",state=\"recording\"} 1\n",
                               "vdz_camera_state{camera=\"a\",state=\"waiting\"} 0\n",
                               "vdz_camera_last_error_info{camera=\"down\",reason=\"refused\"} 1\n",
                               "vdz_camera_last_error_timestamp_seconds{camera=\"down\"} ",
                               "vdz_camera_report_latency_seconds{camera=\"a\"} ", "vdz_disk_free_bytes{path=\"",
                               "vdz_camera_oldest_file_timestamp_seconds{camera=\"a\"} "}) {
        EXPECT_NE(metrics->body.find(series), std::string::npos) << series;
    }
    EXPECT_EQ(metrics->body.find("vdz_camera_last_error_info{camera=\"a\""), std::string::npos);
    // Per camera, the counters agree with the lines printed around the request.
    double files = 0;
    double bytes = 0;
    double lastEnd = 0;
    double failures = 0;
    double restarts = 0;
    std::istringstream in(samples);
    for (std::string type, name, id, value; in >> type >> name >> id >> value;) {
        if (id == "a" && name == "vdz_camera_files_total") {
            files = std::stod(value);
        } else if (id == "a" && name == "vdz_camera_bytes_total") {
            bytes = std::stod(value);
        } else if (id == "a" && name == "vdz_camera_last_file_end_timestamp_seconds") {
            lastEnd = std::stod(value);
        } else if (id == "down" && name == "vdz_camera_failures_total") {
            failures = std::stod(value);
        } else if (id == "down" && name == "vdz_camera_restarts_total") {
            restarts = std::stod(value);
        }
    }
    size_t aBefore = 0;
    uintmax_t aBytes = 0;
    for (const ReportedFile& f : reported_files(recorder->lines())) {
        if (f.id == "a" && aBefore < static_cast<size_t>(files)) {
            ++aBefore;
            aBytes += f.bytes;
        }
    }
    EXPECT_GE(files, 2);
    EXPECT_LE(files, static_cast<double>(after)) << before;
    EXPECT_EQ(bytes, static_cast<double>(aBytes));
    EXPECT_NEAR(lastEnd, static_cast<double>(std::time(nullptr)), 10);
    // The unreachable camera: every start refused, each one but the first a restart.
    EXPECT_GE(failures, 1);
    EXPECT_TRUE(restarts == failures || restarts == failures - 1) << restarts << " restarts, " << failures;

    const auto api = client.Get("/api/cameras?window=600");
    ASSERT_TRUE(api);
    const nlohmann::json cameras = nlohmann::json::parse(api->body).at("cameras");
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(cameras[0]["id"], "a");
    EXPECT_EQ(cameras[0]["state"], "recording");
    EXPECT_GE(cameras[0]["timeline"].size(), 2u);
    EXPECT_EQ(cameras[2]["id"], "down");
    EXPECT_TRUE(cameras[2]["state"] == "waiting" || cameras[2]["state"] == "connecting") << cameras[2];
    EXPECT_EQ(cameras[2]["error"], "refused") << cameras[2];
    EXPECT_NE(cameras[2]["error_detail"].get<std::string>().find("Connection refused"), std::string::npos);
    EXPECT_TRUE(cameras[2]["probing"].get<bool>() || cameras[2]["state"] == "connecting") << cameras[2];
    EXPECT_EQ(cameras[0]["error"], nullptr);
    EXPECT_GE(cameras[0]["disk"]["files"].get<size_t>(), 2u);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// Behind a disk a few times slower than its camera (the slow-disk shim) the library drops
// whole GOPs; vdz-record prints each report and counts its packets for the camera.
TEST_F(StatusServerTest, PacketsDroppedBehindASlowDiskRaiseTheCamerasCounter)
{
    TestCameraOptions options;
    options.bitrateKbps = 200;  // about 25 KB/s
    TestCamera camera(options);
    const int port = start_recorder(camera, 2, {"--stop-timeout", "120"},
                                    {std::string("LD_PRELOAD=") + VDZ_SLOW_DISK_LIBRARY,
                                     "VDZ_SLOW_WRITE_BYTES_PER_S=8192",
                                     std::string("ASAN_OPTIONS=verify_asan_link_order=0:") +
                                         (std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "")});
    ASSERT_GT(port, 0) << context(*recorder);
    // The queue holds 30 s before it drops: the first episode ends some 40 s in.
    ASSERT_GE(recorder->waitForLine(recorder_line("a", "dropped", "", "s of video: writing fell behind"), 180s), 0)
        << context(*recorder);
    const auto printed_drops = [this] {
        uint64_t packets = 0;
        for (const OutputLine& line : recorder->lines()) {
            RecorderLine parsed;
            if (parse_recorder_line(line.text, parsed) && parsed.id == "a" && parsed.word == "dropped") {
                packets += std::stoull(parsed.rest);
            }
        }
        return packets;
    };

    httplib::Client client("127.0.0.1", port);
    const uint64_t before = printed_drops();
    const auto metrics = client.Get("/metrics");
    const auto api = client.Get("/api/cameras");
    const uint64_t after = printed_drops();
    ASSERT_TRUE(metrics);
    ASSERT_TRUE(api);
    const std::string file = dir.file("metrics.txt");
    std::ofstream(file) << metrics->body;
    const std::string samples = parsed_samples(file);
    double dropped = -1;
    double refused = -1;
    std::istringstream in(samples);
    for (std::string type, name, id, value; in >> type >> name >> id >> value;) {
        if (id == "a" && type == "counter" && name == "vdz_camera_packets_dropped_total") {
            dropped = std::stod(value);
        } else if (id == "a" && type == "counter" && name == "vdz_camera_packets_refused_total") {
            refused = std::stod(value);
        }
    }
    EXPECT_GT(before, 0u);
    EXPECT_GE(dropped, static_cast<double>(before)) << samples;
    EXPECT_LE(dropped, static_cast<double>(after)) << samples;
    EXPECT_EQ(refused, 0) << samples;  // the camera's timestamps are sound
    const nlohmann::json a = nlohmann::json::parse(api->body).at("cameras").at(0);
    EXPECT_GE(a.at("packets_dropped").get<uint64_t>(), static_cast<uint64_t>(dropped));
    EXPECT_LE(a.at("packets_dropped").get<uint64_t>(), after);
    EXPECT_EQ(a.at("packets_refused").get<uint64_t>(), 0u);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(150s), 0) << context(*recorder);
}

// /api/history and /api/files: a range at a resolution, the files from an instant, and the
// queries they refuse.
TEST_F(StatusServerTest, HistoryAndFilesAnswerForARangeAndRefuseWhatIsNoRange)
{
    TestCamera camera;
    const int port = start_recorder(camera, 2);  // no two names in one second
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a"}, 4, 30s)) << context(*recorder);
    httplib::Client client("127.0.0.1", port);
    const double now = static_cast<double>(std::time(nullptr));
    const std::string range = "&from=" + std::to_string(now - 3600) + "&to=" + std::to_string(now + 60);
    const struct {
        std::string query;
        int status;
    } cases[] = {
        {"/api/history?camera=a" + range + "&width=800", 200},
        {"/api/history?camera=a" + range, 200},
        {"/api/history?camera=nobody" + range, 404},
        {"/api/history" + std::string("?") + range.substr(1), 400},
        {"/api/history?camera=a&from=10&to=5", 400},
        {"/api/history?camera=a&from=0&to=1e12", 400},
        {"/api/history?camera=a&from=nan&to=5", 400},
        {"/api/history?camera=a" + range + "&width=0", 400},
        {"/api/history?camera=a" + range + "&width=100000", 400},
        {"/api/files?camera=a&from=" + std::to_string(now - 3600), 200},
        {"/api/files?camera=a", 400},
        {"/api/files?camera=a&from=1&count=500", 400},
    };
    for (const auto& c : cases) {
        const auto got = client.Get(c.query.c_str());
        ASSERT_TRUE(got) << c.query;
        EXPECT_EQ(got->status, c.status) << c.query << "\n" << got->body;
    }
    // The file being written is looked for once a second: just after a cut the next one may not
    // have been seen yet.
    nlohmann::json view;
    for (int i = 0; i < 30 && (i == 0 || view["current"].is_null()); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(200ms);
        }
        const auto history = client.Get(("/api/history?camera=a" + range + "&width=800").c_str());
        ASSERT_TRUE(history);
        view = nlohmann::json::parse(history->body);
    }
    ASSERT_FALSE(view["spans"].empty()) << view;
    EXPECT_LE(view["spans"].size(), 800u);
    EXPECT_FALSE(view["current"].is_null()) << view;  // the file being written
    EXPECT_NEAR(view["resolution"].get<double>(), 3660.0 / 800, 0.01);

    const std::vector<std::string> reported = files_of(recorder->lines(), "a");
    const std::string second = fs::path(reported[1]).filename().string();
    const double begun = std::stod(second.substr(2, second.size() - 6));
    // Past the end of the file before, which may hold frames from before this name's second.
    const auto files = client.Get(("/api/files?camera=a&count=3&from=" + std::to_string(begun + 1.5)).c_str());
    const nlohmann::json list = nlohmann::json::parse(files->body).at("files");
    ASSERT_EQ(list.size(), 3u) << list;
    EXPECT_EQ(list[0]["name"], second);
    EXPECT_EQ(list[1]["name"], fs::path(reported[2]).filename().string());
    const auto served = client.Get(list[0]["url"].get<std::string>().c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body.size(), fs::file_size(reported[1]));
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// Gone for long enough that its back-off has grown, the camera comes back: it is asked every
// second whether it answers, and started again at once instead of at the end of its wait.
TEST_F(StatusServerTest, ACameraThatComesBackIsRestartedAsSoonAsItAnswers)
{
    TestCamera camera;
    const int port = start_recorder(camera, 1);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a"}, 1, 30s)) << context(*recorder);
    camera.kill();
    const int longWait = recorder->waitForLine(recorder_line("a", "end", "after ", "; restart in 8 s"), 40s);
    ASSERT_GE(longWait, 0) << context(*recorder);
    // The reason and the line that gave it (the camera reader's: "cannot connect to the camera:
    // Connection refused"; libavformat's: "tcp: Connection to ... failed: Connection refused").
    const std::string ended = recorder->lines()[static_cast<size_t>(longWait)].text;  // lines() is a copy
    EXPECT_NE(ended.find(": refused ("), std::string::npos) << ended;
    EXPECT_NE(ended.find("Connection refused"), std::string::npos) << ended;
    httplib::Client client("127.0.0.1", port);
    const nlohmann::json a = nlohmann::json::parse(client.Get("/api/cameras")->body).at("cameras").at(0);
    EXPECT_EQ(a["state"], "waiting") << a;
    EXPECT_TRUE(a["probing"].get<bool>()) << a;
    EXPECT_GT(a["next_retry"].get<double>(), static_cast<double>(std::time(nullptr)) + 5) << a;
    camera.restart();
    const auto back = std::chrono::steady_clock::now();
    const int answered = recorder->waitForLine(recorder_line("a", "answers"), 5s, static_cast<size_t>(longWait));
    ASSERT_GE(answered, 0) << context(*recorder);
    EXPECT_LT(recorder->lines()[static_cast<size_t>(answered)].at - back, 3s);
    EXPECT_GE(recorder->waitForLine(recorder_line("a", "restart"), 2s, static_cast<size_t>(answered)), 0);
    EXPECT_GE(recorder->waitForLine(recorder_line("a", "file"), 20s, static_cast<size_t>(answered)), 0)
        << context(*recorder);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// A camera removed from the config by a reload stays on the page, with its files on disk,
// which go on being served.
TEST_F(StatusServerTest, ARemovedCamerasFilesStayListedAndServedWhileOnDisk)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const auto entry = [&](const char* id, int path) {
        return "  - id: " + std::string(id) + "\n    input: " + camera.url(path) + "\n    prefix: " +
               dir.file(std::string("rec/") + id) + "\n    segment: 1\n";
    };
    write("cams.yaml", "cameras:\n" + entry("kept", 0) + entry("gone", 1));
    const int port = start_recorder_with({"--http", "127.0.0.1:0", "--config", dir.file("cams.yaml")});
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"kept", "gone"}, 2, 30s)) << context(*recorder);
    write("cams.yaml", "cameras:\n" + entry("kept", 0));
    recorder->signal(SIGHUP);
    ASSERT_GE(recorder->waitForLine(recorder_line("gone", "end", "after ", "; removed from the config"), 10s), 0)
        << context(*recorder);
    const size_t files = files_of(recorder->lines(), "gone").size();

    httplib::Client client("127.0.0.1", port);
    const nlohmann::json api = nlohmann::json::parse(client.Get("/api/cameras")->body);
    ASSERT_EQ(api["cameras"].size(), 1u) << api;
    ASSERT_EQ(api["removed"].size(), 1u) << api;
    const nlohmann::json gone = api["removed"][0];
    EXPECT_EQ(gone["id"], "gone");
    EXPECT_EQ(gone["state"], "removed");
    EXPECT_EQ(gone["disk"]["files"].get<size_t>(), files) << gone;
    const double now = static_cast<double>(std::time(nullptr));
    const auto list = client.Get(("/api/files?camera=gone&count=50&from=" + std::to_string(now - 600)).c_str());
    const nlohmann::json played = nlohmann::json::parse(list->body).at("files");
    ASSERT_EQ(played.size(), files) << played;
    const auto served = client.Get(played[0]["url"].get<std::string>().c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_NE(client.Get("/metrics")->body.find("vdz_camera_disk_files{camera=\"gone\"} " + std::to_string(files)),
              std::string::npos);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

TEST_F(StatusServerTest, ServesOnlyTheCamerasOwnFilesWithRanges)
{
    TestCamera camera;
    fs::create_directories(dir.file("rec"));
    std::ofstream(dir.file("rec/notes.mp4")) << "not a recording";
    std::ofstream(dir.file("secret.txt")) << "secret";
    ASSERT_EQ(::symlink(dir.file("secret.txt").c_str(), dir.file("rec/a_999.mp4").c_str()), 0);
    // A FIFO would block whoever opens it for reading; a hard link is the file it links.
    ASSERT_EQ(::mkfifo(dir.file("rec/a_998.mp4").c_str(), 0600), 0);
    ASSERT_EQ(::link(dir.file("secret.txt").c_str(), dir.file("rec/a_997.mp4").c_str()), 0);
    const int port = start_recorder(camera, 1,
                                    {"--id", "gate#1%", "--input", camera.url(), "--prefix", dir.file("rec/gate"), "--segment", "1"});
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "gate#1%"}, 1, 30s)) << context(*recorder);
    const std::string path = files_of(recorder->lines(), "a").front();
    const std::string name = fs::path(path).filename().string();
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    httplib::Client client("127.0.0.1", port);
    client.set_url_encode(false);  // the paths go as written, escapes and all, as from a browser
    const auto whole = client.Get(("/files/a/" + name).c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
    EXPECT_TRUE(whole->body == content) << whole->body.size() << " bytes served of " << content.size();
    const auto part = client.Get(("/files/a/" + name).c_str(), {{"Range", "bytes=100-1099"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == content.substr(100, 1000)) << part->body.size() << " bytes";
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-1099/" + std::to_string(content.size()));

    // The page's links work for any id.
    const auto api = client.Get("/api/cameras?window=600");
    ASSERT_TRUE(api);
    const nlohmann::json gate = nlohmann::json::parse(api->body).at("cameras").at(1);
    ASSERT_EQ(gate["id"], "gate#1%");
    const std::string url = gate["timeline"].at(0)["url"].get<std::string>();
    EXPECT_EQ(url.rfind("/files/gate%231%25/gate_", 0), 0u) << url;
    const auto linked = client.Get(url.c_str());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 200) << url;
    EXPECT_EQ(linked->body.size(), fs::file_size(dir.file("rec/" + gate["timeline"].at(0)["name"].get<std::string>())));

    for (const std::string& bad : std::vector<std::string>{"/files/a/notes.mp4", "/files/a/a_999.mp4", "/files/a/a_998.mp4", "/files/a/a_997.mp4", "/files/b/" + name,
                                   "/files/a/..%2F" + name, "/files/a/..%2F..%2Fsecret.txt", "/files/a/../secret.txt",
                                   "/files/a/%2E%2E", "/files/a/a_1.mp4", "/files/a/" + name + "%00.txt"}) {
        const auto got = client.Get(bad.c_str());
        ASSERT_TRUE(got) << bad;
        EXPECT_EQ(got->status, 404) << bad;
        EXPECT_EQ(got->body.find("secret"), std::string::npos) << bad;
    }
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// A camera that asks for its password, one with a token in its query string, a password
// with every character a URL gives a meaning: none of it in the lines printed, FFmpeg's
// messages at the debug level, the API, the page or /metrics.
TEST_F(StatusServerTest, NoCredentialReachesAnyOutput)
{
    const std::string password = "s3/cr?t#x@y:z";
    TestCameraOptions options;
    options.user = "operator";
    options.password = password;
    options.refuseTcpStatus = 461;  // read by libavformat's reader, which says a lot at the debug level
    TestCamera camera(options);
    const std::string input = camera.urlWithCredentials("operator", password);
    std::ofstream(dir.file("door.input")) << input << "\n";
    ::chmod(dir.file("door.input").c_str(), 0600);
    const std::string token = "tok3n-5ecret";
    recorder = record({"--http", "127.0.0.1:0", "--log-level", "debug", "--id", "door", "--input-file",
                       dir.file("door.input"), "--prefix", dir.file("rec/door"), "--segment", "1", "--id", "gate",
                       "--input", "rtsp://127.0.0.1:1/cam?channel=1&Token=" + token + "&pwd=" + token,
                       "--prefix", dir.file("rec/gate")});
    const int at = recorder->waitForLine(recorder_line("-", "http", "status page at http://127.0.0.1:"), 10s);
    ASSERT_GE(at, 0) << context(*recorder);
    RecorderLine line;
    parse_recorder_line(recorder->lines()[static_cast<size_t>(at)].text, line);
    const int port = std::stoi(line.rest.substr(line.rest.rfind(':') + 1));
    ASSERT_TRUE(wait_for_files(*recorder, {"door"}, 2, 30s)) << context(*recorder);
    ASSERT_GE(recorder->waitForLine(recorder_line("gate", "end", "after "), 10s), 0) << context(*recorder);
    // The token on the command line is seen in ps, and said so.
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "warning", "the password in --input of camera 'gate' shows "
                                                                  "to every user of this machine (ps)"),
                                    0ms),
              0);

    httplib::Client client("127.0.0.1", port);
    std::string served;
    for (const char* path : {"/", "/api/cameras?window=600", "/metrics"}) {
        const auto got = client.Get(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->status, 200) << path;
        served += got->body;
    }
    const nlohmann::json cameras = nlohmann::json::parse(client.Get("/api/cameras")->body).at("cameras");
    EXPECT_EQ(cameras.at(0).at("input"), "rtsp://operator:***@127.0.0.1:" + std::to_string(camera.port()) + "/cam0");
    EXPECT_EQ(cameras.at(1).at("input"), "rtsp://127.0.0.1:1/cam?channel=1&Token=***&pwd=***");
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);

    const std::string encoded = input.substr(input.find(':', 7) + 1, input.rfind('@') - input.find(':', 7) - 1);
    const std::string printed = recorder->stdoutText() + recorder->stderrText();
    // FFmpeg spoke at the debug level of the camera's session, where an address would show.
    ASSERT_NE(recorder->stderrText().find("door [rtsp @ "), std::string::npos) << context(*recorder);
    ASSERT_NE(recorder->stderrText().find("SDP:"), std::string::npos) << context(*recorder);
    for (const std::string& secret : {password, encoded, token, std::string("s3/cr"), std::string("s3%2Fcr")}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " printed";
        EXPECT_EQ(served.find(secret), std::string::npos) << secret << " served";
    }
}

}  // namespace
