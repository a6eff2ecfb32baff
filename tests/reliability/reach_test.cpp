// What a host's addresses and prefixes can reach. An input is an RTSP camera, and a redirect
// leads only to another, a few times at most; a prefix is a local path, however much it looks
// like a URL. For each case the host sees one "end", files only where the prefix says, no
// connection to a listener the address or prefix names, nothing on stdout but the library's
// own lines, and a "file" report that is the path of the file on disk.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"
#include "recorder/SaveMP4.h"
#include "recording_checks.h"
#include "redirecting_listener.h"
#include "silent_listener.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kEarlier[] = "earlier recording";

// Everything a case may point at; listeners are cheap, the camera only when a case needs it.
struct Peers {
    explicit Peers(bool withCamera) : redirectToSilent("http://127.0.0.1:" + std::to_string(silent.port()) + "/x")
    {
        if (withCamera) {
            camera = std::make_unique<TestCamera>();
            redirectToCamera = std::make_unique<RedirectingListener>(camera->url());
        }
    }
    std::string silentAt(const std::string& scheme) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(silent.port());
    }

    SilentListener silent;             // named by tcp://, http://, tls:// addresses and prefixes
    RedirectingListener loop;          // redirects to itself
    RedirectingListener redirectToSilent;
    std::unique_ptr<TestCamera> camera;
    std::unique_ptr<RedirectingListener> redirectToCamera;
    TempDir elsewhere;                 // a folder no prefix should reach
};

std::string camera_url(const Peers& p) { return p.camera->url(); }

struct ReachCase {
    const char* name;
    std::string (*address)(const Peers&);
    // Relative to the working directory, which is the case's own folder.
    std::string (*prefix)(const Peers&);
    bool records;            // files are expected (the recording is stopped after the first)
    const char* printed;     // a line the library must print, or null
    std::vector<std::string> (*folders)(const Peers&);  // made before the recording starts
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

std::string rec(const Peers&) { return "rec"; }
std::vector<std::string> no_folders(const Peers&) { return {}; }

const char kNotRtsp[] = "Input address is not an RTSP address";

const ReachCase kCases[] = {
    // Addresses.
    {"LocalVideoAsFileUrl", [](const Peers&) { return "file:" + fixture("gop26.mkv"); }, rec, false, kNotRtsp,
     no_folders},
    {"LocalVideoAsPath", [](const Peers&) { return fixture("gop26.mkv"); }, rec, false, kNotRtsp, no_folders},
    {"FileUrl", [](const Peers&) { return std::string("file:/etc/passwd"); }, rec, false, kNotRtsp, no_folders},
    {"Concat", [](const Peers&) { return std::string("concat:/etc/passwd|/etc/hostname"); }, rec, false, kNotRtsp,
     no_folders},
    {"Subfile", [](const Peers&) { return std::string("subfile:,,start,0,end,0,,:/etc/passwd"); }, rec, false,
     kNotRtsp, no_folders},
    {"Http", [](const Peers& p) { return p.silentAt("http") + "/cam0"; }, rec, false, kNotRtsp, no_folders},
    {"Tcp", [](const Peers& p) { return p.silentAt("tcp"); }, rec, false, kNotRtsp, no_folders},
    {"TlsIsNotRtsps", [](const Peers& p) { return p.silentAt("tls"); }, rec, false, kNotRtsp, no_folders},
    {"RtspsIsAnRtspAddress", [](const Peers&) { return "rtsps://127.0.0.1:" + std::to_string(closed_port()) + "/c"; },
     rec, false, "Could not open input file.", no_folders},
    {"RtspAddressTooLongToKeep", [](const Peers& p) { return p.loop.url() + "?" + std::string(5000, 'x'); }, rec,
     false, "Input address too long", no_folders},
    {"SchemeInCapitals",
     [](const Peers& p) { return "RTSP" + p.camera->url().substr(4); }, rec, true, nullptr, no_folders},
    {"RedirectLoop", [](const Peers& p) { return p.loop.url(); }, rec, false, "Input redirected more than 5 times",
     no_folders},
    // FFmpeg 5.1 and later refuse it themselves, before the watch can see it; 4.3 would follow.
    {"RedirectToHttp", [](const Peers& p) { return p.redirectToSilent.url(); }, rec, false,
     "Could not open input file.", no_folders},
    {"RedirectToCamera", [](const Peers& p) { return p.redirectToCamera->url(); }, rec, true, nullptr, no_folders},
    // Prefixes.
    {"PipePrefix", camera_url, [](const Peers&) { return std::string("pipe:x"); }, true, nullptr, no_folders},
    {"TcpPrefix", camera_url, [](const Peers& p) { return p.silentAt("tcp") + "/x"; }, true, nullptr,
     [](const Peers& p) { return std::vector<std::string>{"tcp:/127.0.0.1:" + std::to_string(p.silent.port())}; }},
    {"TcpPrefixWithoutItsFolders", camera_url, [](const Peers& p) { return p.silentAt("tcp") + "/x"; }, false,
     "Could not create output file '", no_folders},
    {"FilePrefix", camera_url, [](const Peers&) { return std::string("file:sub/x"); }, true, nullptr,
     [](const Peers&) { return std::vector<std::string>{"file:sub"}; }},
    {"FilePrefixToAnotherFolder", camera_url, [](const Peers& p) { return "file:" + p.elsewhere.file("x"); }, false,
     "Could not create output file '", no_folders},
    {"UnusualBytes", camera_url, [](const Peers&) { return std::string("we%20ird%d\n\xff\xfe"); }, true, nullptr,
     no_folders},
};

// Lines the library may print; a case's stdout holds nothing else.
bool is_library_line(const std::string& line)
{
    static const char* const kLines[] = {
        kNotRtsp,
        "Could not open input file.",
        "Input address too long",
        "Input redirected more than 5 times",
        "Input redirected to an address that is not an RTSP address",
        "Could not create output context",
        "Failed to retrieve input stream information",
    };
    static const char* const kStarts[] = {"Could not create output file '", "Recording stopped with ", "Camera reader: ",
                                          "Camera read through libavformat: "};
    for (const char* known : kLines) {
        if (line == known) {
            return true;
        }
    }
    for (const char* start : kStarts) {
        if (line.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Lines of the library's stdout; a path it prints may hold a newline of its own, so a line
// is joined with the next until it is one the library prints.
std::vector<std::string> unknown_lines(const std::string& printed)
{
    std::vector<std::string> unknown;
    std::istringstream in(printed);
    std::string line;
    std::string pending;
    while (std::getline(in, line)) {
        pending = pending.empty() ? line : pending + "\n" + line;
        if (is_library_line(pending) &&
            (pending.rfind("Could not create output file '", 0) != 0 || pending.back() == '\'')) {
            pending.clear();
        }
    }
    if (!pending.empty()) {
        unknown.push_back(pending);
    }
    return unknown;
}

// Files a previous run could have left for this second and the next: never to be touched.
std::vector<std::string> leave_earlier_files(const std::string& prefix)
{
    std::vector<std::string> made;
    const long long now = static_cast<long long>(std::time(nullptr));
    for (long long t : {now, now + 1}) {
        const std::string path = prefix + "_" + std::to_string(t) + ".mp4";
        std::ofstream(path) << kEarlier;
        if (fs::exists(path)) {
            made.push_back(fs::path(path).lexically_normal().string());
        }
    }
    return made;
}

std::set<std::string> normal(const std::vector<std::string>& paths)
{
    std::set<std::string> out;
    for (const std::string& p : paths) {
        out.insert(fs::path(p).lexically_normal().string());
    }
    return out;
}

class Reach : public testing::TestWithParam<ReachCase> {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }
};

TEST_P(Reach, OneEndFilesOnlyUnderThePrefixNoConnectionNothingElsePrinted)
{
    const ReachCase& c = GetParam();
    const bool needsCamera = c.records || c.address == camera_url;
    Peers peers(needsCamera);
    TempDir dir;
    const WorkingDirectory inside(dir.path());
    for (const std::string& folder : c.folders(peers)) {
        fs::create_directories(folder);
    }
    const std::string id = std::string("reach-") + c.name;
    const std::string address = c.address(peers);
    const std::string prefix = c.prefix(peers);
    const std::vector<std::string> earlier = c.records ? leave_earlier_files(prefix) : std::vector<std::string>{};

    testing::internal::CaptureStdout();
    library().new_save_mp4(id.c_str(), address.c_str(), prefix.c_str(), 1);
    if (c.records && reports().waitFor(id, "file", 1, 30s)) {
        library().stop_save_mp4(id.c_str());
    }
    const bool ended = reports().waitFor(id, "end", 1, 30s);
    if (!ended) {
        library().stop_save_mp4(id.c_str());
        reports().waitFor(id, "end", 1, 30s);
    }
    std::this_thread::sleep_for(200ms);  // anything after the end would show up now
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << printed;

    EXPECT_EQ(end_problems(reports(), id), "");
    EXPECT_EQ(unknown_lines(printed), std::vector<std::string>{}) << printed;
    if (c.printed) {
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    if (c.printed && std::string(c.printed) != kNotRtsp) {
        EXPECT_EQ(printed.find(kNotRtsp), std::string::npos) << printed;
    }

    const std::vector<std::string> files = reports().files(id);
    EXPECT_EQ(files.empty(), !c.records);
    const RecordingCheck check = check_recording(files, false);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    for (const std::string& f : files) {
        EXPECT_EQ(f.rfind(prefix + "_", 0), 0u) << f;
        EXPECT_TRUE(fs::is_regular_file(f)) << "reported, but no such file: " << f;
    }
    // Every file in the case's folder was reported or left by the "earlier run", untouched.
    std::set<std::string> expected = normal(files);
    expected.insert(earlier.begin(), earlier.end());
    EXPECT_EQ(normal(dir.filesBelow()), expected);
    for (const std::string& e : earlier) {
        std::ifstream in(e);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kEarlier) << e;
    }
    EXPECT_EQ(peers.elsewhere.filesBelow(), std::vector<std::string>{});

    // The listeners named by an address or prefix were never reached. A refused redirect's
    // target gets at most the connection FFmpeg opens before the new address can be seen,
    // and not a byte on it.
    EXPECT_EQ(peers.silent.bytesReceived(), 0u);
    EXPECT_LE(peers.silent.accepted(), std::string(c.name) == "RedirectToHttp" ? 1 : 0);
    if (std::string(c.name) == "RedirectLoop") {
        EXPECT_LE(peers.loop.requests(), 1 + 5) << "the first request, then one per redirect followed";
        EXPECT_LE(peers.loop.connections(), 1 + 5 + 1);
        EXPECT_GE(peers.loop.requests(), 2) << "redirects to RTSP addresses are followed";
    } else {
        EXPECT_EQ(peers.loop.connections(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AddressesAndPrefixes, Reach, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

ReportLog directLog;
void direct_report(std::string id, std::string status, std::string detail)
{
    directLog.add(id.c_str(), status.c_str(), detail.c_str());
}

// The protocol whitelist still lets RTSP carry RTP over UDP, the transport a recorder falls
// back on when a camera refuses TCP.
TEST(CameraTransport, RtpOverUdpIsWithinTheProtocolsACameraMayUse)
{
    TestCamera camera;
    TempDir dir;
    SaveMP4 recorder("udp", camera.url(), dir.file("udp"), 1,
                     {{"rtsp_transport", "udp"}, {"allowed_media_types", "video"}},
                     {{"movflags", "faststart"}}, direct_report);
    std::thread reader([&recorder] { recorder.Start(); });
    const bool filed = directLog.waitFor("udp", "file", 1, 30s);
    recorder.Stop();
    reader.join();
    ASSERT_TRUE(filed) << "no file over UDP";
    const std::vector<std::string> files = directLog.files("udp");
    const RecordingCheck check = check_recording(files, false);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    EXPECT_GT(check.frames, 25);
}

}  // namespace
