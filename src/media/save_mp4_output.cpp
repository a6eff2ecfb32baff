// Output side of the media layer: one MP4 file, written from its first video keyframe on
// with every stream's timestamps rebased to the file's start: one origin per stream for pts
// and dts alike, so that reordered frames keep their distance between the two.
#include "vodevidedazod.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "codec/parameter_sets.h"
#include "media/ffmpeg_compat.h"
#include "media/media_message.h"
#include "media/output_file.h"
#include "media/output_state.h"
#include "media/packet_info.h"
#include "media/picture_packets.h"
#include "media/save_mp4_output.h"
#include "media/stream_codec.h"
#include "mp4/first_frame_date.h"
#include "mp4/index_size.h"

namespace {

constexpr int kRescaleRounding = AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX;
constexpr int64_t kUnset = -1;
const char kFileProtocol[] = "file";

// Timestamp minus origin; saturates where int64 cannot hold the difference.
int64_t saturating_sub(int64_t a, int64_t b)
{
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min() + 1;
    }
    return out;
}

// Rebases one timestamp on its stream's origin. A missing timestamp stays missing.
int64_t rebase(int64_t ts, int64_t origin, AVRational from, AVRational to)
{
    if (ts == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return av_rescale_q_rnd(saturating_sub(ts, origin), from, to, static_cast<AVRounding>(kRescaleRounding));
}

// Milliseconds of a rebased pts: num / den * pts * 1000 in double, truncated toward zero.
// The order of the operations is deliberate; it decides the last millisecond.
int32_t elapsed_ms(AVRational time_base, int64_t pts)
{
    if (pts == AV_NOPTS_VALUE) {
        return 0;
    }
    const double ms = static_cast<double>(time_base.num) / static_cast<double>(time_base.den) *
                      static_cast<double>(pts) * 1000.0;
    if (!(ms < 2147483647.0)) {
        return std::numeric_limits<int32_t>::max();
    }
    if (!(ms > -2147483648.0)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(ms);
}

// A file may only begin at a video keyframe with a pts: that pts is presented at 0. Its dts
// may be missing (reordered streams begin so over RTSP) and is then made sound.
bool can_start_file(const AVPacket* packet, int video_index)
{
    return is_video_keyframe(*packet, video_index) && packet->pts != AV_NOPTS_VALUE;
}

// Negative when closing the file failed (its last buffered bytes were not written).
int release_context(OutputWrapper* output)
{
    const int ret = close_output_file(output->fmtCtx);
    delete output_state(*output);
    output->fmtCtx->opaque = nullptr;
    avformat_free_context(output->fmtCtx);
    output->fmtCtx = nullptr;
    return ret;
}

// H.264 and HEVC from RTSP: the header waits for the first keyframe, which may bring the
// parameter sets the SDP lacks. Files (ISO-form extradata) are written at once.
bool header_waits_for_keyframe(const OutputWrapper* output)
{
    const InputWrapper* input = output->input;
    return input->videoIndex >= 0 && static_cast<unsigned>(input->videoIndex) < output->fmtCtx->nb_streams &&
           judges_pictures(*input, input->videoIndex);
}

// The keyframe's own parameter sets become the stream's decoder configuration; without
// any, the input's stays.
int use_parameter_sets_of(AVStream* stream, const AVPacket* keyframe)
{
    const NalCodec* codec = nal_codec_of(stream->codecpar->codec_id);
    const std::vector<uint8_t> sets =
        codec ? in_band_parameter_sets(*codec, keyframe->data, static_cast<size_t>(keyframe->size))
              : std::vector<uint8_t>{};
    if (sets.empty()) {
        return 0;
    }
    uint8_t* extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata) {
        return AVERROR(ENOMEM);
    }
    std::memcpy(extradata, sets.data(), sets.size());
    av_freep(&stream->codecpar->extradata);
    stream->codecpar->extradata = extradata;
    stream->codecpar->extradata_size = static_cast<int>(sets.size());
    return 0;
}

// Samples per second of a stream, for sizing the classic index: the video's frame rate
// (30 when the input does not say, at most 240), audio frames per second (1024 samples a
// frame when the codec does not say, at most 1000 frames), 10 for anything else.
double samples_per_second(const AVStream* stream)
{
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        AVRational rate = stream->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) {
            rate = stream->r_frame_rate;
        }
        const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30.0;
        return std::min(std::max(fps, 1.0), 240.0);
    }
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
        const int frame = par->frame_size > 0 ? par->frame_size : 1024;
        return std::min(std::max(double(par->sample_rate) / frame, 1.0), 1000.0);
    }
    return 10.0;
}

// Whether the file is written as a recording's are, the only form whose index the close
// writes in place.
bool writes_recording_fragments(const AVDictionary* options)
{
    const AVDictionaryEntry* flags = av_dict_get(options, "movflags", nullptr, 0);
    return flags && std::strcmp(flags->value, kRecordingMovflags) == 0;
}

// The wall clock of the file's first frame, which the header is written for: what places the
// file's frames in time beyond the second its name gives. A host's own date is kept.
void set_first_frame_date(OutputWrapper* output)
{
    AVFormatContext* out = output->fmtCtx;
    if (av_dict_get(out->metadata, "date", nullptr, 0)) {
        return;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string date = format_first_frame_date(double(now.tv_sec) + now.tv_nsec / 1e9);
    if (av_dict_set(&out->metadata, "date", date.c_str(), 0) < 0) {
        media_debug("No first frame date for %s\n", output->filename);
    }
}

int64_t index_room_of(const AVFormatContext* out, const OutputState& state, const AVFormatContext* in);

int write_header(OutputWrapper* output)
{
    const bool reserve = writes_recording_fragments(output->options);
    set_first_frame_date(output);
    if (avformat_write_header(output->fmtCtx, &output->options) < 0) {
        media_message("Error occured when opening output URL\n");
        return -1;
    }
    if (reserve) {
        // With delay_moov the header writes nothing (ftyp comes with the first fragment), so
        // the room comes first; were it ftyp, the room would follow it, which the finish
        // takes as well. Through the muxer's own writer, so that every position the muxer
        // records or writes accounts for it; the fragmented muxer never seeks back.
        const OutputState* state = output_state(*output);
        const int64_t room = index_room_of(output->fmtCtx, *state, output->input->fmtCtx);
        if (write_index_room(output->fmtCtx->pb, room) < 0) {
            media_message("Error occured when opening output URL\n");
            return -1;
        }
    }
    return 0;
}

// Whether the file can carry a stream: MP4 takes neither G.711 nor most other codecs a
// camera's SDP may name, and a muxer that refuses one stream refuses the whole file.
bool mp4_carries(const AVFormatContext* out, const AVCodecParameters* par)
{
    return par->codec_type == AVMEDIA_TYPE_VIDEO ||
           avformat_query_codec(out->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

// One stream in the file for each input stream it can carry, in the input's order: the
// same index as long as every stream is carried.
int add_streams(OutputWrapper* output, OutputState& state, const ConvertedStreams* converted)
{
    AVFormatContext* in = output->input->fmtCtx;
    AVFormatContext* out = output->fmtCtx;
    const unsigned count = in->nb_streams < VDZ_MAX_STREAMS ? in->nb_streams : VDZ_MAX_STREAMS;
    for (unsigned i = 0; i < count; ++i) {
        AVStream* in_stream = in->streams[i];
        const AVCodecParameters* par =
            converted && converted->parameters[i] ? converted->parameters[i] : in_stream->codecpar;
        if (!mp4_carries(out, par)) {
            continue;
        }
#if VDZ_HAVE_STREAM_CODEC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        AVStream* out_stream = avformat_new_stream(out, in_stream->codec->codec);
#else
        AVStream* out_stream = avformat_new_stream(out, nullptr);
#endif
        if (!out_stream) {
            media_message("Failed allocating output stream.\n");
            return -1;
        }
        if (avcodec_parameters_copy(out_stream->codecpar, par) < 0 ||
            complete_opus_parameters(out_stream->codecpar) < 0) {
            media_message("Failed to copy context from input to output stream codec context\n");
            return -1;
        }
        state.outputIndex[i] = out_stream->index;
        state.inputIndex[out_stream->index] = static_cast<int>(i);
        // The input's tag belongs to the input container; let the MP4 muxer choose its own.
        out_stream->codecpar->codec_tag = 0;
#if VDZ_HAVE_STREAM_CODEC
        out_stream->codec->codec_tag = 0;
        if (out->oformat->flags & AVFMT_GLOBALHEADER) {
            out_stream->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
#pragma GCC diagnostic pop
#endif
    }
    return 0;
}

// The classic index's room for the file's streams: the video's frame rate from the input,
// which knows it; the sound's frames as the file carries them (a conversion's).
int64_t index_room_of(const AVFormatContext* out, const OutputState& state, const AVFormatContext* in)
{
    IndexRoom room(state.segmentSeconds);
    for (unsigned o = 0; o < out->nb_streams; ++o) {
        const AVStream* written = out->streams[o];
        const int i = state.inputIndex[o];
        const bool video = written->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        room.addTrack(samples_per_second(video && i >= 0 && in ? in->streams[i] : written));
    }
    return room.bytes();
}

// How far from the file's start the first packet of another stream may lie and still be
// on the video's clock. The streams of one RTSP session are (libavformat lines them up by
// the camera's sender reports); a second apart, they are not, whatever the reason.
constexpr int64_t kSameClockMicros = 1000000;

// Places a stream beside the file's video on its first packet offered to the file: on the
// video's origin, so that sound and pictures keep the distance the camera gave them (the
// sound starting a little after the pictures), unless its clock is plainly another one.
// False while the packet is left out: a video stream waits for its own keyframe, and a
// packet from before the file's start belongs to the file before.
bool place_beside_video(OutputWrapper* output, OutputState& state, const AVPacket& packet)
{
    const int i = packet.stream_index;
    const int v = output->input->videoIndex;
    const AVStream* stream = output->input->fmtCtx->streams[i];
    const AVStream* video = output->input->fmtCtx->streams[v];
    const int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    const int64_t origin = av_rescale_q(output->firstPts[v], video->time_base, stream->time_base);
    if (!state.placed[i]) {
        state.placed[i] = true;
        const int64_t apart = av_rescale_q(saturating_sub(ts, origin), stream->time_base, AV_TIME_BASE_Q);
        state.ownClock[i] = apart > kSameClockMicros || apart < -kSameClockMicros;
    }
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(packet.flags & AV_PKT_FLAG_KEY)) {
        ++state.heldBack[i];
        return false;
    }
    if (state.ownClock[i]) {
        output->firstPts[i] = ts;
    } else if (ts < origin) {
        return false;
    } else {
        output->firstPts[i] = origin;
    }
    output->firstDts[i] = output->firstPts[i];
    return true;
}

}  // namespace

void init_output(OutputWrapper* output, InputWrapper* input, const char* path)
{
    output->input = input;
    output->options = nullptr;
    output->fmtCtx = nullptr;
    output->started = 0;
    for (int i = 0; i < VDZ_MAX_STREAMS; ++i) {
        output->firstPts[i] = kUnset;
        output->firstDts[i] = kUnset;
    }
    // A path that does not fit is left empty, and open_output refuses it.
    output->filename[0] = '\0';
    const size_t length = path ? std::strlen(path) : sizeof output->filename;
    if (length < sizeof output->filename) {
        std::memcpy(output->filename, path, length + 1);
    }
}

// On failure the partial context is released at once, so that a context left in the
// record always has its header written: the only state in which FFmpeg allows a trailer.
// The path is a local file whatever it looks like ("pipe:x", "tcp://..." and "file:..." are
// names like any other), and the file is MP4 whatever its extension: the context's own
// address, which the muxer opens again to move the index to the front, is the file's too.
int32_t open_output(OutputWrapper* output)
{
    return open_segment_output(output, 0, nullptr);
}

int32_t open_segment_output(OutputWrapper* output, int32_t segmentSeconds, const ConvertedStreams* converted, int fd)
{
    if (output->filename[0] == '\0' || !output->input || !output->input->fmtCtx) {
        media_message("Could not create output context\n");
        return -1;
    }
    const std::string address = std::string("file:") + output->filename;
    avformat_alloc_output_context2(&output->fmtCtx, nullptr, "mp4", address.c_str());
    if (!output->fmtCtx ||
        av_opt_set(output->fmtCtx, "protocol_whitelist", kFileProtocol, 0) < 0) {
        media_message("Could not create output context\n");
        if (output->fmtCtx) {
            release_context(output);
        }
        return -1;
    }
    OutputState* state = new (std::nothrow) OutputState();
    if (!state) {
        media_message("Could not create output context\n");
        release_context(output);
        return -1;
    }
    state->segmentSeconds = segmentSeconds;
    output->fmtCtx->opaque = state;
    if (add_streams(output, *state, converted) < 0) {
        release_context(output);
        return -1;
    }
    const bool owned = fd < 0;
    if (owned) {
        fd = ::open(output->filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    const int opened = fd < 0 ? AVERROR(errno) : open_output_file(output->fmtCtx, fd, owned);
    if (opened < 0) {
        media_message_if_out_of_descriptors(opened);
        media_message("Could not open output URL '%s'\n", output->filename);
        release_context(output);
        return -1;
    }
    state->headerPending = header_waits_for_keyframe(output);
    if (!state->headerPending && write_header(output) < 0) {
        release_context(output);
        return -1;
    }
    return 0;
}

int32_t write_frame(OutputWrapper* output, AVPacket* packet)
{
    AVFormatContext* out = output->fmtCtx;
    const InputWrapper* input = output->input;
    const int i = packet->stream_index;
    OutputState* state = output_state(*output);
    // Packets of streams the file has no room or no stream for are left to their owner.
    if (!out || i < 0 || i >= VDZ_MAX_STREAMS || static_cast<unsigned>(i) >= input->fmtCtx->nb_streams ||
        state->outputIndex[i] < 0) {
        return 0;
    }
    AVStream* written = out->streams[state->outputIndex[i]];
    if (!output->started) {
        if (!can_start_file(packet, input->videoIndex)) {
            return 0;
        }
        if (state->headerPending) {
            state->headerPending = false;
            if (use_parameter_sets_of(written, packet) < 0 || write_header(output) < 0) {
                state->headerFailed = true;
                return -1;
            }
        }
        output->started = 1;
    }
    if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
        ++state->refused;  // nowhere to place it in time
        av_packet_unref(packet);
        return 0;
    }
    if (output->firstPts[i] == kUnset) {
        if (i == input->videoIndex) {
            // The file's first keyframe: its pts is presented at 0.
            output->firstPts[i] = packet->pts;
            output->firstDts[i] = packet->pts;
        } else if (!place_beside_video(output, *state, *packet)) {
            return 0;
        }
    }
    if (packet->dts == AV_NOPTS_VALUE) {
        // No earlier packet: decoded where it is shown. Otherwise right after the last one.
        packet->dts = state->lastDts[i] == AV_NOPTS_VALUE ? packet->pts : state->lastDts[i] + 1;
    }
    const int64_t dts = packet->dts;

    const AVRational in_tb = input->fmtCtx->streams[i]->time_base;
    const AVRational out_tb = written->time_base;
    packet->pts = rebase(packet->pts, output->firstPts[i], in_tb, out_tb);
    packet->dts = rebase(packet->dts, output->firstDts[i], in_tb, out_tb);
    packet->duration = av_rescale_q(packet->duration, in_tb, out_tb);
    packet->pos = -1;
    packet->stream_index = written->index;
    const int32_t ms = i == input->videoIndex ? elapsed_ms(out_tb, packet->pts) : 0;

    // The muxer takes the packet's data whatever the result. What it wrote for the packet
    // goes to the file in one write.
    int ret = av_interleaved_write_frame(out, packet);
    if (ret >= 0 || ret == AVERROR(EINVAL)) {
        const int written = write_out_output_file(out, false);
        ret = written < 0 ? written : ret;
    }
    if (ret >= 0) {
        state->lastDts[i] = std::max(state->lastDts[i], dts);
        return ms < 0 ? 0 : ms;
    }
    if (ret == AVERROR(EINVAL)) {
        ++state->refused;
        return 0;
    }
    media_message("Error muxing packet.error code %d\n", ret);
    return -1;
}

OutputState::OutputState()
{
    for (int i = 0; i < VDZ_MAX_STREAMS; ++i) {
        outputIndex[i] = -1;
        inputIndex[i] = -1;
        lastDts[i] = AV_NOPTS_VALUE;
        placed[i] = false;
        ownClock[i] = false;
        heldBack[i] = 0;
    }
}

OutputState* output_state(const OutputWrapper& output)
{
    return output.fmtCtx ? static_cast<OutputState*>(output.fmtCtx->opaque) : nullptr;
}

int32_t finish_output(OutputWrapper* output, int64_t* refused)
{
    if (refused) {
        *refused = 0;
    }
    if (!output->fmtCtx) {
        return 0;
    }
    const OutputState* state = output_state(*output);
    if (refused) {
        *refused = state->refused;
    }
    if (state->refused > 0) {
        media_message("%lld packets refused in %s\n", static_cast<long long>(state->refused), output->filename);
    }
    for (int i = 0; i < VDZ_MAX_STREAMS; ++i) {
        if (state->heldBack[i] > 0) {
            media_debug("%lld packets of video stream %d before its first keyframe left out of %s\n",
                        static_cast<long long>(state->heldBack[i]), i, output->filename);
        }
    }
    // A file whose header never came (no keyframe) has nothing a trailer could end.
    const bool headerWritten = !state->headerPending && !state->headerFailed;
    int trailer = headerWritten ? av_write_trailer(output->fmtCtx) : 0;
    if (trailer >= 0) {
        trailer = write_out_output_file(output->fmtCtx, true);
    }
    const bool failed = state->headerFailed;
    const int closed = release_context(output);
    return trailer < 0 || closed < 0 || failed ? -1 : 0;
}

int64_t output_writes(const OutputWrapper* output)
{
    return output_file_writes(output->fmtCtx);
}

void close_output(OutputWrapper* output)
{
    finish_output(output);
    if (output->options) {
        av_dict_free(&output->options);
    }
}

int64_t classic_index_room(const AVFormatContext* out, int32_t segmentSeconds, const AVFormatContext* in)
{
    IndexRoom room(segmentSeconds);
    for (unsigned i = 0; i < out->nb_streams; ++i) {
        const AVStream* source = in && i < in->nb_streams ? in->streams[i] : out->streams[i];
        room.addTrack(samples_per_second(source));
    }
    return room.bytes();
}

int write_index_room(AVIOContext* pb, int64_t bytes)
{
    avio_wb32(pb, static_cast<unsigned>(bytes));
    avio_write(pb, reinterpret_cast<const unsigned char*>("free"), 4);
    static const unsigned char zeros[4096] = {};
    for (int64_t left = bytes - 8; left > 0; left -= int64_t(sizeof zeros)) {
        avio_write(pb, zeros, static_cast<int>(std::min<int64_t>(left, sizeof zeros)));
    }
    return pb->error < 0 ? pb->error : 0;
}
