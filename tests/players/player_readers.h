// The independent readers a file is judged in, each run as the program a user meets (or a
// few lines over its library), and what each made of the file: numbers and its own words.
#ifndef VDZ_TESTS_PLAYERS_PLAYER_READERS_H
#define VDZ_TESTS_PLAYERS_PLAYER_READERS_H

#include <string>
#include <vector>

struct Reading {
    bool absent = false;    // the reader is not installed here (which program: `missing`)
    std::string missing;
    int frames = -1;        // frames decoded or counted; -1: it gave none
    double seconds = -1;    // the duration it gives; -1: none
    bool toTheEnd = false;  // it went through the whole file without giving up
    std::vector<std::string> errors;  // what it said went wrong, in its own words
};

// FFmpeg's reading, the reference: frames counted by decoding, the container's duration.
struct Probe {
    Reading reading;
    std::string codec;                    // "h264", "hevc"
    double frameSeconds = 0;              // one frame at the stream's frame rate
    std::vector<double> keyframeSeconds;  // presentation times of the video keyframes
};
Probe probe_with_ffprobe(const std::string& path);

// GStreamer: qtdemux and a decoder, frames counted at the sink; and gst-discoverer's duration.
Reading decode_with_qtdemux(const std::string& path);
Reading discover_with_gstreamer(const std::string& path);

// VLC's player, to the end of the media: the pictures its video output showed.
Reading play_with_vlc(const std::string& path);

// mediainfo's frame count (of the video track) and duration (of the file).
Reading read_with_mediainfo(const std::string& path);

// mkvmerge, whose MP4 reader is a box parser of its own: what it says while it reads the
// file, and the frames it takes from it (remuxed into a scratch file and counted there).
Reading parse_with_mkvmerge(const std::string& path, const std::string& scratchFile);

// Chromium's <video>, by puppeteer-core: one browser for all the files.
struct ChromiumFile {
    std::string path;
    std::string codec;  // as the probe names it
    std::vector<double> seeks;  // times to seek to once it has played to its end
};
struct ChromiumSeek {
    double to = 0;
    bool shown = false;    // a frame was presented after the seek
    double mediaTime = -1;  // that frame's presentation time
};
struct ChromiumReading {
    Reading reading;  // frames: decoded in playing it; toTheEnd: the "ended" event came
    bool playable = true;  // false: the browser says it decodes no such video at all
    std::vector<ChromiumSeek> seeks;
};
std::vector<ChromiumReading> play_in_chromium(const std::vector<ChromiumFile>& files, const std::string& scratchDir);

#endif
