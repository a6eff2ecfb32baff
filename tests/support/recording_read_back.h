// Reads a recording of the test camera back, file by file, as a player would, and says
// what is wrong with it: a stream that does not decode from its first packet (video from a
// keyframe), audio missing or not decodable, sound and pictures that do not start together
// or are out of step, and pictures or sound lost or repeated within or between files, by the
// frame marker and the audio marker.
#ifndef VDZ_TESTS_RECORDING_READ_BACK_H
#define VDZ_TESTS_RECORDING_READ_BACK_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio_decode.h"
#include "audio_marker_track.h"

struct ReadBackExpectations {
    int fps = 25;              // the camera's: one audio marker block per picture
    bool frameMarker = true;   // every picture carries its number
    bool audio = false;        // an audio stream must be there
    bool audioMarker = false;  // and sound the audio marker
    // How far the camera's sound lags its pictures on their clock (audio_lag_seconds()).
    double audioLagSeconds = 0;
    // How far sound and pictures may be out of step beyond that lag.
    double syncToleranceSeconds = 0.010;
};

struct StreamReadBack {
    int index = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int packets = 0;
    double firstSeconds = NAN;  // file time of the first picture shown or the first sample

    // Video.
    bool firstPacketKey = false;
    bool firstPictureKey = false;  // the first picture decoded is a keyframe
    int pictures = 0;
    int errors = 0;  // packets refused, pictures concealed or corrupt
    std::vector<int64_t> markers;        // in the order shown
    std::vector<double> pictureSeconds;  // file time of each, in the same order
    double cameraOffset = NAN;  // camera time minus file time, by the frame marker (median)

    // Audio.
    DecodedAudio audio;
    AudioMarkerTrack track;
    int64_t firstBlock = 0;  // camera block number of track.blocks[0]
};

struct FileReadBack {
    std::string path;
    bool ok = false;  // opened and probed
    std::vector<StreamReadBack> streams;
    // First sample of the sound minus first picture shown, in file time.
    double startGapSeconds = NAN;
    // How far the sound is out of step with the pictures, the camera's own lag taken off:
    // positive when the sound comes late.
    double syncSeconds = NAN;
    std::vector<std::string> faults;

    const StreamReadBack* firstOf(AVMediaType type) const;
    // Camera time of the first and of the end of the sound, by its marker (NAN without).
    double soundStartCameraSeconds() const;
    double soundEndCameraSeconds() const;
};

FileReadBack read_back_file(const std::string& path, const ReadBackExpectations& expect);

struct RecordingReadBack {
    std::vector<FileReadBack> files;
    std::vector<std::string> faults;  // every file's, then those between files

    // One line per file: pictures, markers, sound, start gap and step.
    std::string summary() const;
};

RecordingReadBack read_back_recording(const std::vector<std::string>& paths, const ReadBackExpectations& expect);

#endif
