// The test camera's sound: each codec a camera sends, named in the SDP as cameras name it,
// and the audio marker, which survives each of them and sounds with the pictures of its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio_decode.h"
#include "audio_marker.h"
#include "audio_marker_track.h"
#include "live_input.h"
#include "rtsp_wire_session.h"
#include "test_camera.h"

namespace {

// Camera time minus stream time of the pictures, from their markers; NAN without one.
double videoCameraOffset(const std::vector<Picture>& pictures, AVRational timeBase, int fps)
{
    for (const Picture& picture : pictures) {
        if (picture.marker >= 0 && picture.pts != AV_NOPTS_VALUE) {
            return static_cast<double>(picture.marker) / fps - static_cast<double>(picture.pts) * av_q2d(timeBase);
        }
    }
    return NAN;
}

// Camera time minus stream time of the sound, from its marker, its blocks numbered near
// where the pictures' offset puts them.
double audioCameraOffset(const DecodedAudio& audio, const AudioMarkerTrack& track, double videoOffset)
{
    const double blockStart = audio.firstSeconds + track.phase / track.rate;
    const int64_t first = track.firstBlockNear((blockStart + videoOffset) * track.fps);
    return track.cameraSeconds(0, first) - audio.firstSeconds;
}

// Made-up marker sound from camera block `first` on, offset so the decoded sound begins
// `lead` samples into a block, with white noise at -30 dB.
std::vector<float> markerSound(int rate, int fps, uint64_t firstSample, size_t count, std::mt19937& random)
{
    std::vector<int16_t> pcm(count);
    double phase[2] = {0, 0};
    vdz_audio_marker_fill_s16(pcm.data(), pcm.size(), firstSample, rate, fps, phase);
    std::normal_distribution<float> noise(0, 0.016f);
    std::vector<float> out;
    for (int16_t v : pcm) {
        out.push_back(v / 32768.0f + noise(random));
    }
    return out;
}

// Found where the blocks begin and numbered them in every setting it is used in; a loss
// shows: part of a block as impure blocks from there on, whole blocks as a break.
TEST(AudioMarker, FindsTheBlocksAndShowsWhatIsMissing)
{
    std::mt19937 random(11);
    struct Case {
        int rate, fps;
        uint64_t firstBlock;
        double lead;  // fraction of a block before the first whole one
    };
    for (const Case& c : {Case{8000, 25, 0, 0.0}, Case{48000, 25, 300, 0.37}, Case{8000, 30, 4000, 0.9},
                          Case{44100, 10, 77, 0.5}, Case{16000, 1, 9, 0.25}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.fps) + " fps");
        const double block = static_cast<double>(c.rate) / c.fps;
        const auto firstSample = static_cast<uint64_t>(std::llround((c.firstBlock + 1 - c.lead) * block));
        const std::vector<float> sound = markerSound(c.rate, c.fps, firstSample, static_cast<size_t>(40 * block), random);
        const AudioMarkerTrack track = read_audio_marker(sound, c.rate, c.fps);
        ASSERT_EQ(track.blocks.size(), 39u);
        // A quarter of a millisecond, or a thousandth of a long block.
        const double tolerance = std::max(0.25e-3, 1e-3 / c.fps);
        EXPECT_NEAR(track.phase / c.rate, c.lead * block / c.rate, tolerance);
        EXPECT_EQ(track.breaks(), 0);
        EXPECT_EQ(track.impureFrom(0), 0);
        for (const AudioMarkerBlock& b : track.blocks) {
            EXPECT_GT(b.purity, 0.9);
        }
        // Numbered right from a guess up to half the symbol period away.
        const int64_t first = static_cast<int64_t>(c.firstBlock) + 1;
        EXPECT_EQ(track.firstBlockNear(first + 120.0), first);
        EXPECT_EQ(track.firstBlockNear(first - 120.0), first);
        EXPECT_NEAR(track.cameraSeconds(0, first), static_cast<double>(firstSample) / c.rate, tolerance);
    }
    const int rate = 48000, fps = 25, block = rate / fps;
    const std::vector<float> sound = markerSound(rate, fps, 0, 60 * block, random);
    struct Loss {
        const char* what;
        size_t from, count;  // count 0: the block before `from` doubled
        bool wholeBlocks;    // seen by the numbers alone
    };
    for (const Loss& loss : {Loss{"one AAC frame", 20 * block + 100, 1024, false},
                             Loss{"16 blocks", 20 * block, 16 * block, true},
                             Loss{"doubled block", 20 * block, 0, true}}) {
        SCOPED_TRACE(loss.what);
        std::vector<float> cut(sound.begin(), sound.begin() + static_cast<long>(loss.from));
        if (loss.count == 0) {
            cut.insert(cut.end(), sound.begin() + static_cast<long>(loss.from - block),
                       sound.begin() + static_cast<long>(loss.from));
        }
        cut.insert(cut.end(), sound.begin() + static_cast<long>(loss.from + loss.count), sound.end());
        const AudioMarkerTrack track = read_audio_marker(cut, rate, fps);
        if (loss.wholeBlocks) {
            EXPECT_EQ(track.impureFrom(0), 0);
            EXPECT_EQ(track.breaks(), 1);
        } else {
            // Read in step with the longer side, every block of the shorter straddles two.
            EXPECT_GE(track.impureFrom(0), 19);
        }
    }
    EXPECT_TRUE(read_audio_marker(std::vector<float>(block), rate, fps).empty());
}

struct AudioCase {
    const char* name;
    TestCameraOptions::AudioCodec codec;
    const char* rtpmap;  // as the SDP names the codec
    AVCodecID id;
    int rate;
};

class AudioCodecs : public testing::TestWithParam<AudioCase> {};

// The SDP names the codec; the sound decodes into marker blocks that run on one by one, and
// that sound with the pictures of their time.
TEST_P(AudioCodecs, SoundTheMarkerInStepWithThePictures)
{
    const AudioCase& c = GetParam();
    TestCameraOptions options;
    options.audio = true;
    options.audioCodec = c.codec;
    options.audioMarker = true;
    options.marker = true;
    TestCamera camera(options);
    {
        RtspWireSession describer(camera.url());
        const std::string sdp = describer.describe();
        EXPECT_NE(sdp.find(std::string(" ") + c.rtpmap), std::string::npos) << sdp;
    }
    RtspInput input(camera.url());
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    const int video = input.streamOf(AVMEDIA_TYPE_VIDEO);
    const int audio = input.streamOf(AVMEDIA_TYPE_AUDIO);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    const AVStream* audioStream = input.context()->streams[audio];
    EXPECT_EQ(audioStream->codecpar->codec_id, c.id);
    EXPECT_EQ(audioStream->codecpar->sample_rate, c.rate);

    MarkerDecoder pictures(input.context()->streams[video]->codecpar);
    AudioDecoder sound(audioStream->codecpar, audioStream->time_base);
    std::vector<Picture> shown;
    const auto start = Clock::now();
    Received info{};
    while (secondsSince(start) < 3.0) {
        const int status = input.read(&info);
        ASSERT_GE(status, 0) << errorText(status);
        if (info.stream == video) {
            for (const Picture& picture : pictures.decodePictures(input.packet())) {
                shown.push_back(picture);
            }
        } else if (info.stream == audio) {
            sound.decode(input.packet());
        }
    }
    const DecodedAudio& decoded = sound.result();
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.timestampGaps, 0);
    ASSERT_EQ(decoded.rate, c.rate);
    const AudioMarkerTrack track = read_audio_marker(decoded.samples, decoded.rate, options.fps);
    ASSERT_GE(track.blocks.size(), 50u) << "too little sound in 3 s";
    EXPECT_EQ(track.breaks(), 0);
    EXPECT_EQ(track.impureFrom(2 * decoded.frameSamples), 0);
    double lowest = 1;
    for (const AudioMarkerBlock& block : track.blocks) {
        if (block.firstSample >= 2 * decoded.frameSamples) {
            lowest = std::min(lowest, block.purity);
        }
    }
    const double videoOffset = videoCameraOffset(shown, input.context()->streams[video]->time_base, options.fps);
    ASSERT_FALSE(std::isnan(videoOffset)) << "no picture marker read";
    const double sync = audioCameraOffset(decoded, track, videoOffset) - videoOffset;
    std::printf("%s: %zu blocks, purity >= %.3f, sound %+.1f ms from its pictures, frames of %d samples\n", c.name,
                track.blocks.size(), lowest, 1000 * sync, decoded.frameSamples);
    EXPECT_NEAR(-sync, audio_lag_seconds(c.codec), 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AudioCodecs,
    testing::Values(AudioCase{"Aac", TestCameraOptions::AudioCodec::Aac, "MPEG4-GENERIC/48000", AV_CODEC_ID_AAC, 48000},
                    AudioCase{"Opus", TestCameraOptions::AudioCodec::Opus, "OPUS/48000/2", AV_CODEC_ID_OPUS, 48000},
                    AudioCase{"Pcma", TestCameraOptions::AudioCodec::Pcma, "PCMA/8000", AV_CODEC_ID_PCM_ALAW, 8000},
                    AudioCase{"Pcmu", TestCameraOptions::AudioCodec::Pcmu, "PCMU/8000", AV_CODEC_ID_PCM_MULAW, 8000}),
    [](const testing::TestParamInfo<AudioCase>& info) { return info.param.name; });

}  // namespace
