/*
 * Reads a camera through the RTSP client and hands out its media as FFmpeg packets, behind an
 * AVFormatContext that has no demuxer. Opening starts the client, analyses the first units to
 * describe the streams, and queues those same units as packets so that nothing read for the
 * analysis is lost. After that, one caller can pull packets with a blocking read, or a shared
 * thread can push them into a sink. Both ways convert units with the same clocks and per-stream
 * state, so the queued packets must go out before newly read ones. Once reading has ended, the
 * first reason is kept and returned from then on.
 */
#include "media/rtsp_camera.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "codec/sound_frame.h"
#include "media/media_message.h"
#include "media/media_records.h"
#include "media/stream_probe.h"

namespace {

// The bounds of libavformat's stream analysis, as the recorder sets them (save_mp4.cpp).
constexpr size_t kProbeBytes = 1024000;
// Measured on the streams' own timestamps, not on the time spent waiting.
constexpr int64_t kProbeMicros = 3000000;

AVCodecID codec_id_of(rtsp::Codec codec)
{
    switch (codec) {
    case rtsp::Codec::H264: return AV_CODEC_ID_H264;
    case rtsp::Codec::H265: return AV_CODEC_ID_HEVC;
    case rtsp::Codec::AAC: return AV_CODEC_ID_AAC;
    case rtsp::Codec::Opus: return AV_CODEC_ID_OPUS;
    case rtsp::Codec::PCMA: return AV_CODEC_ID_PCM_ALAW;
    case rtsp::Codec::PCMU: return AV_CODEC_ID_PCM_MULAW;
    case rtsp::Codec::Unknown: break;
    }
    return AV_CODEC_ID_NONE;
}

// How far the units read so far span, per stream, in microseconds of the stream's clock.
class ProbeSpan {
public:
    explicit ProbeSpan(size_t streams) : first(streams, kNone), last(streams, kNone) {}

    void note(size_t stream, int64_t timestamp, uint32_t clockRate)
    {
        if (first[stream] == kNone) {
            first[stream] = timestamp;
        }
        last[stream] = timestamp;
        if (clockRate > 0) {
            // A stream at 90000 Hz that has gone from 0 to 270000 spans 3000000, enough to end the
            // analysis. The max keeps the span from shrinking when a timestamp steps back.
            widest = std::max(widest, (last[stream] - first[stream]) * 1000000 / clockRate);
        }
    }
    int64_t micros() const { return widest; }

private:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
    std::vector<int64_t> first;
    std::vector<int64_t> last;
    int64_t widest = 0;
};

// What a sound packet lasts in its stream's time base, the sample rate, as libavformat gives it.
int64_t sound_duration(AVCodecID codec, int64_t aacFrame, int channels, const std::vector<uint8_t>& data)
{
    switch (codec) {
    case AV_CODEC_ID_OPUS: return opus_packet_samples(data.data(), data.size());
    case AV_CODEC_ID_PCM_ALAW:
    // A-law and mu-law take one byte per sample and channel: 160 bytes of mono last 160 ticks, 20
    // ms at 8000 Hz. The max avoids a division by zero when the channel count is not known.
    case AV_CODEC_ID_PCM_MULAW: return static_cast<int64_t>(data.size()) / std::max(channels, 1);
    default: return aacFrame;
    }
}

}  // namespace

RtspCamera::RtspCamera(const rtsp::ClientSettings& settings, const rtsp::StopSignal& stop)
    : client(settings, stop), timeoutMs(settings.timeoutMs)
{
}

// Packets still queued belong to the camera; those already read were moved out to the caller.
RtspCamera::~RtspCamera()
{
    for (AVPacket* packet : ready) {
        av_packet_free(&packet);
    }
}

// The input record is filled in only on success. On the other outcomes the unique_ptr destroys the
// camera and a context already allocated is freed here, so the caller has nothing to clean up.
CameraOpen RtspCamera::open(InputWrapper* input, const RtspCameraSettings& settings, const rtsp::StopSignal& stop,
                            std::string& message, rtsp::StartResult::Refusal& refusal)
{
    rtsp::ClientSettings client;
    client.url = settings.url;
    client.timeoutMs = settings.timeoutMs;
    // As the stall watch gives libavformat's reader until its first packet.
    client.firstMediaTimeoutMs = 2 * settings.timeoutMs;
    client.audio = settings.audio;
    client.soundToLibavformat = settings.soundToLibavformat;
    client.tls = settings.tls;
    client.depacketizing.hevcSplitsInsideStartCodes = VDZ_HEVC_PARSER_SPLITS_INSIDE_START_CODES;
    // The reports come back among the units, and to_packet feeds them to the clocks that tie the
    // streams together.
    client.passSenderReports = true;
    client.log = [](const std::string& line) { media_debug("%s\n", line.c_str()); };
    std::unique_ptr<RtspCamera> camera(new RtspCamera(client, stop));
    const rtsp::StartResult started = camera->client.start();
    // Copied before the outcome is looked at, so the caller gets both whether or not play began.
    message = started.message;
    refusal = started.refusal;
    switch (started.outcome) {
    case rtsp::StartResult::Outcome::Playing: break;
    case rtsp::StartResult::Outcome::UseLibavformat: return CameraOpen::UseLibavformat;
    case rtsp::StartResult::Outcome::Failed: return CameraOpen::Failed;
    case rtsp::StartResult::Outcome::Stopped: return CameraOpen::Stopped;
    }
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        message = "out of memory";
        return CameraOpen::Failed;
    }
    int32_t videoIndex = -1;
    const int probed = camera->probe(context, videoIndex);
    if (probed < 0) {
        avformat_free_context(context);
        if (probed == AVERROR_EXIT) {
            return CameraOpen::Stopped;
        }
        if (probed == AVERROR_DECODER_NOT_FOUND) {
            message = "this FFmpeg has no decoder to analyse the camera's video with";
            return CameraOpen::UseLibavformat;
        }
        message = probed == AVERROR(ENOMEM) ? "out of memory" : "the camera sent no picture: " + camera->error();
        return CameraOpen::Failed;
    }
    // From here the context carries the camera. Freeing a context does not free its opaque
    // pointer, so release must be called first.
    context->opaque = camera.release();
    input->fmtCtx = context;
    input->videoIndex = videoIndex;
    return CameraOpen::Opened;
}

RtspCamera* RtspCamera::of(const InputWrapper& input)
{
    // Only this reader's contexts have no demuxer.
    return input.fmtCtx && !input.fmtCtx->iformat ? static_cast<RtspCamera*>(input.fmtCtx->opaque) : nullptr;
}

void RtspCamera::release(AVFormatContext* context)
{
    // A context with a demuxer was not made here, and its opaque pointer is left alone. Clearing
    // the pointer makes a second call harmless; the context itself stays the caller's to free.
    if (context && !context->iformat) {
        delete static_cast<RtspCamera*>(context->opaque);
        context->opaque = nullptr;
    }
}

int RtspCamera::probe(AVFormatContext* context, int32_t& videoIndex)
{
    const std::vector<rtsp::PlayedMedia>& media = client.media();
    StreamProbe probe;
    std::vector<RtpPresentationClocks::Stream> clockStreams;
    for (const rtsp::PlayedMedia& played : media) {
        const AVCodecID codec = codec_id_of(played.description.codec);
        // Makes open answer UseLibavformat rather than Failed.
        if (rtsp::is_video(played.description.codec) && !avcodec_find_decoder(codec)) {
            return AVERROR_DECODER_NOT_FOUND;  // nothing here to analyse it with
        }
        Stream stream;
        // One tick is one period of the RTP clock, so timestamps need no scaling. The cap is there
        // because the denominator is a signed int.
        stream.timeBase = AVRational{1, static_cast<int>(std::min<uint32_t>(played.description.clockRate, INT32_MAX))};
        stream.video = rtsp::is_video(played.description.codec);
        stream.codec = codec;
        stream.channels = static_cast<int>(std::min(played.description.channels, 8u));
        probe.addStream(codec, stream.video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO,
                        played.description.extradata(), stream.timeBase, stream.timeBase.den, stream.channels);
        // The analysis, the clocks, the streams and the context's streams are all filled in the
        // client's media order, so unit.media indexes each of them.
        clockStreams.push_back({stream.timeBase, played.playRtpTime});
        streams.push_back(stream);
    }
    clocks = std::make_unique<RtpPresentationClocks>(clockStreams, client.play_start_micros());

    std::vector<rtsp::ReceivedUnit> probed;
    std::vector<std::vector<int64_t>> times(media.size());
    ProbeSpan span(media.size());
    size_t bytes = 0;
    bool anyUnit = false;
    // Stops as soon as the analysis has what it needs, or at the limit of bytes or of time,
    // whichever comes first.
    while (!probe.complete() && bytes < kProbeBytes && span.micros() < kProbeMicros) {
        received.clear();
        const rtsp::RtspClient::ReadOutcome outcome = client.read(received);
        for (rtsp::ReceivedUnit& unit : received) {
            if (!unit.senderReport) {
                const rtsp::AccessUnit& au = unit.unit;
                if (probe.take(unit.media, au.data.data(), au.data.size(), au.timestamp, au.keyframe) < 0) {
                    return AVERROR(ENOMEM);
                }
                bytes += au.data.size();
                span.note(unit.media, au.timestamp, media[unit.media].description.clockRate);
                times[unit.media].push_back(au.timestamp);
                anyUnit = true;
            }
            // Sender reports are kept too, in their place among the units, so that the later
            // conversion applies each one just before the packets that followed it. The move comes
            // last because au refers into the unit.
            probed.push_back(std::move(unit));
        }
        // Units that came along with the end were taken above. If there were any, the camera still
        // opens with them, and the end is reported once the queue is empty.
        if (outcome != rtsp::RtspClient::ReadOutcome::Units) {
            end_reading(outcome);
            break;
        }
    }
    // A stop wins even when units were received.
    if (ended == AVERROR_EXIT) {
        return AVERROR_EXIT;
    }
    if (!anyUnit) {
        return AVERROR(EIO);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        AVStream* st = avformat_new_stream(context, nullptr);
        if (!st) {
            return AVERROR(ENOMEM);
        }
        st->id = static_cast<int>(i);
        st->time_base = streams[i].timeBase;
        AVRational frameRate{0, 1};
        int reorder = 0;
        if (probe.fill(i, st->codecpar, frameRate, reorder) < 0) {
            return AVERROR(ENOMEM);
        }
        if (!streams[i].video) {
            if (streams[i].codec == AV_CODEC_ID_AAC) {
                // As libavformat's analysis has it from the decoder.
                streams[i].duration = aac_frame_samples(media[i].description.extradata());
                // An AAC packet's duration is this fixed number of samples, since the packet's
                // size does not tell it.
                st->codecpar->frame_size = static_cast<int>(streams[i].duration);
            }
            continue;
        }
        const AVRational observed = observed_frame_rate(streams[i].timeBase, times[i]);
        // The two rates prefer different sources: this one what the parameter sets name, the
        // average what the timestamps showed. Each falls back on the other, so both agree when
        // only one is known.
        st->r_frame_rate = frameRate.num > 0 ? frameRate : observed;
        st->avg_frame_rate = observed.num > 0 ? observed : frameRate;
        streams[i].decodeOrder = DecodeTimestamps(reorder);
        streams[i].duration = frame_duration(streams[i].timeBase, frameRate, observed);
        // The first video stream becomes the input's video; with none, the index stays -1.
        if (videoIndex < 0) {
            videoIndex = static_cast<int32_t>(i);
        }
    }
    // Must come last, because the conversion uses the clocks and each stream's reorder depth and
    // duration set above.
    return queue_packets(probed);
}

// False with error at 0 means the unit makes no packet, which is normal for a sender report; a
// negative error means out of memory.
bool RtspCamera::to_packet(rtsp::ReceivedUnit& unit, AVPacket* packet, int& error)
{
    error = 0;
    if (unit.senderReport) {
        clocks->senderReport(unit.media, unit.senderReport->ntpTime, unit.senderReport->rtpTimestamp);
        return false;
    }
    Stream& stream = streams[unit.media];
    const std::vector<uint8_t>& data = unit.unit.data;
    // The packet's size is an int and FFmpeg adds its padding to it, so the sum has to fit as
    // well.
    if (data.empty() || data.size() > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
        return false;
    }
    if (av_new_packet(packet, static_cast<int>(data.size())) < 0) {
        error = AVERROR(ENOMEM);
        return false;
    }
    std::memcpy(packet->data, data.data(), data.size());
    // Cut to the 32 bits of the RTP timestamp, since the clocks do their own unwrapping.
    const int64_t pts = clocks->pts(unit.media, static_cast<uint32_t>(unit.unit.timestamp));
    packet->pts = pts;
    // Decoding times depend on the pictures before, so each picture must pass here exactly once
    // and in arrival order. Sound is not reordered and decodes at its pts.
    packet->dts = stream.video ? stream.decodeOrder.dts(pts, unit.unit.bidirectional) : pts;
    packet->duration = stream.video ? stream.duration : sound_duration(stream.codec, stream.duration, stream.channels, data);
    packet->flags = unit.unit.keyframe ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = static_cast<int>(unit.media);
    packet->pos = -1;
    return true;
}

int RtspCamera::queue_packets(std::vector<rtsp::ReceivedUnit>& units)
{
    for (rtsp::ReceivedUnit& unit : units) {
        AVPacket* packet = av_packet_alloc();
        if (!packet) {
            return AVERROR(ENOMEM);
        }
        int error = 0;
        if (to_packet(unit, packet, error)) {
            ready.push_back(packet);
            continue;
        }
        // The unit made no packet, so the empty one is freed. On an error, those already queued
        // stay in ready, to be read or freed with the camera.
        av_packet_free(&packet);
        if (error < 0) {
            return error;
        }
    }
    return 0;
}

// Returns 0 while reading can go on, else the reason it ended. The first reason sticks, so later
// calls neither change it nor log its message again.
int RtspCamera::end_reading(rtsp::RtspClient::ReadOutcome outcome)
{
    if (ended < 0) {
        return ended;
    }
    switch (outcome) {
    case rtsp::RtspClient::ReadOutcome::Units:
        return 0;
    case rtsp::RtspClient::ReadOutcome::Closed:
        ended = AVERROR_EOF;
        break;
    case rtsp::RtspClient::ReadOutcome::TimedOut:
        // The wait before the first media is twice as long, as open set it: with a timeout of
        // 10000 ms the messages say 10 s and 20 s.
        if (client.media_seen()) {
            media_message("Input stalled: nothing received for %d s\n", timeoutMs / 1000);
        } else {
            media_message("Input did not answer within %d s\n", 2 * timeoutMs / 1000);
        }
        ended = AVERROR(ETIMEDOUT);
        break;
    case rtsp::RtspClient::ReadOutcome::Stopped:
        ended = AVERROR_EXIT;
        break;
    case rtsp::RtspClient::ReadOutcome::Failed:
        media_message("Camera reader: %s\n", client.error().c_str());
        ended = AVERROR(EIO);
        break;
    }
    return ended;
}

int RtspCamera::read(AVPacket* packet)
{
    // A read may bring nothing but sender reports, so this goes on until there is a packet or an
    // end. The queue is looked at before ended, so packets that arrived with the end are still
    // delivered.
    while (ready.empty()) {
        if (ended < 0) {
            return ended;
        }
        received.clear();
        const rtsp::RtspClient::ReadOutcome outcome = client.read(received);
        const int queued = queue_packets(received);
        if (queued < 0) {
            return queued;
        }
        // The result is not needed here: the loop finds it in ended once the queue is empty.
        end_reading(outcome);
    }
    AVPacket* next = ready.front();
    ready.pop_front();
    av_packet_move_ref(packet, next);
    av_packet_free(&next);
    return 0;
}

// Passes packets straight to the sink, around the ready queue, so hand_over_probed has to empty
// that queue first or the order breaks. Returns false once reading has ended, after handing over
// what came with the end, and throws when out of memory.
bool RtspCamera::read_ready(PacketSink& sink)
{
    received.clear();
    const rtsp::RtspClient::ReadOutcome outcome = client.read_ready(received);
    for (rtsp::ReceivedUnit& unit : received) {
        std::shared_ptr<AVPacketWrapper> record = make_packet_record();
        int error = 0;
        if (!record) {
            throw std::bad_alloc();
        }
        if (to_packet(unit, record->packet, error)) {
            sink.take(std::move(record));
        } else if (error < 0) {
            throw std::bad_alloc();
        }
    }
    return end_reading(outcome) == 0;
}

void RtspCamera::hand_over_received(PacketSink& sink)
{
    hand_over_probed(sink);
    // After a stop one more round still collects what can be read without waiting. After a close,
    // a timeout or a failure there is no further read.
    if (ended == 0 || ended == AVERROR_EXIT) {
        read_ready(sink);
    }
}

bool RtspCamera::keep_up()
{
    // On a thread that reads many cameras a keep-alive must not wait for a socket that will
    // not take a few hundred bytes: such a camera no longer reads what it is sent.
    return end_reading(client.keep_up(0)) == 0;
}

bool RtspCamera::hand_over_probed(PacketSink& sink)
{
    while (!ready.empty()) {
        // Allocated before the packet leaves the queue, so running out of memory drops nothing:
        // the rest stays in ready.
        std::shared_ptr<AVPacketWrapper> record = make_packet_record();
        if (!record) {
            return false;
        }
        AVPacket* next = ready.front();
        ready.pop_front();
        av_packet_move_ref(record->packet, next);
        av_packet_free(&next);
        sink.take(std::move(record));
    }
    // False also when the camera ended during the analysis; its packets have reached the sink by
    // then.
    return ended == 0;
}
