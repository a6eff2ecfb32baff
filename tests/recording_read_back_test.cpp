// The read-back checks on a recording made by the FFmpeg command-line tool from the test
// camera (sound and pictures copied, cut at keyframes), and on copies of it with one fault
// each put in: every fault is found, and the tool's own recording shows none.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recording_read_back.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using Keep = std::function<bool(AVPacket&, const AVStream&, int n)>;  // n: the packet's number in its stream

// Copies a file packet by packet, each one through `keep`, which may change it or drop it.
void remux(const std::string& from, const std::string& to, const Keep& keep)
{
    // Each ASSERT returns from this function at once, so both contexts go to a unique_ptr as soon
    // as they exist, and a failed step still closes them.
    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, from.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> inCloser(in, [](AVFormatContext* c) { avformat_close_input(&c); });
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4", to.c_str()), 0);
    // Freeing the context does not close its file, so the file is closed first. If avio_open was
    // never reached, pb is null and avio_closep does nothing.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> outCloser(out, [](AVFormatContext* c) {
        avio_closep(&c->pb);
        avformat_free_context(c);
    });
    for (unsigned i = 0; i < in->nb_streams; i++) {
        AVStream* st = avformat_new_stream(out, nullptr);
        ASSERT_NE(st, nullptr);
        ASSERT_GE(avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar), 0);
        // The tag belongs to the source container; zero lets the muxer pick its own.
        st->codecpar->codec_tag = 0;
        // This is only a hint: avformat_write_header may choose another time base, which is why
        // packets are rescaled later to the one the output stream then holds.
        st->time_base = in->streams[i]->time_base;
    }
    ASSERT_GE(avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    std::vector<int> count(in->nb_streams, 0);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) >= 0) {
        const int i = packet->stream_index;
        // The count goes up for dropped packets too, so n is the packet's place in the source
        // stream, from 0.
        if (keep(*packet, *in->streams[i], count[static_cast<size_t>(i)]++)) {
            av_packet_rescale_ts(packet, in->streams[i]->time_base, out->streams[i]->time_base);
            // The byte position in the source means nothing in the copy; -1 marks it unknown.
            packet->pos = -1;
            ASSERT_GE(av_interleaved_write_frame(out, packet), 0);
        }
        // The write has already taken the data of a kept packet and left it blank, so this matters
        // for the dropped ones.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // The mp4 index is written here, so this must come before outCloser closes the file.
    ASSERT_GE(av_write_trailer(out), 0);
}

bool isAudio(const AVStream& st)
{
    return st.codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

bool anyFaultHas(const RecordingReadBack& r, const std::string& text)
{
    for (const std::string& fault : r.faults) {
        if (fault.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string faultList(const RecordingReadBack& r)
{
    std::string out;
    for (const std::string& fault : r.faults) {
        out += "  " + fault + "\n";
    }
    return out + r.summary();
}

TEST(RecordingReadBack, FindsEveryFaultPutIntoAWholeRecording)
{
    TestCameraOptions options;
    options.marker = true;
    options.gop = 25;
    options.audio = true;
    options.audioMarker = true;
    TestCamera camera(options);
    TempDir dir;
    // Copied streams can be cut only at keyframes, so the 2 s segment length is a minimum.
    // Resetting timestamps starts each file near zero, which the 1.9 s limit below relies on.
    run_command({FFMPEG_CLI, "-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                 camera.url(), "-t", "5", "-map", "0", "-c", "copy", "-f", "segment", "-segment_time", "2",
                 "-reset_timestamps", "1", dir.file("cli_%d.mp4")});
    // Five seconds leave a shorter remainder after the second cut; only the first two files are
    // checked.
    const std::vector<std::string> files = {dir.file("cli_0.mp4"), dir.file("cli_1.mp4")};
    ReadBackExpectations expect;
    expect.audio = true;
    expect.audioMarker = true;
    expect.audioLagSeconds = audio_lag_seconds(options.audioCodec);

    // The untouched recording must pass first, or a fault found in a copy could have been there
    // already.
    const RecordingReadBack whole = read_back_recording(files, expect);
    ASSERT_EQ(whole.files.size(), 2u);
    EXPECT_TRUE(whole.faults.empty()) << faultList(whole);
    std::printf("the command-line tool's recording:\n%s", whole.summary().c_str());

    struct Fault {
        const char* what;
        int file;  // the copy of this file has the fault
        Keep keep;
        const char* found;  // a fault found says this
    };
    // Packet numbers count from 0 in each stream: the first case drops sound packets 20, 21 and
    // 22. Picture 30 lies between the keyframes at 25 and 50, so its loss leaves the keyframes in
    // place.
    const Fault faults[] = {
        {"sound packets dropped inside a file", 1,
         [](AVPacket&, const AVStream& st, int n) { return !(isAudio(st) && n >= 20 && n < 23); }, "skip"},
        {"a file's last sound packets dropped", 0,
         [](AVPacket& p, const AVStream& st, int) {
             // In a file of about 2 s this drops roughly the last tenth of a second of sound.
             return !(isAudio(st) && p.pts * av_q2d(st.time_base) > 1.9);
         },
         "of sound lost"},
        {"the sound 100 ms later", 1,
         [](AVPacket& p, const AVStream& st, int) {
             if (isAudio(st)) {
                 // Milliseconds become ticks of the stream: at a time base of 1/48000, 100 ms is
                 // 4800 ticks. Both timestamps move alike, so their order is kept.
                 const int64_t shift = av_rescale_q(100, AVRational{1, 1000}, st.time_base);
                 p.pts += shift;
                 p.dts += shift;
             }
             return true;
         },
         "out of step"},
        {"the first keyframe dropped", 1, [](AVPacket&, const AVStream& st, int n) { return isAudio(st) || n > 0; },
         "no keyframe"},
        {"a picture dropped", 0, [](AVPacket&, const AVStream& st, int n) { return isAudio(st) || n != 30; },
         "jump"},
        {"no sound", 0, [](AVPacket&, const AVStream& st, int) { return !isAudio(st); }, "no audio stream"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        std::vector<std::string> copies = files;
        // Only one file is replaced, so the faulty copy is read together with its intact
        // neighbour. Each case overwrites the same copy.
        copies[static_cast<size_t>(fault.file)] = dir.file("faulty.mp4");
        remux(files[static_cast<size_t>(fault.file)], copies[static_cast<size_t>(fault.file)], fault.keep);
        const RecordingReadBack faulty = read_back_recording(copies, expect);
        // One fault may cause several reports; it is enough that one has the expected text.
        EXPECT_TRUE(anyFaultHas(faulty, fault.found)) << faultList(faulty);
    }
}

}  // namespace
