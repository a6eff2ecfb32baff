// Clips of recordings of the test camera, over a table of ranges per kind of stream: inside
// one file, on, off and just before a keyframe, across a cut, ending on a keyframe, across a
// gap, a size change, with sound. Each clip is read back as a player would: its first frame
// shown is the camera's frame at the range's start by the frame marker, its last the one
// before the range's end, every frame between comes once in the order the camera drew it,
// each at its own time after the first (so a gap stays where it was); GStreamer shows exactly
// those pictures, Chromium them after each seek, and VLC them and what it cannot help showing
// besides; the sound of our recorder's clips starts and ends with the pictures. The bytes of
// the virtual clip are the written one's, range by range.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library.h"
#include "media_file.h"
#include "page_driver.h"
#include "recording_read_back.h"
#include "report_log.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

#include "finish/fd_file.h"
#include "mp4/first_frame_date.h"
#include "media/ffmpeg_compat.h"
#include "mp4/movie_samples.h"

namespace {

using namespace std::chrono_literals;

// A picture of the recording, placed on the wall clock by its file's date.
struct Picture {
    double wall = 0;
    int64_t marker = -1;
    bool key = false;
};

struct Recording {
    std::vector<std::string> files;
    std::vector<Picture> pictures;  // in wall-clock order
    std::vector<double> fileStarts;  // wall clock of each file's first picture
    // What the files' own sound has wrong (the camera's, or its writer's): the clip may not
    // be sounder than they are.
    std::vector<std::string> soundFaults;
};

bool is_sound_fault(const std::string& fault)
{
    return fault.rfind("audio stream", 0) == 0;
}

// The kind of a read-back fault, its counts left out.
std::string fault_kind(const std::string& fault)
{
    std::string kind;
    for (const char c : fault) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            kind += c;
        }
    }
    return kind;
}

double file_date(const std::string& path)
{
    FdFile file;
    MovieSamples movie;
    double date = NAN;
    if (file.open(path, O_RDONLY) == 0 && read_movie_samples(file, movie) > 0) {
        parse_first_frame_date(movie.date, date);
    }
    return date;
}

// The recording's pictures on the wall clock, each file placed by its date (or its name).
Recording place_pictures(const std::vector<std::string>& files, const TestCameraOptions& options)
{
    Recording r;
    r.files = files;
    ReadBackExpectations expect;
    expect.fps = options.fps;
    expect.audio = options.audio;
    expect.audioMarker = options.audio && options.audioMarker;
    expect.audioLagSeconds = options.audio ? audio_lag_seconds(options.audioCodec) : 0;
    struct Read {
        double date;
        bool exact;
        std::vector<double> seconds;
        std::vector<int64_t> markers;
    };
    std::vector<Read> reads;
    for (const std::string& path : r.files) {
        const FileReadBack back = read_back_file(path, expect);
        for (const std::string& fault : back.faults) {
            if (is_sound_fault(fault)) {
                r.soundFaults.push_back(fault_kind(fault));
            }
        }
        const StreamReadBack* video = back.firstOf(AVMEDIA_TYPE_VIDEO);
        double date = file_date(path);
        const bool exact = std::isfinite(date);
        if (!exact) {
            // Another writer's file, placed by the time in its name.
            const size_t cut = path.rfind('_');
            date = std::stod(path.substr(cut + 1));
        }
        EXPECT_TRUE(video && !video->markers.empty() && std::isfinite(date)) << path;
        if (video && !video->markers.empty() && std::isfinite(date)) {
            reads.push_back({date, exact, video->pictureSeconds, video->markers});
        }
    }
    // A file whose first frame follows the last of the one before is the same recording's:
    // it began where that one ended. A date is when the writer took the first frame, never
    // before it: each file begins at the earliest that its own date and the later ones allow.
    // A name's second is never after it: each begins at the latest its name and the earlier
    // ones allow.
    const double frame = 1.0 / options.fps;
    auto follows = [frame](const Read& a, const Read& b) {
        const double aEnd = a.date + a.seconds.back() + frame;
        return b.markers.front() == a.markers.back() + 1 && b.date + b.seconds.front() - aEnd < (a.exact ? 0.5 : 1.5);
    };
    for (size_t i = reads.size(); i-- > 1;) {
        Read& a = reads[i - 1];
        const Read& b = reads[i];
        if (a.exact && b.exact && follows(a, b)) {
            a.date = std::min(a.date, b.date + b.seconds.front() - (a.seconds.back() + frame));
        }
    }
    for (size_t i = 1; i < reads.size(); ++i) {
        const Read& a = reads[i - 1];
        Read& b = reads[i];
        if (!a.exact && !b.exact && follows(a, b)) {
            b.date = std::max(b.date, a.date + a.seconds.back() + frame - b.seconds.front());
        }
    }
    for (const Read& read : reads) {
        r.fileStarts.push_back(read.date + read.seconds.front());
        for (size_t i = 0; i < read.markers.size(); ++i) {
            r.pictures.push_back({read.date + read.seconds[i], read.markers[i], false});
        }
    }
    return r;
}

// Records the camera into segment files for `seconds` after the first file; with a gap,
// the recording stops gapAfter seconds in and starts again gapSeconds later, into the same
// prefix.
Recording record(const std::string& id, TestCameraOptions options, int segmentSeconds, double seconds,
                 const TempDir& dir, double gapAfter = 0, double gapSeconds = 0)
{
    const Library& lib = library();
    EXPECT_EQ(lib.init_save_mp4(log_report), 0);
    TestCamera cam(options);
    lib.new_save_mp4(id.c_str(), cam.url().c_str(), dir.file(id).c_str(), segmentSeconds);
    EXPECT_TRUE(reports().waitFor(id, "file", 1, 40s));
    if (gapAfter > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(gapAfter));
        lib.stop_save_mp4(id.c_str());
        EXPECT_TRUE(reports().waitFor(id, "end", 1, 20s));
        std::this_thread::sleep_for(std::chrono::duration<double>(gapSeconds));
        const size_t filed = reports().count(id, "file");
        lib.new_save_mp4(id.c_str(), cam.url().c_str(), dir.file(id).c_str(), segmentSeconds);
        EXPECT_TRUE(reports().waitFor(id, "file", filed + 1, 40s));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - gapAfter));
    lib.stop_save_mp4(id.c_str());
    EXPECT_TRUE(reports().waitFor(id, "end", gapAfter > 0 ? 2 : 1, 20s));
    return place_pictures(reports().files(id), options);
}

struct Range {
    const char* name;
    // From the recording: [start, end).
    std::function<std::pair<double, double>(const Recording&)> pick;
    bool gap = false;  // the range holds a gap of the recording
};

// The picture shown at `at`: the last at or before it, else the first after.
size_t picture_at(const Recording& r, double at)
{
    size_t best = 0;
    for (size_t i = 0; i < r.pictures.size(); ++i) {
        if (r.pictures[i].wall <= at) {
            best = i;
        }
    }
    return best;
}

double frame_seconds(const TestCameraOptions& o)
{
    return 1.0 / o.fps;
}

std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, pipe)) {
            out += line;
        }
        const int status = pclose(pipe);
        if (status != 0) {
            out += "exit status " + std::to_string(status);
        }
    }
    return out;
}

// The facts one of the players' frame counters prints (tests/players): "NAME VALUE" lines.
struct PlayerFacts {
    std::string out;

    std::string value(const std::string& name) const
    {
        const std::string text = "\n" + out;
        const size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos) {
            return std::string();
        }
        const size_t from = at + name.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    }
    template <typename T>
    std::vector<T> list(const std::string& name) const
    {
        std::vector<T> values;
        std::istringstream in(value(name));
        for (T v; in >> v;) {
            values.push_back(v);
        }
        return values;
    }
};

PlayerFacts run_player(const char* program, const std::string& path)
{
    return {command_output(std::string(program) + " '" + path + "' 2>&1")};
}

// GStreamer's qtdemux and decoder on the clip: the pictures its sink gets are the clip's, the
// first the one at the range's start and the last the one before its end, each at FFmpeg's
// time, and it plays without an error.
void expect_gstreamer_plays(const std::string& path, const std::vector<int64_t>& markers,
                            const std::vector<double>& seconds)
{
    const PlayerFacts gst = run_player(VDZ_GST_FRAMES, path);
    EXPECT_EQ(gst.value("end"), "eos") << gst.out.substr(0, 2000);
    EXPECT_EQ(gst.out.find("\nerror "), std::string::npos) << gst.out.substr(0, 2000);
    EXPECT_EQ(gst.list<int64_t>("markers"), markers) << "GStreamer's pictures";
    const std::vector<double> times = gst.list<double>("times");
    ASSERT_EQ(times.size(), seconds.size());
    for (size_t i = 0; i < times.size(); ++i) {
        ASSERT_NEAR(times[i], seconds[i], 0.002) << "GStreamer's picture " << i << " of " << times.size();
    }
}

size_t sample_descriptions(const std::string& path)
{
    FdFile file;
    MovieSamples movie;
    const bool read = file.open(path, O_RDONLY) == 0 && read_movie_samples(file, movie) > 0 && !movie.tracks.empty();
    return read ? movie.tracks[0].descriptions.size() : 0;
}

// VLC's player plays the clip to its end and gives it the clip's length, and shows every
// picture of the clip once, in order. VLC 3 applies no edit list's start: before the first
// picture it shows pictures decoded from the keyframe up to it (fewer than a keyframe
// interval), and after the last those decoded for it (no more than the B-frames between
// references). Those, and only those, are allowed, and two pictures it may not show (below).
// Nor does it decode a track of several sample descriptions right (it drops the pictures of
// some of them, whatever the layout): of such a clip, only that the pictures it shows are the
// clip's, in order.
void expect_vlc_plays(const std::string& path, const std::vector<int64_t>& markers, double seconds, int keyframeInterval,
                      int bframes)
{
    const PlayerFacts vlc = run_player(VDZ_VLC_FRAMES, path);
    EXPECT_EQ(vlc.value("end"), "reached") << vlc.out;
    const std::string length = vlc.value("length");
    ASSERT_FALSE(length.empty()) << vlc.out;
    EXPECT_NEAR(std::stod(length) / 1000, seconds, 0.002) << vlc.out;
    const std::vector<int64_t> shown = vlc.list<int64_t>("markers");
    if (sample_descriptions(path) > 1) {
        EXPECT_FALSE(shown.empty());
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_TRUE(i == 0 || shown[i] > shown[i - 1]) << "VLC's pictures: " << vlc.value("markers");
            EXPECT_LE(shown[i], markers.back() + bframes) << "VLC's pictures: " << vlc.value("markers");
        }
        std::fprintf(stderr, "VLC, several sample descriptions: %zu of the clip's %zu pictures shown\n", shown.size(),
                     markers.size());
        return;
    }
    // The clip's pictures VLC shows: all, or on a loaded machine all but the last (VLC may end
    // the media before its output got round to it: it waits only until the output's queue is
    // empty) or all but the first (seen once, under AddressSanitizer on a busy machine, of a
    // clip with no pre-roll at all), or with B-frames all but the first when that is a
    // keyframe interval's last (VLC times the frames it decodes before the edit list's start
    // alike, and drops it; as it did of the clips laid out without the pre-roll squeezed).
    size_t from = 0, to = markers.size();
    auto first = std::search(shown.begin(), shown.end(), markers.begin(), markers.end());
    if (first == shown.end() && markers.size() > 2 && !shown.empty() && shown.back() == markers[markers.size() - 2]) {
        to = markers.size() - 1;
        std::fprintf(stderr, "VLC ended before it showed the last picture\n");
    } else if (first == shown.end() && markers.size() > 2 && !shown.empty() && shown.front() == markers[1]) {
        from = 1;
        std::fprintf(stderr, "VLC did not show the first picture\n");
    }
    first = std::search(shown.begin(), shown.end(), markers.begin() + std::ptrdiff_t(from),
                        markers.begin() + std::ptrdiff_t(to));
    ASSERT_NE(first, shown.end()) << "VLC does not show the clip's pictures in order: " << vlc.value("markers")
                                  << "\nthe clip's: " << testing::PrintToString(markers);
    const std::vector<int64_t> before(shown.begin(), first), after(first + std::ptrdiff_t(to - from), shown.end());
    EXPECT_LT(before.size(), size_t(keyframeInterval)) << vlc.value("markers");
    EXPECT_LE(after.size(), size_t(bframes)) << vlc.value("markers");
    for (size_t i = 0; i < before.size(); ++i) {  // some of the pre-roll, in order (VLC times them alike)
        EXPECT_TRUE(before[i] < markers[from] && before[i] >= markers[from] - keyframeInterval &&
                    (i == 0 || before[i] > before[i - 1]))
            << "VLC's pictures before the first: " << vlc.value("markers");
    }
    for (size_t i = 1; i < after.size(); ++i) {
        EXPECT_GT(after[i], after[i - 1]) << "VLC's pictures after the last";
    }
}

// One browser for the clips of a test.
PageDriver& chromium()
{
    static PageDriver driver;
    return driver;
}

// Chromium's <video> on the clip: it plays to its end, each picture it presents is one of the
// clip's (no picture before the range, none twice), and a seek to just after each chosen
// picture, or into the middle of a gap, presents the picture a player shows there: the one
// before. `seconds`: each picture's time in the clip, as FFmpeg reads them.
void expect_chromium_plays(const std::string& path, const std::string& codecs, const std::vector<int64_t>& markers,
                           const std::vector<double>& seconds, double frame)
{
    PageDriver& browser = chromium();
    browser.open("about:blank");
    const std::string playable =
        browser.eval("return document.createElement('video').canPlayType(args[0]);",
                     nlohmann::json::array({"video/mp4; codecs=\"" + codecs + "\""}))
            .get<std::string>();
    if (playable.empty()) {
        // Debian's Chromium decodes no HEVC.
        std::fprintf(stderr, "Chromium plays no %s: not played there\n", codecs.c_str());
        return;
    }
    browser.open("file://" + path);
    const nlohmann::json played = browser.eval(
        "const v = document.querySelector('video');"
        "v.muted = true;"
        "const presented = [];"
        "const onFrame = (now, m) => { presented.push(m.mediaTime); v.requestVideoFrameCallback(onFrame); };"
        "v.requestVideoFrameCallback(onFrame);"
        "const end = new Promise(done => { v.addEventListener('ended', done, {once: true});"
        " v.addEventListener('error', done, {once: true}); setTimeout(done, 30000); });"
        "return v.play().then(() => end, e => String(e)).then(() => ({ended: v.ended, error: v.error ? v.error.code : 0,"
        " duration: v.duration, decoded: v.getVideoPlaybackQuality().totalVideoFrames, presented}));");
    ASSERT_TRUE(played.is_object()) << played << browser.messages();
    EXPECT_TRUE(played["ended"].get<bool>()) << played;
    EXPECT_EQ(played["error"], 0) << played;
    EXPECT_NEAR(played["duration"].get<double>(), seconds.back() + frame, 1.5 * frame) << played["duration"];
    EXPECT_GE(played["decoded"].get<size_t>(), seconds.size());
    auto picture_near = [&seconds](double t) {
        const auto at = std::lower_bound(seconds.begin(), seconds.end(), t - 0.002);
        return at != seconds.end() && *at - t < 0.002 ? int(at - seconds.begin()) : -1;
    };
    int last = -1;
    for (const nlohmann::json& t : played["presented"]) {
        const int i = picture_near(t.get<double>());
        EXPECT_GT(i, last) << "presented at " << t << " after picture " << last;
        last = std::max(last, i);
    }

    std::vector<std::pair<double, size_t>> seeks;  // to, the picture shown
    for (const size_t i : {size_t(0), seconds.size() / 3, seconds.size() / 2, seconds.size() - 1}) {
        seeks.push_back({seconds[i] + 0.3 * frame, i});
    }
    for (size_t i = 1; i < seconds.size(); ++i) {
        if (seconds[i] - seconds[i - 1] > 3 * frame) {
            seeks.push_back({(seconds[i - 1] + seconds[i]) / 2, i - 1});
            seeks.push_back({seconds[i] + 0.3 * frame, i});
        }
    }
    for (const auto& seek : seeks) {
        const nlohmann::json shown = browser.eval(
            "const v = document.querySelector('video');"
            "const marker = () => {"  // the frame marker of the picture shown (camera/frame_marker.h)
            "  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;"
            "  const g = c.getContext('2d'); g.drawImage(v, 0, 0); const d = g.getImageData(0, 0, 96, 16).data;"
            "  let word = 0;"
            "  for (let i = 0; i < 24; ++i) {"
            "    let sum = 0;"
            "    for (let y = (i / 12 | 0) * 8 + 2; y < (i / 12 | 0) * 8 + 6; ++y)"
            "      for (let x = (i % 12) * 8 + 2; x < (i % 12) * 8 + 6; ++x) { const p = 4 * (y * 96 + x);"
            "        sum += 0.299 * d[p] + 0.587 * d[p + 1] + 0.114 * d[p + 2]; }"
            "    word = word * 2 + (sum >= 128 * 16 ? 1 : 0);"
            "  }"
            "  const value = word >>> 4; let check = 0xA;"
            "  for (let shift = 0; shift < 20; shift += 4) check ^= (value >>> shift) & 0xF;"
            "  return (word & 0xF) === check ? value : -1;"
            "};"
            "return new Promise(done => { v.requestVideoFrameCallback((now, m) => done({time: m.mediaTime,"
            " marker: marker(), error: v.error ? v.error.code : 0})); setTimeout(() => done(null), 10000);"
            " v.currentTime = args[0]; });",
            nlohmann::json::array({seek.first}));
        ASSERT_TRUE(shown.is_object()) << "no picture after a seek to " << seek.first;
        EXPECT_EQ(shown["error"], 0);
        EXPECT_NEAR(shown["time"].get<double>(), seconds[seek.second], 0.002) << "after a seek to " << seek.first;
        EXPECT_EQ(shown["marker"].get<int64_t>(), markers[seek.second]) << "after a seek to " << seek.first;
    }
}

// Every range read from the virtual clip is the same slice of the whole: ranges across each
// of its pieces' joins (the index's tables, the files' stretches), odd lengths, the end.
void expect_same_bytes(SaveMP4Clip* clip, const std::string& whole)
{
    const int64_t size = int64_t(whole.size());
    std::vector<std::pair<int64_t, int64_t>> ranges = {{0, size}, {0, 1}, {size - 1, 1}, {size - 7, 100}, {size, 10}};
    uint64_t seed = 12345;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const int64_t at = int64_t((seed >> 16) % uint64_t(size));
        const int64_t length = int64_t((seed >> 40) % (i % 2 ? 300000 : 3000)) + 1;
        ranges.push_back({at, length});
    }
    std::vector<char> buffer;
    for (const auto& range : ranges) {
        buffer.assign(size_t(range.second), 0);
        const int64_t n = read_save_mp4_clip(clip, range.first, buffer.data(), buffer.size());
        const int64_t expected = std::max<int64_t>(0, std::min(range.second, size - range.first));
        ASSERT_EQ(n, expected) << "at " << range.first;
        ASSERT_EQ(std::string(buffer.data(), size_t(n)), whole.substr(size_t(range.first), size_t(n)))
            << "bytes differ in [" << range.first << ", +" << n << ")";
    }
}

// Whether a clip has sound, and how far it must reach: a recording of ours has sound from its
// first picture to the end of its last (so must its clips); another writer's, as its files have
// it at their cuts.
enum class Sound { kNone, kAsTheFiles, kWithThePictures };

// Checks the clip of [start, end) against the recording's own pictures.
void check_clip(const Recording& r, const TestCameraOptions& options, double start, double end, bool gap,
                const std::string& clipPath, Sound sound)
{
    SaveMP4Clip* opened = nullptr;
    ASSERT_EQ(open_save_mp4_clip(nullptr, nullptr, 0, start, end, &opened), -ENODATA);
    close_save_mp4_clip(opened);

    std::vector<const char*> paths;
    for (const std::string& f : r.files) {
        paths.push_back(f.c_str());
    }
    ASSERT_EQ(write_save_mp4_clip(nullptr, paths.data(), paths.size(), start, end, clipPath.c_str()), 0);
    ReadBackExpectations expect;
    expect.fps = options.fps;
    const bool audio = sound != Sound::kNone;
    expect.audio = audio;
    expect.audioMarker = audio && options.audioMarker;
    expect.audioLagSeconds = audio ? audio_lag_seconds(options.audioCodec) : 0;
    if (VDZ_MOV_READER_STARTS_CUT_SOUND_ROUGHLY && audio &&
        (options.audioCodec == TestCameraOptions::AudioCodec::Pcma ||
         options.audioCodec == TestCameraOptions::AudioCodec::Pcmu)) {
        // G.711 made AAC at 8 kHz: a quarter of its 128-ms frame.
        expect.syncToleranceSeconds = 0.032;
    }
    const FileReadBack back = read_back_file(clipPath, expect);
    ASSERT_TRUE(back.ok);
    const StreamReadBack* video = back.firstOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    for (const std::string& fault : back.faults) {
        // Off a keyframe, the pictures decoded before the first shown are not shown; across a
        // gap the camera's numbers jump (the frames list below says by how much); what the
        // files' sound has wrong, the clip's has too.
        if (is_sound_fault(fault) &&
            std::find(r.soundFaults.begin(), r.soundFaults.end(), fault_kind(fault)) != r.soundFaults.end()) {
            std::fprintf(stderr, "as in the files: %s\n", fault.c_str());
        } else if (fault.find("the first picture decoded is no keyframe") == std::string::npos &&
                   !(gap && fault.find("the numbers jump") != std::string::npos)) {
            ADD_FAILURE() << fault;
        }
    }
    EXPECT_EQ(video->errors, 0);
    if (sound == Sound::kWithThePictures) {
        // The sound starts with the first picture and ends with the last, within a frame of it.
        const StreamReadBack* track = back.firstOf(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(track && track->audio.rate > 0 && !track->audio.samples.empty());
        const double soundFrame = double(track->audio.frameSamples) / track->audio.rate;
        const double soundEnd = track->audio.firstSeconds + double(track->audio.samples.size()) / track->audio.rate;
        EXPECT_NEAR(back.startGapSeconds, 0, soundFrame) << "the sound's start";
        EXPECT_NEAR(soundEnd, video->pictureSeconds.back() + frame_seconds(options), soundFrame) << "the sound's end";
    }
    const size_t first = picture_at(r, start);
    std::vector<int64_t> expected;
    std::vector<double> at;
    for (size_t i = first; i < r.pictures.size() && r.pictures[i].wall < end; ++i) {
        expected.push_back(r.pictures[i].marker);
        at.push_back(r.pictures[i].wall - r.pictures[first].wall);
    }
    ASSERT_EQ(video->markers, expected);
    // Each picture at its own time after the first: a gap keeps its length.
    ASSERT_EQ(video->pictureSeconds.size(), at.size());
    double worst = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        worst = std::max(worst, std::fabs(video->pictureSeconds[i] - video->pictureSeconds[0] - at[i]));
    }
    EXPECT_LT(worst, gap ? 0.3 : 0.5 * frame_seconds(options)) << "pictures off their times";
    EXPECT_NEAR(video->pictureSeconds[0], 0, 0.002) << "the first picture is shown at 0";
    expect_gstreamer_plays(clipPath, video->markers, video->pictureSeconds);
    const bool hevc = options.codec == TestCameraOptions::Codec::H265;
    expect_chromium_plays(clipPath, hevc ? "hvc1.1.6.L93.B0" : "avc1.64001f", video->markers, video->pictureSeconds,
                          frame_seconds(options));
    expect_vlc_plays(clipPath, video->markers, video->pictureSeconds.back() + frame_seconds(options),
                     options.gop ? options.gop : options.fps, options.bframes);

    // The virtual clip: its bytes are the written clip's, whatever the ranges asked.
    ASSERT_EQ(open_save_mp4_clip(nullptr, paths.data(), paths.size(), start, end, &opened), 0);
    std::unique_ptr<SaveMP4Clip, void (*)(SaveMP4Clip*)> clip(opened, close_save_mp4_clip);
    std::ifstream in(clipPath, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(save_mp4_clip_size(clip.get()), int64_t(whole.size()));
    const size_t gaps = save_mp4_clip_gaps(clip.get(), nullptr, nullptr, 0);
    EXPECT_EQ(gaps > 0, gap);
    expect_same_bytes(clip.get(), whole);
}

void check_ranges(const Recording& r, const TestCameraOptions& options, const std::vector<Range>& ranges,
                  const TempDir& dir, Sound sound = Sound::kNone)
{
    ASSERT_GE(r.files.size(), 2u);
    for (const Range& range : ranges) {
        SCOPED_TRACE(range.name);
        const auto span = range.pick(r);
        check_clip(r, options, span.first, span.second, range.gap, dir.file(std::string(range.name) + ".mp4"), sound);
    }
}

double keyframe_wall(const Recording& r, size_t file, int nth, const TestCameraOptions& o)
{
    const int gop = o.gop ? o.gop : o.fps;
    return r.fileStarts[file] + double(nth * gop) / o.fps;
}

std::vector<Range> common_ranges(const TestCameraOptions& o)
{
    const double frame = frame_seconds(o);
    return {
        {"OnAKeyframe", [&o](const Recording& r) {
             const double s = keyframe_wall(r, 0, 1, o);
             return std::make_pair(s, s + 0.6);
         }},
        // The frame before a keyframe: all but one of the keyframe interval decoded unseen.
        {"BeforeAKeyframe", [&o, frame](const Recording& r) {
             const double s = keyframe_wall(r, 0, 1, o) - 0.7 * frame;
             return std::make_pair(s, s + 0.6);
         }},
        {"OffAKeyframe", [&o, frame](const Recording& r) {
             const double s = keyframe_wall(r, 0, 1, o) + 7.5 * frame;
             return std::make_pair(s, s + 0.5);
         }},
        {"AcrossACut", [frame](const Recording& r) {
             const double s = r.fileStarts[1] - 11.5 * frame;
             return std::make_pair(s, s + 1.0);
         }},
        // The last frame the next file's keyframe: GStreamer still shows it.
        {"EndsOnAKeyframe", [frame](const Recording& r) {
             return std::make_pair(r.fileStarts[1] - 11.5 * frame, r.fileStarts[1] + 0.5 * frame);
         }},
        {"Everything", [](const Recording& r) {
             return std::make_pair(r.pictures.front().wall - 1, r.pictures.back().wall + 1);
         }},
    };
}

TestCameraOptions marked(void (*shape)(TestCameraOptions&))
{
    TestCameraOptions o;
    o.marker = true;
    o.gop = 25;
    shape(o);
    return o;
}

TEST(Clip, H264)
{
    const TestCameraOptions o = marked([](TestCameraOptions&) {});
    TempDir dir;
    const Recording r = record("clip-h264", o, 2, 5, dir);
    check_ranges(r, o, common_ranges(o), dir);
}

TEST(Clip, BFrames)
{
    const TestCameraOptions o = marked([](TestCameraOptions& c) { c.bframes = 2; });
    TempDir dir;
    const Recording r = record("clip-bframes", o, 2, 5, dir);
    check_ranges(r, o, common_ranges(o), dir);
}

TEST(Clip, H265)
{
    const TestCameraOptions o = marked([](TestCameraOptions& c) { c.codec = TestCameraOptions::Codec::H265; });
    TempDir dir;
    const Recording r = record("clip-h265", o, 2, 5, dir);
    check_ranges(r, o, common_ranges(o), dir);
}

// The camera's size changes 3 s into its stream, where a file begins: the clip's track has
// a sample description for each size.
TEST(Clip, SizeChange)
{
    const TestCameraOptions o = marked([](TestCameraOptions& c) {
        c.resizeWidth = 480;
        c.resizeHeight = 360;
        c.resizeAfterSeconds = 3;
    });
    TempDir dir;
    const Recording r = record("clip-resize", o, 2, 6, dir);
    check_ranges(r, o, {{"AcrossTheChange", [](const Recording& rec) {
                             return std::make_pair(rec.pictures.front().wall + 1.5, rec.pictures.back().wall);
                         }}},
                 dir);
}

// The recording stops and starts again 2.5 s later: the clip over both runs keeps the gap in
// its timeline and names it.
TEST(Clip, AcrossAGap)
{
    const TestCameraOptions o = marked([](TestCameraOptions&) {});
    TempDir dir;
    const Recording r = record("clip-gap", o, 2, 8, dir, 3.5, 2.5);
    double gapAt = 0, gapSeconds = 0;
    for (size_t i = 1; i < r.pictures.size(); ++i) {
        if (r.pictures[i].wall - r.pictures[i - 1].wall > gapSeconds) {
            gapSeconds = r.pictures[i].wall - r.pictures[i - 1].wall;
            gapAt = r.pictures[i - 1].wall;
        }
    }
    ASSERT_GT(gapSeconds, 2.0);
    check_ranges(r, o, {{"OverTheGap", [gapAt](const Recording&) { return std::make_pair(gapAt - 1, gapAt + 5); },
                         true}},
                 dir);
}

// While the recording runs, its newest file is fragments still growing: a clip up to now takes
// them too, every frame once and in order.
TEST(Clip, WhileTheRecordingRuns)
{
    const TestCameraOptions o = marked([](TestCameraOptions&) {});
    TempDir dir;
    const Library& lib = library();
    ASSERT_EQ(lib.init_save_mp4(log_report), 0);
    TestCamera cam(o);
    lib.new_save_mp4("clip-live", cam.url().c_str(), dir.file("live").c_str(), 2);
    ASSERT_TRUE(reports().waitFor("clip-live", "file", 1, 40s));
    std::this_thread::sleep_for(2500ms);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int written = write_save_mp4_clip(dir.file("live").c_str(), nullptr, 0, now - 60, now, dir.file("clip.mp4").c_str());
    const std::vector<std::string> closed = reports().files("clip-live");
    lib.stop_save_mp4("clip-live");
    ASSERT_TRUE(reports().waitFor("clip-live", "end", 1, 20s));
    ASSERT_EQ(written, 0);
    ReadBackExpectations expect;
    const FileReadBack back = read_back_file(dir.file("clip.mp4"), expect);
    const StreamReadBack* video = back.firstOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(back.faults.empty()) << back.faults.front();
    int closedFrames = 0;
    for (const std::string& path : closed) {
        const FileReadBack file = read_back_file(path, expect);
        closedFrames += file.firstOf(AVMEDIA_TYPE_VIDEO) ? file.firstOf(AVMEDIA_TYPE_VIDEO)->pictures : 0;
    }
    // Beyond the files closed when it was made: a second and more of the one in progress.
    EXPECT_GT(video->pictures, closedFrames + o.fps) << closedFrames << " in " << closed.size() << " files";
    ASSERT_FALSE(video->markers.empty());
    EXPECT_EQ(video->markers.front(), 0);
    EXPECT_EQ(video->markers.back(), int64_t(video->markers.size()) - 1);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Ranges and files a clip cannot be made of: a clear error, or the clip without the files
// named as skipped; and files that go or change while a clip is read.
TEST(ClipInput, BadRangesAndFiles)
{
    const TestCameraOptions o = marked([](TestCameraOptions&) {});
    TempDir dir;
    const Recording r = record("bad", o, 2, 4, dir);
    ASSERT_GE(r.files.size(), 2u);
    const std::string prefix = dir.file("bad");
    const double s = r.pictures.front().wall, e = r.pictures.back().wall;

    struct Case {
        const char* name;
        double start, end;
        int result;
    };
    const Case cases[] = {
        {"StartAfterEnd", e, s, -EINVAL},
        {"Empty", s + 1, s + 1, -EINVAL},
        {"NotANumber", NAN, e, -EINVAL},
        {"Infinite", s, INFINITY, -EINVAL},
        {"Weeks", s, s + 8 * 86400.0, -EINVAL},
        {"BeforeEveryFile", s - 100, s - 50, -ENODATA},
        {"AfterEveryFile", e + 50, e + 100, -ENODATA},
        {"AWeekOfWhichSecondsRecorded", e - 7 * 86400.0 + 1, e, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveMP4Clip* clip = nullptr;
        EXPECT_EQ(open_save_mp4_clip(prefix.c_str(), nullptr, 0, c.start, c.end, &clip), c.result);
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(save_mp4_clip_size(clip) > 0, c.result == 0);
        close_save_mp4_clip(clip);
        EXPECT_EQ(write_save_mp4_clip(prefix.c_str(), nullptr, 0, c.start, c.end, dir.file("out.mp4").c_str()),
                  c.result);
    }
    SaveMP4Clip* clip = nullptr;
    EXPECT_EQ(open_save_mp4_clip(dir.file("missing/cam").c_str(), nullptr, 0, s, e, &clip), -ENOENT);
    close_save_mp4_clip(clip);
    const char* one[] = {r.files[0].c_str()};
    EXPECT_EQ(open_save_mp4_clip(prefix.c_str(), one, 1, s, e, &clip), -EINVAL);
    close_save_mp4_clip(clip);
    EXPECT_EQ(write_save_mp4_clip(prefix.c_str(), nullptr, 0, s, e, r.files[0].c_str()), -EEXIST);

    // A truncated copy and a file that is no MP4 beside the recording's, a link to one of
    // them: the clip is made of the rest, the two named, the link not followed.
    const std::string whole = slurp(r.files[0]);
    const std::string truncated = prefix + "_" + std::to_string(int64_t(s) - 10) + ".mp4";
    spit(truncated, whole.substr(0, whole.size() / 2));
    const std::string foreign = prefix + "_" + std::to_string(int64_t(s) - 20) + ".mp4";
    spit(foreign, "not a movie\n");
    ASSERT_EQ(::symlink(r.files[1].c_str(), (prefix + "_" + std::to_string(int64_t(s) - 5) + "_1.mp4").c_str()), 0);
    ASSERT_EQ(open_save_mp4_clip(prefix.c_str(), nullptr, 0, s - 30, e + 1, &clip), 0);
    std::vector<std::string> skipped;
    const char* reason = nullptr;
    for (size_t i = 0; const char* path = save_mp4_clip_skipped(clip, i, &reason); ++i) {
        skipped.push_back(path);
        EXPECT_NE(std::string(reason), "");
    }
    std::vector<std::string> named = {truncated, foreign};
    std::sort(skipped.begin(), skipped.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(skipped, named);
    size_t used = 0;
    while (save_mp4_clip_file(clip, used)) {
        ++used;
    }
    EXPECT_EQ(used, r.files.size());
    std::vector<char> bytes(size_t(save_mp4_clip_size(clip)));
    EXPECT_EQ(read_save_mp4_clip(clip, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));

    // A file given twice, once by another path: taken once, the second named.
    std::vector<const char*> twice;
    for (const std::string& f : r.files) {
        twice.push_back(f.c_str());
    }
    const std::string other = dir.path().string() + "/./" + r.files[0].substr(r.files[0].rfind('/') + 1);
    twice.push_back(other.c_str());
    SaveMP4Clip* once = nullptr;
    ASSERT_EQ(open_save_mp4_clip(nullptr, twice.data(), twice.size(), s - 30, e + 1, &once), 0);
    EXPECT_EQ(save_mp4_clip_size(once), save_mp4_clip_size(clip));
    ASSERT_NE(save_mp4_clip_skipped(once, 0, &reason), nullptr);
    EXPECT_EQ(std::string(save_mp4_clip_skipped(once, 0, &reason)), other);
    EXPECT_EQ(std::string(reason).rfind("the same file as", 0), 0u) << reason;
    close_save_mp4_clip(once);

    // One of its files replaced by a copy, then removed: the clip says so, whatever it reads.
    const std::string last = r.files.back();
    const std::string copy = slurp(last);
    ASSERT_EQ(::unlink(last.c_str()), 0);
    spit(last, copy);
    EXPECT_EQ(read_save_mp4_clip(clip, 0, bytes.data(), bytes.size()), -ESTALE);
    ASSERT_EQ(::unlink(last.c_str()), 0);
    EXPECT_EQ(read_save_mp4_clip(clip, 0, bytes.data(), bytes.size()), -ENOENT);
    EXPECT_EQ(read_save_mp4_clip(clip, -1, bytes.data(), 1), -EINVAL);
    close_save_mp4_clip(clip);
}

// Our recorder's files with the camera's sound, asked for through record_save_mp4_audio: AAC
// copied, and G.711 that the recorder converts to AAC. Off a keyframe and across a cut.
void check_recorded_sound(const char* id, TestCameraOptions::AudioCodec codec)
{
    TestCameraOptions o = marked([](TestCameraOptions& c) {
        c.audio = true;
        c.audioMarker = true;
    });
    o.audioCodec = codec;
    TempDir dir;
    library().record_save_mp4_audio(1);
    const Recording r = record(id, o, 2, 5, dir);
    library().record_save_mp4_audio(0);
    std::vector<Range> ranges;
    for (const Range& range : common_ranges(o)) {
        if (std::string(range.name) == "OffAKeyframe" || std::string(range.name) == "AcrossACut") {
            ranges.push_back(range);
        }
    }
    check_ranges(r, o, ranges, dir, Sound::kWithThePictures);
}

TEST(Clip, RecordedSoundAac)
{
    check_recorded_sound("clip-aac", TestCameraOptions::AudioCodec::Aac);
}

TEST(Clip, RecordedSoundG711)
{
    check_recorded_sound("clip-g711", TestCameraOptions::AudioCodec::Pcma);
}

// Another writer's files with sound: the FFmpeg command-line tool's segments, classic MP4s
// named by the second each began in.
TEST(Clip, AnotherWritersFilesWithSound)
{
    TestCameraOptions o = marked([](TestCameraOptions& c) {
        c.audio = true;
        c.audioMarker = true;
    });
    TestCamera camera(o);
    TempDir dir;
    const std::string command = std::string(FFMPEG_CLI) +
                                " -hide_banner -loglevel error -nostdin -rtsp_transport tcp -i " + camera.url() +
                                " -t 6 -map 0 -c copy -f segment -segment_time 2 -reset_timestamps 1 -strftime 1 '" +
                                dir.file("cli_%s.mp4") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Recording r = place_pictures(dir.files(), o);
    check_ranges(r, o, common_ranges(o), dir, Sound::kAsTheFiles);
}

}  // namespace
