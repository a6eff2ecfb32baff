// The pieces of vdz-record that decide something on their own: restart delays, password
// masking, the config file, the grouping of camera options and which files recovery takes.
#include <sys/stat.h>

#include <cstring>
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
#include "http/host_names.h"
#include "config/password_hash.h"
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
        {"rtsp://admin:p%2F%3F%23s@cam/x", "rtsp://admin:***@cam/x"},
        // Unescaped, these end the authority for FFmpeg, but the password is still one.
        {"rtsp://admin:pa/ss@cam/x", "rtsp://admin:***@cam/x"},
        {"rtsp://admin:pa?ss@cam/x", "rtsp://admin:***@cam/x"},
        {"rtsp://admin:pa#ss@cam/x", "rtsp://admin:***@cam/x"},
        {"rtsp://admin:a/b?c#d@e@cam:554/x", "rtsp://admin:***@cam:554/x"},
        {"rtsp://:secret@cam/", "rtsp://:***@cam/"},
        {"rtsp://admin@cam/stream", "rtsp://admin@cam/stream"},  // no password
        {"rtsp://cam:554/stream", "rtsp://cam:554/stream"},
        {"rtsp://cam/a@b:c", "rtsp://cam/a@b:c"},  // @ in the path is not userinfo
        {"rtsp://cam/x:y@z", "rtsp://cam/x:y@z"},
        {"a=rtsp://u:one@h/1 b=http://v:two@k/2", "a=rtsp://u:***@h/1 b=http://v:***@k/2"},
        {"'rtsp://u:pw@h' failed", "'rtsp://u:***@h' failed"},
        {"\"rtsp://u:pw@h\",\"rtsp://v:qw@k\"", "\"rtsp://u:***@h\",\"rtsp://v:***@k\""},
        {"mail me@example.com: now", "mail me@example.com: now"},
        // Credentials in the query string, under any of their usual names and cases.
        {"rtsp://cam/s?user=admin&password=secret", "rtsp://cam/s?user=***&password=***"},
        {"rtsp://cam/s?channel=1&PWD=x%26y&subtype=0", "rtsp://cam/s?channel=1&PWD=***&subtype=0"},
        {"rtsp://cam/s?Username=a&Pass=b#frag", "rtsp://cam/s?Username=***&Pass=***#frag"},
        {"rtsp://cam/s?token=abc&auth=def&passwd=ghi", "rtsp://cam/s?token=***&auth=***&passwd=***"},
        {"'rtsp://cam/s?token=abc' failed", "'rtsp://cam/s?token=***' failed"},
        {"rtsp://u:p@cam/s?pass=q", "rtsp://u:***@cam/s?pass=***"},
        {"rtsp://cam/s?passage=1&tokens=2&user=", "rtsp://cam/s?passage=1&tokens=2&user="},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_passwords(c.text), c.masked) << c.text;
    }
}

TEST(UrlMask, HidesTheOtherFormsOfACredential)
{
    const std::vector<std::string> forms =
        credential_forms("rtsp://admin:s3cr%23t@127.0.0.1/cam0?token=t%2Bk3n&pwd=ab");
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        // base64("admin:s3cr#t") and base64 of the undecoded "admin:s3cr%23t"
        {"Authorization: Basic YWRtaW46czNjciN0\r\n", "Authorization: Basic ***\r\n"},
        {"Authorization: Basic YWRtaW46czNjciUyM3Q=\r\n", "Authorization: Basic ***\r\n"},
        // The password and the token alone, as written or decoded; "ab" is too short to hide.
        {"password s3cr#t refused", "password *** refused"},
        {"password s3cr%23t refused", "password *** refused"},
        {"token t+k3n, t%2Bk3n", "token ***, ***"},
        {"ab cd", "ab cd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secrets(c.text, forms), c.masked) << c.text;
    }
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
                          "id=door input=rtsp://u:p@192.0.2.10/s1 prefix=rec/door segment=30\n"
                          "   \t# indented comment\n"
                          "\tid=yard\tinput=rtsp://192.0.2.11/h264#frag   \n",
                          cameras),
              "");
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].id, "door");
    EXPECT_EQ(cameras[0].input, "rtsp://u:p@192.0.2.10/s1");
    EXPECT_EQ(cameras[0].prefix, "rec/door");
    EXPECT_EQ(cameras[0].segmentSeconds, 30);
    EXPECT_EQ(cameras[1].input, "rtsp://192.0.2.11/h264#frag");  // # inside a value is data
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
        {"id=a", "cams.conf:2: no input= (or input-file=) on this line"},
        {"input=rtsp://h/x", "cams.conf:2: no id= on this line"},
        {"id=a input=rtsp://h/x segment", "cams.conf:2: expected key=value, got a field without '='"},
        {"id=a input=rtsp://h/x =5", "cams.conf:2: expected key=value, got a field without '='"},
        {"id=a input=rtsp://h/x seg=5", "cams.conf:2: unknown key 'seg' (keys: id, input, input-file, prefix, segment, max-age, max-size, on-file, on-end)"},
        {"id=a id=b input=rtsp://h/x", "cams.conf:2: 'id' is given twice"},
        {"id=a input=rtsp://h/x segment=0", "cams.conf:2: segment must be a whole number of seconds from 1 to 86400, got '0'"},
        {"id=a input=rtsp://h/x segment=1.5", "cams.conf:2: segment must be a whole number of seconds from 1 to 86400, got '1.5'"},
        {"id=a input=rtsp://h/x prefix=rec/", "cams.conf:2: prefix must name files, not a directory: 'rec/'"},
        {"id=a input=", "cams.conf:2: input must not be empty"},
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
                               "    retention: {max_age: 36h}\n",
                               "cams.yaml", cameras),
              "");
    ASSERT_EQ(cameras.size(), 2u);
    const CameraSettings& door = cameras[0];
    EXPECT_EQ(door.prefix, "rec/door");
    EXPECT_EQ(door.segmentSeconds, 30);
    EXPECT_EQ(door.retention.maxAgeSeconds, 7 * 86400);
    EXPECT_EQ(door.retention.maxBytes, 20ull << 30);
    EXPECT_EQ(door.onFile.argv(), (std::vector<std::string>{"/bin/cp", "a b"}));
    EXPECT_EQ(door.onEnd.argv(), (std::vector<std::string>{"/bin/sh", "-c", "echo \"$VDZ_ID\" >> ended"}));
    const CameraSettings& yard = cameras[1];
    EXPECT_EQ(yard.segmentSeconds, 10);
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
        {"camera:\n  - id: a\n", "c.yaml:1: unknown key 'camera' in the file (keys: cameras, defaults, http)"},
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
         "c.yaml:9: unknown key 'segemnt' in a camera (keys: hooks, id, input, input_file, prefix, retention, segment)\n"
         "c.yaml:12: max-size must be a size such as 500G, 20G, 700M or 1000000 (bytes), got '12X'\n"
         "c.yaml:10: the id 'a' is given twice (first on line 5)"},
        {"cameras:\n  - id: a\n  - id: b/c\n    input: rtsp://h/1\n",
         "c.yaml:2: camera without input (or input_file)\n"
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

// A password belongs in a file only the command reads, never on its command line (ps).
TEST(CommandLine, TakesAnInputFromAFileAndWarnsOfPasswordsOthersCanRead)
{
    TempDir dir;
    const std::string file = dir.file("door.input");
    std::ofstream(file) << "# the door camera\n\n  rtsp://admin:s3cret@192.0.2.10/stream1  \n";
    const std::string config = dir.file("cams.conf");
    std::ofstream(config) << "id=yard input=rtsp://u:pw@192.0.2.11/h264\n";
    ::chmod(file.c_str(), 0600);
    ::chmod(config.c_str(), 0644);
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--id", "door", "--input-file", file}, {}},
        {{"--id", "door", "--input", "rtsp://192.0.2.10/stream1"}, {}},
        {{"--id", "door", "--input", "rtsp://admin:s3cret@192.0.2.10/stream1"},
         {"the password in --input of camera 'door' shows to every user of this machine (ps): give it in "
          "--input-file FILE or in a config file only the command can read"}},
        {{"--id", "door", "--input", "rtsp://192.0.2.10/stream1?token=abcd"},
         {"the password in --input of camera 'door' shows to every user of this machine (ps): give it in "
          "--input-file FILE or in a config file only the command can read"}},
        {{"--config", config},
         {config + " holds a camera password and every user of this machine can read it (mode 644): chmod o-rwx " +
          config}},
    };
    for (const auto& c : cases) {
        CommandLine line;
        ASSERT_EQ(parse(c.args, line), "") << c.args.back();
        EXPECT_EQ(line.warnings, c.warnings) << c.args.back();
    }
    CommandLine line;
    ASSERT_EQ(parse({"--id", "door", "--input-file", file}, line), "");
    EXPECT_EQ(line.cameras.at(0).input, "rtsp://admin:s3cret@192.0.2.10/stream1");
    ::chmod(file.c_str(), 0604);
    ASSERT_EQ(parse({"--id", "door", "--input-file", file}, line), "");
    EXPECT_EQ(line.warnings, std::vector<std::string>{file + " holds a camera password and every user of this "
                                                              "machine can read it (mode 604): chmod o-rwx " + file});

    EXPECT_EQ(parse({"--input", "rtsp://h/1", "--input-file", file}, line), "give input or input-file, not both");
    EXPECT_EQ(parse({"--input-file", dir.file("none")}, line), dir.file("none") + ": No such file or directory");
    std::ofstream(dir.file("empty")) << "# nothing\n";
    EXPECT_EQ(parse({"--input-file", dir.file("empty")}, line),
              dir.file("empty") + ": no input in it (one line: the camera's URL)");
    std::vector<CameraSettings> cameras;
    EXPECT_EQ(read_camera_yaml("cameras:\n  - {id: door, input_file: '" + file + "'}\n", "c.yaml", cameras), "");
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].input, "rtsp://admin:s3cret@192.0.2.10/stream1");
}

// Only a listening address that other machines cannot reach goes without a log-in.
TEST(HttpAddresses, OnlyLoopbackGoesWithoutALogIn)
{
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.255.255.254", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"localhost", true}, {"LocalHost", true},
        {"0.0.0.0", false}, {"::", false}, {"192.0.2.10", false}, {"128.0.0.1", false}, {"::ffff:192.0.2.1", false},
        {"fe80::1", false}, {"recorder.example", false}, {"127.0.0.1.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_address(c.host), c.loopback) << c.host;
        CommandLine line;
        const std::string http = std::string(std::strchr(c.host, ':') ? "[" : "") + c.host +
                                 (std::strchr(c.host, ':') ? "]" : "") + ":8080";
        const std::string error = parse({"--input", "rtsp://h/1", "--http", http}, line);
        EXPECT_EQ(error.empty(), c.loopback) << http << ": " << error;
    }
    TempDir dir;
    std::ofstream(dir.file("server.yaml")) << "http:\n  login: {viewer_token_hash: '" << hash_password("t0ken") << "'}\n";
    CommandLine line;
    EXPECT_EQ(parse({"--input", "rtsp://h/1", "--http", "0.0.0.0:8080", "--config", dir.file("server.yaml")}, line), "");
    EXPECT_TRUE(line.http.login.configured());
}

// An address is what a person types; a name is the server's only when configured.
TEST(HttpAddresses, HostHeadersOfAddressesLocalhostAndConfiguredNamesOnly)
{
    const std::vector<std::string> names{"recorder.example", "cams.local"};
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.0.1:8080", true}, {"192.0.2.10:80", true}, {"[::1]:8080", true}, {"[fe80::1]", true},
        {"localhost", true}, {"localhost:8080", true}, {"app.localhost", true}, {"Recorder.Example:8080", true},
        {"recorder.example.", true}, {"cams.local", true},
        {"attacker.example", false}, {"recorder.example.attacker.example", false}, {"localhost.attacker.example", false},
        {"127.0.0.1.attacker.example", false}, {"", false}, {":8080", false}, {"[::1", false}, {"[::1]x", false},
        {"127.0.0.1:80x", false}, {"evil:8080", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_header_allowed(c.host, names), c.allowed) << c.host;
    }
}

TEST(PasswordHash, BcryptFromTheSystemsLibcryptAndNothingWeak)
{
    const std::string hash = hash_password("correct horse");
    EXPECT_EQ(hash.rfind("$2b$12$", 0), 0u) << hash;
    EXPECT_NE(hash_password("correct horse"), hash);  // salted afresh
    EXPECT_TRUE(password_matches("correct horse", hash));
    EXPECT_FALSE(password_matches("correct horse ", hash));
    EXPECT_FALSE(password_matches("", hash));
    for (const char* weak : {"$1$saltsalt$R5arQ3LVBWPUlEJ2/mpyw.", "abJnggxhB/yWI", "plain text", ""}) {
        EXPECT_FALSE(is_strong_password_hash(weak)) << weak;
    }
    std::vector<CameraSettings> cameras;
    EXPECT_EQ(read_camera_yaml("http:\n  login: {user: a, password_hash: 'abJnggxhB/yWI'}\n", "c.yaml", cameras),
              "c.yaml:2: password_hash must be a bcrypt or yescrypt hash ($2b$..., $y$...), as vdz-record "
              "--hash-password prints");
    EXPECT_EQ(read_camera_yaml("http:\n  login: {password_hash: '" + hash + "'}\n", "c.yaml", cameras),
              "c.yaml:2: login needs user and password_hash together");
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
