// check_recording: decodes every frame of one recording's files, in order, and reads back the
// frame number the test camera drew into each picture (tests/camera/frame_marker.h), so that
// frames lost or repeated at the cuts between files are counted exactly.
//
//   check_recording FILE...
//
// One line per file:
//   SEGMENT <i> seconds=<video span> key_first=<0|1> first_pts=<s> frames=<decoded>
//           first=<marker> last=<marker> lost_inside=<n> repeated_inside=<n> invalid=<n>
// and one per cut between file i-1 and file i:
//   CUT <i> lost=<n> repeated=<n>
// A file that cannot be read prints "SEGMENT <i> unreadable".
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "frame_marker.h"

namespace {

struct Segment {
    bool readable = false;
    double seconds = 0;
    bool keyFirst = false;
    double firstPts = 0;
    long frames = 0;
    long first = -1;  // first and last valid marker
    long last = -1;
    long lostInside = 0;
    long repeatedInside = 0;
    long invalid = 0;
};

struct InputCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct DecoderCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Counts the step from one frame number to the next.
void count_step(long previous, long next, long& lost, long& repeated)
{
    if (next > previous + 1) {
        lost += next - previous - 1;
    } else if (next <= previous) {
        repeated += previous - next + 1;
    }
}

void take_marker(Segment& segment, int32_t marker)
{
    ++segment.frames;
    if (marker < 0) {
        ++segment.invalid;
        return;
    }
    if (segment.first < 0) {
        segment.first = marker;
    } else {
        count_step(segment.last, marker, segment.lostInside, segment.repeatedInside);
    }
    segment.last = marker;
}

Segment check_file(const std::string& path)
{
    Segment segment;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        return segment;
    }
    std::unique_ptr<AVFormatContext, InputCloser> input(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) {
        return segment;
    }
    const int v = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) {
        return segment;
    }
    const AVStream* stream = raw->streams[v];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, DecoderCloser> decoder(avcodec_alloc_context3(codec));
    if (!codec || !decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
        return segment;
    }
    decoder->thread_count = 1;  // the harness runs several files at once
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return segment;
    }
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            take_marker(segment, vdz_marker_read(frame->data[0], frame->linesize[0], frame->width,
                                                 frame->height));
            av_frame_unref(frame.get());
        }
    };

    bool firstPacket = true;
    int64_t begin = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;
    while (av_read_frame(raw, packet.get()) >= 0) {
        if (packet->stream_index == v) {
            if (firstPacket) {
                segment.keyFirst = (packet->flags & AV_PKT_FLAG_KEY) != 0;
                segment.firstPts = packet->pts == AV_NOPTS_VALUE ? -1 : packet->pts * av_q2d(stream->time_base);
                firstPacket = false;
            }
            if (packet->pts != AV_NOPTS_VALUE) {
                if (begin == AV_NOPTS_VALUE || packet->pts < begin) {
                    begin = packet->pts;
                }
                if (end == AV_NOPTS_VALUE || packet->pts + packet->duration > end) {
                    end = packet->pts + packet->duration;
                }
            }
            if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
                drain();
            }
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    if (begin != AV_NOPTS_VALUE) {
        segment.seconds = (end - begin) * av_q2d(stream->time_base);
    }
    segment.readable = true;
    return segment;
}

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_FATAL);
    long previousLast = -1;
    for (int i = 1; i < argc; ++i) {
        const Segment s = check_file(argv[i]);
        if (!s.readable) {
            std::printf("SEGMENT %d unreadable\n", i - 1);
            continue;
        }
        std::printf(
            "SEGMENT %d seconds=%.3f key_first=%d first_pts=%.3f frames=%ld first=%ld last=%ld "
            "lost_inside=%ld repeated_inside=%ld invalid=%ld\n",
            i - 1, s.seconds, s.keyFirst ? 1 : 0, s.firstPts, s.frames, s.first, s.last, s.lostInside,
            s.repeatedInside, s.invalid);
        if (s.first >= 0) {
            if (previousLast >= 0) {
                long lost = 0, repeated = 0;
                count_step(previousLast, s.first, lost, repeated);
                std::printf("CUT %d lost=%ld repeated=%ld\n", i - 1, lost, repeated);
            }
            previousLast = s.last;
        }
    }
    return 0;
}
