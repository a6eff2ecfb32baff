/*
 * Runs the external readers as child processes and turns what they print into Reading values. Each
 * reader function first asks absent() whether its program is there, then calls run(), which hands
 * back the exit code and both output streams, and then parses that text into frame counts,
 * durations and errors. note_abnormal_exit() adds the stderr of a process that hung or crashed.
 * The functions share no changing state, so they can run side by side as long as two calls do not
 * use the same scratch file or, for Chromium, the same scratch directory.
 */
#include "player_readers.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Each reader takes well under a second for the files judged here; this only ends a hang.
constexpr std::chrono::seconds kReaderTimeout{60};

struct Run {
    int code = -1;  // exit code; -1: did not end in time (killed), or could not start
    std::string out, err;
};

// Callers need no try of their own: when the process cannot be started, code keeps its -1 and the
// exception's text takes the place of stderr, so the failure takes the same path as a hang.
Run run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = kReaderTimeout)
{
    Run result;
    try {
        HostProcess process(argv);
        result.code = process.wait(timeout);
        result.out = process.stdoutText();
        result.err = process.stderrText();
    } catch (const std::exception& e) {
        result.err = e.what();
    }
    return result;
}

// Splits text into lines and drops the empty ones. play_in_chromium relies on this: it matches
// answers to files by index, and a blank line in the output must not shift them.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// An absent reading when program is not installed, naming it.
bool absent(const std::string& program, const std::string& name, Reading& reading)
{
    // access() takes the string as a path and does not search PATH, so a bare command name would
    // be looked for in the working directory.
    if (!program.empty() && ::access(program.c_str(), X_OK) == 0) {
        return false;
    }
    reading.absent = true;
    reading.missing = name;
    return true;
}

// The facts one of our programs printed as "key value" lines: the count, how it ended, and
// each error the player reported.
void take_facts(const std::string& out, const std::string& countKey, Reading& reading, std::string& end)
{
    for (const std::string& line : lines_of(out)) {
        // Only the first space separates key from value, so "error no such pad" gives the key
        // "error" and the value "no such pad". A line without a space is all key with an empty
        // value. Keys not tested below, such as "markers" or "warning", are passed over.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == countKey) {
            reading.frames = std::atoi(value.c_str());
        } else if (key == "end") {
            end = value;
        } else if (key == "error") {
            reading.errors.push_back(value);
        }
    }
}

// A reader that hung, crashed or could not start: what it left on stderr says why.
void note_abnormal_exit(const Run& r, const std::string& name, Reading& reading)
{
    // Exit code 1 is not reported here: gst_frames ends with it after an error or a timeout, and
    // its "end" line has already said so.
    if (r.code < 0) {
        reading.errors.push_back(name + " did not end within " + std::to_string(kReaderTimeout.count()) + " s");
    } else if (r.code > 1) {
        reading.errors.push_back(name + " exited with " + std::to_string(r.code));
    }
    if (r.code < 0 || r.code > 1) {
        for (const std::string& line : lines_of(r.err)) {
            reading.errors.push_back(line);
        }
    }
}

// One of our programs over a player's library (gst_frames, vlc_frames): it prints
// "<countKey> N", "end <how>" and "error TEXT" lines.
Reading run_frame_counter(const std::string& program, const std::string& name, const std::string& path,
                          const std::string& countKey, const std::string& endedWell)
{
    Reading reading;
    if (absent(program, name, reading)) {
        return reading;
    }
    // The program gets 55 s, five less than run() allows it, so that it gives up by itself and
    // still prints its facts and "end timeout". One killed at 60 s would not get to print them.
    const Run r = run({program, path, std::to_string(kReaderTimeout.count() - 5)});
    std::string end;
    take_facts(r.out, countKey, reading, end);
    // When no "end" line was printed, end stays empty and differs from endedWell, so the reading
    // counts as unfinished. No "ended:" entry is added then; an abnormal exit is left for
    // note_abnormal_exit() to describe.
    reading.toTheEnd = end == endedWell;
    if (!reading.toTheEnd && !end.empty()) {
        reading.errors.push_back("ended: " + end);
    }
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    note_abnormal_exit(r, program.substr(program.rfind('/') + 1), reading);
    return reading;
}

// Reads a number that may come as a JSON number or as a string, such as "7.040000". Null, other
// types and text like "N/A", on which stod throws, give -1, the value Reading uses for "none".
// Callers pass json() as the default for a missing key, which is null and so ends as -1 too.
double number(const json& value)
{
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        try {
            return std::stod(value.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return -1;
}

// Turns a fraction into a number: "30000/1001" gives about 29.97 and "25" gives 25. A zero
// denominator, as in "0/0", gives 0 instead of a division by zero.
double rational(const std::string& text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return std::atof(text.c_str());
    }
    const double den = std::atof(text.c_str() + slash + 1);
    return den == 0 ? 0 : std::atof(text.substr(0, slash).c_str()) / den;
}

}  // namespace

Probe probe_with_ffprobe(const std::string& path)
{
    Probe probe;
    Reading& reading = probe.reading;
    if (absent(VDZ_FFPROBE, "ffprobe", reading)) {
        return probe;
    }
    // -count_frames makes ffprobe decode the stream; without it nb_read_frames would have no
    // count. The "file:" prefix keeps a path with a colon in it from being taken for a protocol
    // name.
    const Run r = run({VDZ_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,nb_read_frames,avg_frame_rate:format=duration:packet=pts_time,flags",
                       "-of", "json", "file:" + path});
    // With "-v error" what reaches stderr is an error message, so each line counts. They are taken
    // before the answer is checked, to be kept when the probe fails.
    reading.errors = lines_of(r.err);
    // The false makes a parse failure come back as a discarded value instead of an exception.
    // is_discarded() has to be tested before the value is looked into.
    const json answer = json::parse(r.out, nullptr, false);
    if (r.code != 0 || answer.is_discarded() || !answer.contains("streams") || answer["streams"].empty()) {
        reading.errors.push_back("ffprobe exited with " + std::to_string(r.code) + ", no video stream read");
        return probe;
    }
    const json& stream = answer["streams"][0];
    probe.codec = stream.value("codec_name", "");
    reading.frames = static_cast<int>(number(stream.value("nb_read_frames", json())));
    const double fps = rational(stream.value("avg_frame_rate", "0/1"));
    // At "25/1" a frame lasts 0.04 s. An unknown rate gives 0, and then comparisons that allow one
    // frame of difference have only their fixed margin left.
    probe.frameSeconds = fps > 0 ? 1 / fps : 0;
    reading.seconds = answer.contains("format") ? number(answer["format"].value("duration", json())) : -1;
    reading.toTheEnd = true;
    for (const json& packet : answer.value("packets", json::array())) {
        // ffprobe marks a keyframe's packet with K in its flags.
        if (packet.value("flags", "").find('K') != std::string::npos) {
            probe.keyframeSeconds.push_back(number(packet.value("pts_time", json())));
        }
    }
    return probe;
}

Reading decode_with_qtdemux(const std::string& path)
{
    return run_frame_counter(VDZ_GST_FRAMES, "gst_frames (GStreamer development files)", path, "decoded", "eos");
}

Reading discover_with_gstreamer(const std::string& path)
{
    Reading reading;
    if (absent(VDZ_GST_DISCOVERER, "gst-discoverer-1.0 (gstreamer1.0-plugins-base-apps)", reading)) {
        return reading;
    }
    const Run r = run({VDZ_GST_DISCOVERER, path});
    bool inError = false;
    // Messages may come on either stream, so both are searched.
    for (const std::string& line : lines_of(r.out + r.err)) {
        // "  Duration: 0:00:07.000000000"
        int hours = 0, minutes = 0;
        double seconds = 0;
        // The leading space in the format matches any indentation, or none. "0:01:07.5" is read as
        // 0, 1 and 7.5, which makes 67.5 seconds.
        if (std::sscanf(line.c_str(), " Duration: %d:%d:%lf", &hours, &minutes, &seconds) == 3) {
            reading.seconds = hours * 3600.0 + minutes * 60.0 + seconds;
            inError = false;
        } else if (line.find("An error was encountered") != std::string::npos) {
            // From here on the lines are details of the error and are recorded whatever they say,
            // until a Duration line ends the block.
            inError = true;
            reading.errors.push_back(line);
        } else if (inError || line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos) {
            reading.errors.push_back(line);
        }
    }
    // Set before note_abnormal_exit() adds its entries. The order does no harm, because that
    // function only adds some when the exit code is not 0, and toTheEnd is false then anyway.
    reading.toTheEnd = r.code == 0 && reading.errors.empty();
    note_abnormal_exit(r, "gst-discoverer-1.0", reading);
    return reading;
}

Reading play_with_vlc(const std::string& path)
{
    return run_frame_counter(VDZ_VLC_FRAMES, "vlc_frames (libvlc-dev, vlc-plugin-base)", path, "shown", "reached");
}

Reading read_with_mediainfo(const std::string& path)
{
    Reading reading;
    if (absent(VDZ_MEDIAINFO, "mediainfo", reading)) {
        return reading;
    }
    const Run r = run({VDZ_MEDIAINFO, "--Output=JSON", path});
    const json answer = json::parse(r.out, nullptr, false);
    if (r.code != 0 || answer.is_discarded() || !answer.contains("media") || !answer["media"].is_object()) {
        reading.errors.push_back("mediainfo exited with " + std::to_string(r.code) + " and no media");
        note_abnormal_exit(r, "mediainfo", reading);
        return reading;
    }
    for (const json& track : answer["media"].value("track", json::array())) {
        const std::string type = track.value("@type", "");
        if (type == "General") {
            // The General track describes the file as a whole, so its duration is the container's.
            reading.seconds = number(track.value("Duration", json()));
        } else if (type == "Video" && reading.frames < 0) {
            reading.frames = static_cast<int>(number(track.value("FrameCount", json())));
        }
    }
    reading.toTheEnd = true;
    return reading;
}

Reading parse_with_mkvmerge(const std::string& path, const std::string& scratchFile)
{
    Reading reading;
    // The test stops at the first program not found, so missing names just that one. Both are
    // needed: mkvmerge writes the scratch file and mkvinfo lists its frames.
    if (absent(VDZ_MKVMERGE, "mkvmerge (mkvtoolnix)", reading) || absent(VDZ_MKVINFO, "mkvinfo (mkvtoolnix)", reading)) {
        return reading;
    }
    // Exit 0: read cleanly; 1: read with warnings; 2: refused.
    const Run merged = run({VDZ_MKVMERGE, "--quiet", "--no-audio", "--no-subtitles", "-o", scratchFile, path});
    for (const std::string& line : lines_of(merged.out + merged.err)) {
        // rfind(text, 0) == 0 tests for a prefix: it only looks at position 0.
        if (line.rfind("Warning", 0) == 0 || line.rfind("Error", 0) == 0) {
            reading.errors.push_back(line);
        }
    }
    // A process that failed without a word, or never started, must still leave an error behind.
    if (merged.code != 0 && reading.errors.empty()) {
        reading.errors.push_back("mkvmerge exited with " + std::to_string(merged.code));
    }
    if (merged.code == 0 || merged.code == 1) {
        const Run info = run({VDZ_MKVINFO, "--summary", scratchFile});
        // The count starts from 0 and not from the -1 for "none", because the loop adds 1 for each
        // line that lists an I, P or B frame.
        reading.frames = 0;
        for (const std::string& line : lines_of(info.out)) {
            // "I frame, track 1, timestamp ..."
            reading.frames += line.size() > 1 && std::string("IPB").find(line[0]) != std::string::npos &&
                              line.compare(1, 13, " frame, track") == 0;
        }
        reading.toTheEnd = info.code == 0 && merged.code != 2;
    }
    std::error_code ignored;
    // Done whatever the outcome. The error_code overload does not throw when mkvmerge left no file
    // to remove.
    fs::remove(scratchFile, ignored);
    return reading;
}

std::vector<ChromiumReading> play_in_chromium(const std::vector<ChromiumFile>& files, const std::string& scratchDir)
{
    std::vector<ChromiumReading> readings(files.size());
    Reading missing;
    if (absent(VDZ_NODE, "node (nodejs)", missing) || absent(VDZ_CHROMIUM, "chromium", missing) ||
        !fs::is_directory(VDZ_PUPPETEER_DIR)) {
        // absent() has filled missing if node or chromium was not found. If it is still unset, the
        // directory test was the one that failed.
        if (!missing.absent) {
            missing.absent = true;
            missing.missing = "puppeteer-core (in tests/players/node_modules)";
        }
        for (ChromiumReading& r : readings) {
            r.reading = missing;
        }
        return readings;
    }
    json request = {{"chromium", VDZ_CHROMIUM}, {"files", json::array()}};
    for (const ChromiumFile& f : files) {
        request["files"].push_back({{"path", f.path}, {"codec", f.codec}, {"seeks", f.seeks}});
    }
    const std::string requestFile = (fs::path(scratchDir) / "chromium-request.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(requestFile) << request.dump();
    // One process plays all the files, so its time grows with them: three files get 60 + 20 * 3 =
    // 120 s.
    const Run r = run({VDZ_NODE, VDZ_CHROMIUM_PLAYER, requestFile}, std::chrono::seconds(60 + 20 * files.size()));
    const std::vector<std::string> lines = lines_of(r.out);
    for (size_t i = 0; i < files.size(); ++i) {
        ChromiumReading& reading = readings[i];
        // Line i answers file i. If the player stopped early, the files past its last line get a
        // null value and so the error below, while earlier answers still count.
        const json answer = i < lines.size() ? json::parse(lines[i], nullptr, false) : json();
        if (!answer.is_object()) {
            reading.reading.errors.push_back("no answer from chromium_player (exit " + std::to_string(r.code) +
                                             "): " + r.err.substr(0, 600));
            continue;
        }
        // The defaults decide what a missing field means: the file counts as playable, but not as
        // played to its end and without a frame count.
        reading.playable = answer.value("playable", true);
        reading.reading.toTheEnd = answer.value("ended", false);
        reading.reading.frames = answer.value("frames", -1);
        reading.reading.seconds = number(answer.value("duration", json()));
        if (answer.contains("error") && answer["error"].is_string()) {
            reading.reading.errors.push_back(answer["error"].get<std::string>());
        }
        for (const json& seek : answer.value("seeks", json::array())) {
            reading.seeks.push_back({number(seek.value("to", json())), seek.value("shown", false),
                                     number(seek.value("mediaTime", json()))});
        }
    }
    return readings;
}
