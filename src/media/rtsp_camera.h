// A camera read through the camera reader of our own (src/rtsp) instead of libavformat's RTSP
// demuxer. The input record it is opened into looks like any other to the writer: its format
// context holds one stream per media played, with codec parameters, extradata and time base
// as libavformat's analysis gives them, but no demuxer; the camera itself rides in the
// context's opaque field and close_input releases it. Its packets are those libavformat would
// give (rtp_timestamps.h), and it is read either by read_input on the recording's own thread
// or, without waiting, by a thread that reads many cameras (shared_reading.h).
#ifndef VDZ_MEDIA_RTSP_CAMERA_H
#define VDZ_MEDIA_RTSP_CAMERA_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "media/ffmpeg_compat.h"
#include "media/packet_sink.h"
#include "media/rtp_timestamps.h"
#include "rtsp/rtsp_client.h"
#include "vodevidedazod.h"

struct RtspCameraSettings {
    std::string url;
    int timeoutMs = 5000;
    bool audio = false;
    bool soundToLibavformat = false;  // rtsp::ClientSettings'
    rtsp::TlsSettings tls;
};

enum class CameraOpen {
    Opened,          // the input holds the camera's streams
    UseLibavformat,  // the reader does not take this camera; message says why
    Failed,          // message says why; refusal names the failures with words of their own
    Stopped,
};

class RtspCamera {
public:
    // Connects, plays and probes the camera into the input (which must hold no context).
    static CameraOpen open(InputWrapper* input, const RtspCameraSettings& settings, const rtsp::StopSignal& stop,
                           std::string& message, rtsp::StartResult::Refusal& refusal);
    // The camera an input was opened into, or null for one of libavformat's.
    static RtspCamera* of(const InputWrapper& input);
    // Releases the camera a context holds (its TEARDOWN sent); for close_input.
    static void release(AVFormatContext* context);

    RtspCamera(const RtspCamera&) = delete;
    RtspCamera& operator=(const RtspCamera&) = delete;
    ~RtspCamera();

    // The next packet, waiting for it: 0, or AVERROR_EOF (the camera closed), AVERROR(ETIMEDOUT)
    // (it went silent), AVERROR_EXIT (stopped), AVERROR(EIO) (it failed; error() says how).
    int read(AVPacket* packet);
    // Whether read may let the camera's bytes gather between reads (rtsp::ReadPace): cheaper,
    // but each packet comes up to a pause later than it arrived.
    void pace_reads(bool on) { client.pace_reads(on); }
    // After a stop, when reads were paced: what was read and not yet handed over, then what
    // waits in the socket, without waiting. An unpaced reader would have read it before.
    void hand_over_received(PacketSink& sink);

    // For a thread that reads many cameras: the socket to wait on, what the connection holds
    // beyond it, and when keep_up is due. read_ready and keep_up hand packets to the sink and
    // return false once reading is over (error() says why).
    int socket() const { return client.socket(); }
    bool has_buffered_input() const { return client.has_buffered_input(); }
    std::chrono::steady_clock::time_point deadline() const { return client.deadline(); }
    bool read_ready(PacketSink& sink);
    bool keep_up();
    // The packets read while probing, to the sink before anything read_ready gives.
    bool hand_over_probed(PacketSink& sink);

    const std::string& error() const { return client.error(); }

private:
    struct Stream {
        AVRational timeBase{1, 90000};
        bool video = false;
        DecodeTimestamps decodeOrder{0};
        int64_t duration = 0;  // of every picture; of every AAC frame
        AVCodecID codec = AV_CODEC_ID_NONE;
        int channels = 1;
    };

    RtspCamera(const rtsp::ClientSettings& settings, const rtsp::StopSignal& stop);
    // Reads until every stream's parameters are known (or the analysis' bounds are reached),
    // then fills the context's streams and turns what was read into packets.
    int probe(AVFormatContext* context, int32_t& videoIndex);
    // A unit as its packet; false for a sender report, which only moves the clocks.
    bool to_packet(rtsp::ReceivedUnit& unit, AVPacket* packet, int& error);
    int queue_packets(std::vector<rtsp::ReceivedUnit>& units);
    // Reading ended by itself: why, once, as libavformat's path says it; what read() returns then.
    int end_reading(rtsp::RtspClient::ReadOutcome outcome);

    rtsp::RtspClient client;
    std::unique_ptr<RtpPresentationClocks> clocks;
    std::vector<Stream> streams;
    std::deque<AVPacket*> ready;  // read and not yet handed over
    std::vector<rtsp::ReceivedUnit> received;
    int ended = 0;  // what read() returns once reading is over
    int timeoutMs = 5000;
};

#endif
