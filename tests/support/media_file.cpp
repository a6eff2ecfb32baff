/*
 * Opens media files with libavformat and reports what they hold: streams and packets as stored,
 * the top-level MP4 boxes, or the pictures as decoded. read_media_file copies what it needs out of
 * libavformat, so a MediaFile outlives the input it came from. The two decoding functions share
 * one pattern: send a packet, drain the frames that are ready, and after the last packet send a
 * null one to get those held back.
 */
#include "media_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>

#include "camera/frame_marker.h"

namespace {

// avformat_close_input wants the address of the pointer, so it clears this local copy and not the
// unique_ptr's.
struct InputCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// A path, never a URL: a reported "pipe:x_1.mp4" is a file in the working directory.
Input open(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, ("file:" + path).c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    Input input(ctx);
    // input already owns ctx here, so a failed probe closes the file. A failed open needs no
    // closing, since avformat_open_input frees the context itself.
    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        return nullptr;
    }
    return input;
}

}  // namespace

int MediaFile::videoStream() const
{
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].type == AVMEDIA_TYPE_VIDEO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Keeps file order, which is decoding order. No packet matches -1, so the result of videoStream()
// can be passed without a check.
std::vector<PacketInfo> MediaFile::packetsOf(int stream) const
{
    std::vector<PacketInfo> out;
    std::copy_if(packets.begin(), packets.end(), std::back_inserter(out),
                 [&](const PacketInfo& p) { return p.stream == stream; });
    return out;
}

double MediaFile::firstSeconds(int stream) const
{
    const std::vector<PacketInfo> packets = packetsOf(stream);
    // This is the first packet in the file, not the smallest pts. At a time base of 1/90000 a pts
    // of 3000 gives 0.033 s; a stream without packets gives NAN.
    return packets.empty() ? NAN
                           : static_cast<double>(packets.front().pts) * av_q2d(streams[static_cast<size_t>(stream)].timeBase);
}

double MediaFile::videoSeconds() const
{
    const int v = videoStream();
    const std::vector<PacketInfo> video = packetsOf(v);
    if (video.empty()) {
        return 0;
    }
    int64_t first = video.front().pts;
    int64_t end = first;
    // Both ends are searched for, because packets with reordered frames are not stored by pts.
    // With pts 0, 3, 1, 2 and a duration of 1 the span is 0 to 4, while the last packet alone
    // would end it at 3.
    for (const PacketInfo& p : video) {
        first = std::min(first, p.pts);
        end = std::max(end, p.pts + p.duration);
    }
    return static_cast<double>(end - first) * av_q2d(streams[v].timeBase);
}

MediaFile read_media_file(const std::string& path)
{
    MediaFile file;
    Input input = open(path);
    if (!input) {
        return file;
    }
    file.ok = true;
    // start_time counts in units of AV_TIME_BASE, so 1500000 becomes 1.5 s.
    file.startSeconds = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time / double(AV_TIME_BASE);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        StreamInfo info;
        info.type = st->codecpar->codec_type;
        info.codec = st->codecpar->codec_id;
        info.width = st->codecpar->width;
        info.height = st->codecpar->height;
        info.extradataSize = st->codecpar->extradata_size;
        info.timeBase = st->time_base;
        file.streams.push_back(info);
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
        const std::string_view bytes(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
        // The hash is taken while the packet still holds its bytes; av_packet_unref lets go of
        // them.
        file.packets.push_back({packet->stream_index, packet->pts, packet->dts, packet->duration,
                                (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->size, packet->pos,
                                std::hash<std::string_view>{}(bytes)});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return file;
}

std::vector<std::string> mp4_top_level_boxes(const std::string& path)
{
    std::vector<std::string> boxes;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        return boxes;
    }
    unsigned char header[16];
    long offset = 0;
    // A box starts with a big-endian 32-bit size, which counts the header too, and a
    // four-character type. A size of 32 at offset 0 puts the next header at 32. Seeking past the
    // end succeeds, so it is the short read that ends the walk.
    while (std::fseek(f.get(), offset, SEEK_SET) == 0 && std::fread(header, 1, 8, f.get()) == 8) {
        uint64_t size = (uint64_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // A size of 1 means that the real size follows the type as 64 bits.
        if (size == 1) {
            if (std::fread(header + 8, 1, 8, f.get()) != 8) {
                break;
            }
            size = 0;
            for (int i = 8; i < 16; ++i) {
                size = (size << 8) | header[i];
            }
        }
        // Size 0 marks a box that runs to the end of the file, and anything else below 8 could not
        // hold its own header. The box's type is listed already; going on from 0 would read the
        // same header forever.
        if (size < 8) {
            break;
        }
        offset += static_cast<long>(size);
    }
    return boxes;
}

// A refused packet turns the result into -1, but decoding goes on, so markers may be filled even
// then.
int decode_video(const std::string& path, std::vector<int64_t>* markers, int maxFrames)
{
    Input input = open(path);
    if (!input) {
        return -1;
    }
    const int v = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) {
        return -1;
    }
    const AVCodec* codec = avcodec_find_decoder(input->streams[v]->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> dec(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    // avcodec_alloc_context3 accepts a null codec, so a missing decoder shows in codec and not in
    // dec.
    if (!codec || !dec || avcodec_parameters_to_context(dec.get(), input->streams[v]->codecpar) < 0 ||
        avcodec_open2(dec.get(), codec, nullptr) < 0) {
        return -1;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    bool failed = false;
    auto drain = [&]() {
        // The loop ends when the decoder wants more input or is fully drained; one packet may give
        // no frame or several.
        while (avcodec_receive_frame(dec.get(), frame) >= 0) {
            if (markers) {
                markers->push_back(vdz_marker_read(frame->data[0], frame->linesize[0], frame->width,
                                                     frame->height));
            }
            ++frames;
            av_frame_unref(frame);
        }
    };
    // maxFrames is checked between packets and stops the reading. Frames the decoder still holds
    // are counted after it, so the result can be above maxFrames.
    while ((maxFrames < 0 || frames < maxFrames) && av_read_frame(input.get(), packet) >= 0) {
        if (packet->stream_index == v) {
            if (avcodec_send_packet(dec.get(), packet) < 0) {
                failed = true;
            }
            drain();
        }
        av_packet_unref(packet);
    }
    // The null packet switches the decoder to draining, without which frames delayed for
    // reordering would be missing from the count.
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    return failed ? -1 : frames;
}

bool is_key_frame(const AVFrame* frame)
{
#ifdef AV_FRAME_FLAG_KEY
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

DecodedVideo decode_video_frames(const std::string& path)
{
    DecodedVideo out;
    Input input = open(path);
    if (!input) {
        return out;
    }
    const int v = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) {
        return out;
    }
    const AVCodec* codec = avcodec_find_decoder(input->streams[v]->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> dec(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!codec || !dec || avcodec_parameters_to_context(dec.get(), input->streams[v]->codecpar) < 0) {
        return out;
    }
    dec->thread_count = 1;  // errors belong to the frame they are counted for
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
        return out;
    }
    // Set once the decoder is open. From here on, refused packets add to errors and leave ok true,
    // unlike in decode_video, which returns -1 for them.
    out.ok = true;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(dec.get(), frame) >= 0) {
            // Frames come out in the order shown, so this is the first one shown, whatever packet
            // it came from.
            if (out.frames == 0) {
                out.firstIsKey = is_key_frame(frame);
                out.firstPts = frame->best_effort_timestamp;
            }
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
                ++out.errors;
            }
            out.markers.push_back(vdz_marker_read(frame->data[0], frame->linesize[0], frame->width, frame->height));
            ++out.frames;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(input.get(), packet) >= 0) {
        if (packet->stream_index == v) {
            if (avcodec_send_packet(dec.get(), packet) < 0) {
                ++out.errors;
            }
            drain();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    return out;
}
