/*
 * A background thread opens the stream, decodes its video and appends each frame number it can
 * read, with the time, to a list. The test's thread searches that list under the same mutex. If
 * the stream can't be opened or decoded, the thread finishes early and the list stays empty.
 */
#include "live_markers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "camera/frame_marker.h"

// The thread uses the flag, mutex and list at once, so reader must stay the last member declared:
// members are built in that order.
LiveMarkers::LiveMarkers(const std::string& url) : reader([this, url] { run(url); }) {}

LiveMarkers::~LiveMarkers()
{
    stopping = true;
    reader.join();
}

bool LiveMarkers::waitForFirst(std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!seen.empty()) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int64_t LiveMarkers::seenAt(Clock::time_point t) const
{
    std::lock_guard<std::mutex> lock(mutex);
    int64_t marker = -1;
    // Entries are in time order, as one thread appends them from a steady clock. With 7 seen at
    // 100 ms and 8 at 140 ms, t = 120 gives 7 and t = 90 gives -1.
    for (const Seen& s : seen) {
        if (s.at > t) {
            break;
        }
        marker = s.marker;
    }
    return marker;
}

void LiveMarkers::run(std::string url)
{
    AVFormatContext* in = avformat_alloc_context();
    // Makes a blocking open or read give up once the flag is set; otherwise the destructor's join
    // could hang on a silent camera.
    in->interrupt_callback = {[](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                              &stopping};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    const bool opened = avformat_open_input(&in, url.c_str(), nullptr, &options) >= 0;
    av_dict_free(&options);
    if (!opened) {
        // A failed open has already freed the context.
        return;
    }
    AVCodecContext* decoder = nullptr;
    const AVCodec* codec = nullptr;
    const int video = avformat_find_stream_info(in, nullptr) >= 0
                          ? av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    if (video >= 0 && (codec = avcodec_find_decoder(in->streams[video]->codecpar->codec_id)) &&
        (decoder = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(decoder, in->streams[video]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        while (!stopping && av_read_frame(in, packet) >= 0) {
            if (packet->stream_index == video && avcodec_send_packet(decoder, packet) >= 0) {
                while (avcodec_receive_frame(decoder, frame) >= 0) {
                    const int32_t marker =
                        vdz_marker_read(frame->data[0], frame->linesize[0], frame->width, frame->height);
                    // Negative results are not stored, which keeps -1 free to mean none in seenAt.
                    if (marker >= 0) {
                        std::lock_guard<std::mutex> lock(mutex);
                        seen.push_back({Clock::now(), marker});
                    }
                    av_frame_unref(frame);
                }
            }
            av_packet_unref(packet);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&decoder);
    avformat_close_input(&in);
}
