// A client of the tests' RTSP servers through libavformat (RTP over TCP unless told
// otherwise), and a decoder that reads the frame marker out of what it gets.
#ifndef VDZ_TESTS_LIVE_INPUT_H
#define VDZ_TESTS_LIVE_INPUT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "frame_marker.h"
#include "media/ffmpeg_compat.h"

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct Received {
    int stream;
    int64_t pts;
    bool key;
    double arrival;  // seconds since the input was opened
};

// One RTSP client session, RTP over the RTSP connection unless told otherwise.
class RtspInput {
public:
    explicit RtspInput(const std::string& url, int64_t socketTimeoutUs = 5'000'000,
                       const char* transport = "tcp")
    {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "rtsp_transport", transport, 0);
        av_dict_set_int(&options, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, socketTimeoutUs, 0);
        status_ = avformat_open_input(&context_, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        opened_ = Clock::now();
        packet_ = av_packet_alloc();
    }
    ~RtspInput()
    {
        av_packet_free(&packet_);
        avformat_close_input(&context_);
    }
    RtspInput(const RtspInput&) = delete;
    RtspInput& operator=(const RtspInput&) = delete;

    int status() const { return status_; }
    AVFormatContext* context() const { return context_; }

    int streamOf(AVMediaType type) const
    {
        return av_find_best_stream(context_, type, -1, -1, nullptr, 0);
    }

    // Reads one packet; the packet stays valid until the next call.
    int read(Received* info = nullptr)
    {
        av_packet_unref(packet_);
        const int status = av_read_frame(context_, packet_);
        if (status >= 0 && info) {
            *info = {packet_->stream_index, packet_->pts, (packet_->flags & AV_PKT_FLAG_KEY) != 0,
                     secondsSince(opened_)};
        }
        return status;
    }
    const AVPacket* packet() const { return packet_; }

    // Packets of one stream for a span of wall-clock time.
    std::vector<Received> readFor(int stream, double seconds)
    {
        std::vector<Received> out;
        const auto start = Clock::now();
        Received info{};
        while (secondsSince(start) < seconds) {
            const int status = read(&info);
            if (status < 0) {
                ADD_FAILURE() << "read failed: " << errorText(status);
                break;
            }
            if (info.stream == stream) {
                out.push_back(info);
            }
        }
        return out;
    }

private:
    AVFormatContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    int status_ = 0;
    Clock::time_point opened_;
};

struct Picture {
    int width, height;
    int32_t marker;
    int64_t pts;  // of the decoded frame
};

// Decodes the video and reads the frame marker out of every picture.
class MarkerDecoder {
public:
    explicit MarkerDecoder(const AVCodecParameters* parameters)
    {
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (!codec) {
            throw std::runtime_error("no decoder");
        }
        context_ = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(context_, parameters);
        context_->thread_count = 1;
        if (avcodec_open2(context_, codec, nullptr) < 0) {
            throw std::runtime_error("cannot open decoder");
        }
        frame_ = av_frame_alloc();
    }
    ~MarkerDecoder()
    {
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    MarkerDecoder(const MarkerDecoder&) = delete;
    MarkerDecoder& operator=(const MarkerDecoder&) = delete;

    // The pictures this packet completes.
    std::vector<Picture> decodePictures(const AVPacket* packet)
    {
        std::vector<Picture> pictures;
        if (avcodec_send_packet(context_, packet) < 0) {
            return pictures;
        }
        while (avcodec_receive_frame(context_, frame_) >= 0) {
            pictures.push_back({frame_->width, frame_->height,
                                vdz_marker_read(frame_->data[0], frame_->linesize[0],
                                                frame_->width, frame_->height),
                                frame_->best_effort_timestamp});
        }
        return pictures;
    }

    // Markers of the pictures this packet completes.
    std::vector<int32_t> decode(const AVPacket* packet)
    {
        std::vector<int32_t> markers;
        for (const Picture& picture : decodePictures(packet)) {
            markers.push_back(picture.marker);
        }
        return markers;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
};

#endif
