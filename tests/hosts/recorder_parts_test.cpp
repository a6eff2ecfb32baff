// The pieces of vdz-record that decide something on their own: restart delays, password
// masking, the config file, the grouping of camera options and which files recovery takes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"
#include "config/camera_config.h"
#include "config/camera_yaml.h"
#include "config/value_parsers.h"
#include "output/url_mask.h"
#include "restart_backoff.h"
#include "retention/recorded_files.h"
#include "retention/retention.h"
#include "retention/startup_recovery.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(RestartBackoff, DoublesFromOneSecondToThirtyAndResetsAfterAMinuteOfRecording)
{
    RestartBackoff backoff;
    const struct {
        std::chrono::seconds ran;
        std::chrono::seconds delay;
    } steps[] = {
        {0s, 1s}, {5s, 2s}, {0s, 4s}, {59s, 8s}, {0s, 16s}, {0s, 30s}, {0s, 30s},
        {60s, 1s},  // a minute of recording: the camera was fine, start over
        {3s, 2s}, {600s, 1s}, {0s, 2s},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(backoff.next(step.ran), step.delay) << "after a run of " << step.ran.count() << " s";
    }
}

TEST(UrlMask, HidesEveryPasswordAndNothingElse)
{
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"rtsp://admin:secret@192.0.2.10/stream1", "rtsp://admin:***@192.0.2.10/stream1"},
        {"rtsp://admin:secret@192.0.2.10:554", "rtsp://admin:***@192.0.2.10:554"},
        {"rtsp://admin:p@ss@cam/x?a=b", "rtsp://admin:***@cam/x?a=b"},  // FFmpeg takes the last @
        {"rtsp://admin:p%40ss@cam", "rtsp://admin:***@cam"},
        {"rtsp://:secret@cam/", "rtsp://:***@cam/"},
        {"rtsp://admin@cam/stream", "rtsp://admin@cam/stream"},  // no password
        {"rtsp://cam:554/stream", "rtsp://cam:554/stream"},
        {"rtsp://cam/a@b:c", "rtsp://cam/a@b:c"},  // @ in the path is not userinfo
        {"a=rtsp://u:one@h/1 b=http://v:two@k/2", "a=rtsp://u:***@h/1 b=http://v:***@k/2"},
        {"'rtsp://u:pw@h' failed", "'rtsp://u:***@h' failed"},
        {"mail me@example.com: now", "mail me@example.com: now"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_passwords(c.text), c.masked) << c.text;
    }
}

TEST(UrlMask, HidesTheBasicAuthorizationFormsOfACredential)
{
    // base64("admin:s3cr#t") and base64 of the undecoded "admin:s3cr%23t"
    const std::vector<std::string> forms = credential_forms("rtsp://admin:s3cr%23t@127.0.0.1/cam0");
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0], "YWRtaW46czNjciUyM3Q=");
    EXPECT_EQ(forms[1], "YWRtaW46czNjciN0");
    EXPECT_EQ(mask_secrets("Authorization: Basic YWRtaW46czNjciN0\r\n", forms), "Authorization: Basic ***\r\n");
    EXPECT_TRUE(credential_forms("rtsp://127.0.0.1/cam0").empty());
    EXPECT_TRUE(credential_forms("rtsp://admin@127.0.0.1/cam0").empty());
}

std::string read_config(const std::string& text, std::vector<CameraSettings>& cameras)
{
    std::istringstream in(text);
    return read_camera_config(in, "cams.conf", cameras);
}

TEST(CameraConfig, ReadsOneCameraALineWithDefaults)
{
    std::vector<CameraSettings> cameras;
    ASSERT_EQ(read_config("# cameras\n"
                          "\n"
                          "id=door input=rtsp://u:p@192.0.2.10/s1 prefix=rec/door segment=30 audio=off\n"
                          "   \t# indented comment\n"
                          "\tid=yard\tinput=rtsp://192.0.2.11/h264#frag   \n",
                          cameras),
              "");
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].id, "door");
    EXPECT_EQ(cameras[0].input, "rtsp://u:p@192.0.2.10/s1");
    EXPECT_EQ(cameras[0].prefix, "rec/door");
    EXPECT_EQ(cameras[0].segmentSeconds, 30);
    EXPECT_FALSE(cameras[0].audio);
    EXPECT_EQ(cameras[1].input, "rtsp://192.0.2.11/h264#frag");  // # inside a value is data
    EXPECT_TRUE(cameras[1].audio);  // the sound is recorded unless a camera says otherwise
    ASSERT_EQ(complete_cameras(cameras), "");
    EXPECT_EQ(cameras[1].prefix, "recordings/yard");
    EXPECT_EQ(cameras[1].segmentSeconds, 60);
}

TEST(CameraConfig, NamesTheLineAndTheFaultOfABadLine)
{
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"id=a", "cams.conf:2: no input= on this line"},
        {"input=rtsp://h/x", "cams.conf:2: no id= on this line"},
        {"id=a input=rtsp://h/x segment", "cams.conf:2: expected key=value, got a field without '='"},
        {"id=a input=rtsp://h/x =5", "cams.conf:2: expected key=value, got a field without '='"},
        {"id=a input=rtsp://h/x seg=5", "cams.conf:2: unknown key 'seg' (keys: id, input, prefix, segment, audio, max-age, max-size, on-file, on-end)"},
        {"id=a id=b input=rtsp://h/x", "cams.conf:2: 'id' is given twice"},
        {"id=a input=rtsp://h/x segment=0", "cams.conf:2: segment must be a whole number of seconds from 1 to 86400, got '0'"},
        {"id=a input=rtsp://h/x segment=1.5", "cams.conf:2: segment must be a whole number of seconds from 1 to 86400, got '1.5'"},
        {"id=a input=rtsp://h/x prefix=rec/", "cams.conf:2: prefix must name files, not a directory: 'rec/'"},
        {"id=a input=", "cams.conf:2: input must not be empty"},
        {"id=a input=rtsp://h/x audio=mute", "cams.conf:2: audio must be on or off, got 'mute'"},
    };
    for (const auto& c : cases) {
        std::vector<CameraSettings> cameras;
        EXPECT_EQ(read_config(std::string("# first line\n") + c.line + "\nid=later input=rtsp://h/y\n", cameras),
                  c.error)
            << c.line;
    }
}

TEST(CameraYaml, CamerasTakeTheDefaultsTheyDoNotOverride)
{
    std::vector<CameraSettings> cameras;
    ASSERT_EQ(read_camera_yaml("defaults:\n"
                               "  segment: 30\n"
                               "  audio: off\n"
                               "  retention: {max_age: 7d, max_size: 500G}\n"
                               "  hooks:\n"
                               "    on_file: /usr/bin/upload --bucket cams\n"
                               "cameras:\n"
                               "  - id: door\n"
                               "    input: rtsp://u:p@192.0.2.10/s1\n"
                               "    prefix: rec/door\n"
                               "    retention: {max_size: 20G}\n"
                               "    hooks:\n"
                               "      on_file: [/bin/cp, \"a b\"]\n"
                               "      on_end: {shell: 'echo \"$VDZ_ID\" >> ended'}\n"
                               "  - id: yard\n"
                               "    input: rtsp://192.0.2.11/h264\n"
                               "    segment: 10\n"
                               "    audio: on\n"
                               "    retention: {max_age: 36h}\n",
                               "cams.yaml", cameras),
              "");
    ASSERT_EQ(cameras.size(), 2u);
    const CameraSettings& door = cameras[0];
    EXPECT_EQ(door.prefix, "rec/door");
    EXPECT_EQ(door.segmentSeconds, 30);
    EXPECT_FALSE(door.audio);
    EXPECT_EQ(door.retention.maxAgeSeconds, 7 * 86400);
    EXPECT_EQ(door.retention.maxBytes, 20ull << 30);
    EXPECT_EQ(door.onFile.argv(), (std::vector<std::string>{"/bin/cp", "a b"}));
    EXPECT_EQ(door.onEnd.argv(), (std::vector<std::string>{"/bin/sh", "-c", "echo \"$VDZ_ID\" >> ended"}));
    const CameraSettings& yard = cameras[1];
    EXPECT_EQ(yard.segmentSeconds, 10);
    EXPECT_TRUE(yard.audio);
    EXPECT_EQ(yard.retention.maxAgeSeconds, 36 * 3600);
    EXPECT_EQ(yard.retention.maxBytes, 500ull << 30);
    EXPECT_EQ(yard.onFile.argv(), (std::vector<std::string>{"/usr/bin/upload", "--bucket", "cams"}));
    EXPECT_TRUE(yard.onEnd.empty());
    EXPECT_TRUE(yard.prefix.empty());  // recordings/yard, filled in with the command line's cameras
}

TEST(CameraYaml, TheInstalledExampleIsAValidConfig)
{
    std::vector<CameraSettings> cameras;
    ASSERT_EQ(read_camera_yaml_file(VDZ_EXAMPLE_CONFIG, cameras), "");
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[1].retention.maxAgeSeconds, 14 * 86400);  // from the defaults
}

TEST(CameraYaml, NamesTheLineOfEveryError)
{
    const struct {
        const char* text;
        const char* errors;
    } cases[] = {
        {"cameras:\n  - id: a\n    input: [x\n", "c.yaml:4: end of sequence flow not found"},
        {"", "c.yaml:1: empty: expected cameras:"},
        {"- a\n", "c.yaml:1: the file must be a map of keys"},
        {"defaults: {segment: 5}\n", "c.yaml:1: no cameras: list"},
        {"cameras:\n  id: a\n", "c.yaml:2: cameras must be a list (each camera begins with '- id: ...')"},
        {"camera:\n  - id: a\n", "c.yaml:1: unknown key 'camera' in the file (keys: cameras, defaults)"},
        // Every fault of the file at once, each on its own line.
        {"defaults:\n"
         "  segment: 0\n"
         "  retention: {max_age: 7 days}\n"
         "cameras:\n"
         "  - id: a\n"
         "    input: rtsp://h/1\n"
         "    hooks: {on_file: []}\n"
         "  - input: rtsp://h/2\n"
         "    segemnt: 5\n"
         "  - id: a\n"
         "    input: rtsp://h/3\n"
         "    retention: {max_size: 12X}\n",
         "c.yaml:2: segment must be a whole number of seconds from 1 to 86400, got '0'\n"
         "c.yaml:3: max-age must be a duration such as 7d, 36h, 90m or 3600 (seconds), got '7 days'\n"
         "c.yaml:7: on_file must name a command\n"
         "c.yaml:9: unknown key 'segemnt' in a camera (keys: audio, hooks, id, input, prefix, retention, segment)\n"
         "c.yaml:12: max-size must be a size such as 500G, 20G, 700M or 1000000 (bytes), got '12X'\n"
         "c.yaml:10: the id 'a' is given twice (first on line 5)"},
        {"cameras:\n  - id: a\n  - id: b/c\n    input: rtsp://h/1\n",
         "c.yaml:2: camera without input\n"
         "c.yaml:3: an id must be non-empty and without spaces or '/', got 'b/c'"},
    };
    for (const auto& c : cases) {
        std::vector<CameraSettings> cameras;
        EXPECT_EQ(read_camera_yaml(c.text, "c.yaml", cameras), c.errors) << c.text;
        EXPECT_TRUE(cameras.empty()) << c.text;
    }
}

TEST(CameraSettings, ReadsDurationsAndSizesWithTheirUnits)
{
    const struct {
        const char* text;
        int64_t seconds;  // 0: not a duration
        uint64_t bytes;   // 0: not a size
    } cases[] = {
        {"7d", 7 * 86400, 0}, {"36h", 36 * 3600, 0}, {"90m", 5400, 90ull << 20}, {"45", 45, 45},
        {"2w", 14 * 86400, 0}, {"500G", 0, 500ull << 30}, {"1.5T", 0, 3ull << 39}, {"64k", 0, 64 << 10},
        {"0", 0, 0}, {"-1d", 0, 0}, {"d", 0, 0}, {"7dd", 0, 0}, {"", 0, 0}, {"1e400", 0, 0},
    };
    for (const auto& c : cases) {
        int64_t seconds = 0;
        uint64_t bytes = 0;
        EXPECT_EQ(parse_duration(c.text, seconds), c.seconds != 0) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(parse_size(c.text, bytes), c.bytes != 0) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(RecordedFiles, EachPrefixGetsItsOwnNamesOldestFirst)
{
    TempDir dir;
    for (const char* name : {"door_1700000002.mp4", "door_1700000001_1.mp4", "door_1700000001.mp4",
                             "door_2_1700000000.mp4",   // door_2's, though door could have made it
                             "door_2_1700000003_4.mp4", "door_1700000000.mp4.part", "door_x.mp4", "doors_1.mp4",
                             "yard_1700000000.mp4"}) {
        std::ofstream(dir.file(name)) << name;
    }
    std::filesystem::create_directory(dir.file("door_1700000009.mp4"));  // not a file
    const auto files = list_recorded_files({{"a", dir.file("door")}, {"b", dir.file("door_2")}});
    const auto names = [&](const std::string& key) {
        std::vector<std::string> out;
        for (const RecordedFile& file : files.at(key)) {
            out.push_back(std::filesystem::path(file.path).filename().string() + " " + std::to_string(file.begun) +
                          " " + std::to_string(file.counter));
        }
        return out;
    };
    EXPECT_EQ(names("a"), (std::vector<std::string>{"door_1700000001.mp4 1700000001 0",
                                                    "door_1700000001_1.mp4 1700000001 1",
                                                    "door_1700000002.mp4 1700000002 0"}));
    EXPECT_EQ(names("b"), (std::vector<std::string>{"door_2_1700000000.mp4 1700000000 0",
                                                    "door_2_1700000003_4.mp4 1700000003 4"}));
    EXPECT_EQ(files.at("a").front().bytes, std::string("door_1700000001.mp4").size());
}

TEST(Retention, NeverPlansTheFileInProgressAndCountsItInTheSize)
{
    const std::time_t now = 1'800'000'000;
    std::vector<RecordedFile> files;
    for (int i = 0; i < 4; ++i) {
        RecordedFile file;
        file.path = "f" + std::to_string(i);
        file.begun = now - 1000 + i;
        file.bytes = 100;
        file.modified = now - 10 * 86400;  // all too old
        files.push_back(file);
    }
    Retention byAge;
    byAge.maxAgeSeconds = 86400;
    std::vector<std::string> planned;
    for (const Deletion& d : plan_retention(files, 3, byAge, now)) {
        planned.push_back(d.file.path + " " + d.reason);
    }
    EXPECT_EQ(planned, (std::vector<std::string>{"f0 older than 1d", "f1 older than 1d", "f2 older than 1d"}));

    // 400 bytes on disk, 250 allowed: the oldest two go; the one being written stays.
    for (RecordedFile& file : files) {
        file.modified = now;
    }
    Retention bySize;
    bySize.maxBytes = 250;
    planned.clear();
    for (const Deletion& d : plan_retention(files, 3, bySize, now)) {
        planned.push_back(d.file.path + " " + d.reason);
    }
    EXPECT_EQ(planned, (std::vector<std::string>{"f0 over max-size 250", "f1 over max-size 250"}));
    bySize.maxBytes = 50;  // even the newest closed file goes, never the one in progress
    EXPECT_EQ(plan_retention(files, 3, bySize, now).size(), 3u);
}

std::string parse(const std::vector<std::string>& args, CommandLine& out)
{
    return parse_command_line(args, out);
}

TEST(CommandLine, AnOptionTheCurrentCameraHasBeginsTheNext)
{
    CommandLine line;
    ASSERT_EQ(parse({"--input", "rtsp://h/1", "--id", "door", "--segment", "5", "--no-restart",
                     "--id", "yard", "--prefix", "rec/y", "--input", "rtsp://h/2", "--duration", "2.5"},
                    line),
              "");
    ASSERT_EQ(line.cameras.size(), 2u);
    EXPECT_EQ(line.cameras[0].id, "door");
    EXPECT_EQ(line.cameras[0].input, "rtsp://h/1");
    EXPECT_EQ(line.cameras[0].prefix, "recordings/door");
    EXPECT_EQ(line.cameras[0].segmentSeconds, 5);
    EXPECT_EQ(line.cameras[1].id, "yard");
    EXPECT_EQ(line.cameras[1].prefix, "rec/y");
    EXPECT_EQ(line.cameras[1].segmentSeconds, 60);
    EXPECT_FALSE(line.restart);
    EXPECT_DOUBLE_EQ(line.durationSeconds, 2.5);

    CommandLine single;
    ASSERT_EQ(parse({"--input", "rtsp://h/1"}, single), "");
    ASSERT_EQ(single.cameras.size(), 1u);
    EXPECT_EQ(single.cameras[0].id, "camera");
    EXPECT_EQ(single.cameras[0].prefix, "recordings/camera");
}

TEST(CommandLine, RefusesWhatItCannotRecordWithoutPrintingAPassword)
{
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no camera given (--input URL, or --config FILE)"},
        {{"--id", "a"}, "camera 'a' has no input"},
        {{"--input", "rtsp://h/1", "--input", "rtsp://h/2"}, "camera 1 has no id (every camera needs one when there are several)"},
        {{"--id", "a", "--input", "rtsp://h/1", "--id", "a", "--input", "rtsp://h/2"}, "the id 'a' is given twice"},
        {{"--id", "a b", "--input", "rtsp://h/1"}, "an id must be non-empty and without spaces or '/', got 'a b'"},
        {{"--input", "rtsp://h/1", "--segment", "x"}, "segment must be a whole number of seconds from 1 to 86400, got 'x'"},
        {{"--input", "rtsp://h/1", "--duration", "-1"}, "--duration needs a positive number of seconds, got '-1'"},
        {{"--input", "rtsp://h/1", "--duration", "1e300"}, "--duration needs a positive number of seconds, got '1e300'"},
        {{"--input", "rtsp://h/1", "--stop-timeout", "0.5"}, "--stop-timeout needs a whole number of seconds from 1 to 3600, got '0.5'"},
        {{"--input", "rtsp://h/1", "--log-level", "loud"}, "unknown --log-level 'loud'"},
        {{"--input"}, "--input needs a value"},
        {{"--inptu", "rtsp://u:secret@h/1"}, "unknown option --inptu"},
        {{"rtsp://u:secret@h/1"}, "unexpected argument 'rtsp://u:***@h/1'"},
        {{"--config", "/nonexistent/cams.conf"}, "/nonexistent/cams.conf: No such file or directory"},
    };
    for (const auto& c : cases) {
        CommandLine line;
        std::string joined;
        for (const std::string& a : c.args) {
            joined += a + " ";
        }
        EXPECT_EQ(parse(c.args, line), c.error) << joined;
    }
    CommandLine help;
    EXPECT_EQ(parse({"--bogus", "--help"}, help), "");
    EXPECT_TRUE(help.help);
}

// Recovery touches only names the recordings of that prefix make.
TEST(StartupRecovery, TakesOnlyThePrefixsSegmentNames)
{
    const struct {
        const char* name;
        bool segment;
    } cases[] = {
        {"door_1700000000.mp4", true},
        {"door_1700000000_3.mp4", true},
        {"door_1.mp4", true},
        {"door_.mp4", false},
        {"door_1700000000_.mp4", false},
        {"door_1700000000_3_4.mp4", false},
        {"door_17000x0000.mp4", false},
        {"door_1700000000.mp4.finishing", false},
        {"door_1700000000.MP4", false},
        {"doors_1700000000.mp4", false},
        {"yard_1700000000.mp4", false},
        {"door1700000000.mp4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_recorded_name(c.name, "door"), c.segment) << c.name;
    }
}

}  // namespace
