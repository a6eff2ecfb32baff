// Finishing by a stream copy: one pass, with the index reserved up front from the fragments'
// sample tables so that no second pass moves the data.
#include "media/classic_remux.h"

#include <cerrno>
#include <string>
#include <vector>

#include "media/ffmpeg_compat.h"
#include "mp4/index_size.h"

namespace {

struct Contexts {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = nullptr;
    ~Contexts()
    {
        av_packet_free(&packet);
        if (out) {
            if (out->pb) {
                avio_closep(&out->pb);
            }
            avformat_free_context(out);
        }
        avformat_close_input(&in);
    }
};

// Copies every complete sample of the fragmented file at path into a classic file at
// temporary, with moovBytes reserved for the index. AVERROR(EINVAL) from the trailer means
// the reservation was too small.
// The demuxer gives samples of fragments no duration, and the muxer takes a sample's duration
// for the track's end: each packet waits for the next of its stream, whose dts gives it; the
// last one takes what its fragment says, or the step before it.
class Durations {
public:
    Durations(const AVFormatContext* in, const Mp4Layout& layout) : in(in), layout(layout), streams(in->nb_streams) {}
    ~Durations()
    {
        for (Stream& s : streams) {
            av_packet_free(&s.held);
        }
    }

    // Takes packet (its reference moves) and writes the one it releases, if any.
    int pass(AVPacket* packet, AVFormatContext* out)
    {
        Stream& s = streams[static_cast<size_t>(packet->stream_index)];
        int ret = 0;
        if (s.held) {
            const int64_t step = packet->dts - s.held->dts;
            if (s.held->duration <= 0 && step > 0) {
                s.held->duration = step;
            }
            s.step = step > 0 ? step : s.step;
            ret = write(s, out);
        } else if (!(s.held = av_packet_alloc())) {
            return AVERROR(ENOMEM);
        }
        av_packet_move_ref(s.held, packet);
        ++s.count;
        return ret;
    }

    int flush(AVFormatContext* out)
    {
        for (size_t i = 0; i < streams.size(); ++i) {
            Stream& s = streams[i];
            if (!s.held || !s.held->data) {
                continue;
            }
            const auto end = layout.trackEnds.find(static_cast<uint32_t>(in->streams[i]->id));
            const bool lastOfFile = end != layout.trackEnds.end() && end->second.samples == s.count;
            if (s.held->duration <= 0) {
                s.held->duration = lastOfFile && end->second.lastDuration > 0 ? end->second.lastDuration : s.step;
            }
            if (const int ret = write(s, out)) {
                return ret;
            }
        }
        return 0;
    }

private:
    struct Stream {
        AVPacket* held = nullptr;
        int64_t step = 0;
        int64_t count = 0;
    };

    int write(Stream& s, AVFormatContext* out)
    {
        const int i = s.held->stream_index;
        av_packet_rescale_ts(s.held, in->streams[i]->time_base, out->streams[i]->time_base);
        s.held->pos = -1;
        // In the fragments' order: each stream's dts rise, which is all the muxer needs.
        const int ret = av_write_frame(out, s.held);
        av_packet_unref(s.held);  // not taken by the muxer before libavformat 59
        return ret < 0 ? ret : 0;
    }

    const AVFormatContext* in;
    const Mp4Layout& layout;
    std::vector<Stream> streams;
};

int remux(const std::string& path, const std::string& temporary, const Mp4Layout& layout, int64_t moovBytes,
          int64_t* copied)
{
    const int64_t fileBytes = layout.fileBytes;
    Contexts c;
    // Local files whatever the names look like, as the recording's own output. The format is
    // named, not probed: probing costs more than the rest of opening.
    const std::string source = "file:" + path;
    const std::string target = "file:" + temporary;
    AVDictionary* local = nullptr;
    av_dict_set(&local, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&c.in, source.c_str(), av_find_input_format("mp4"), &local);
    av_dict_free(&local);
    if (ret < 0) {
        return ret;
    }
    // The index names no audio frame size, and without it the muxer ends an audio track at
    // its last timestamp, hiding its last frame; probing finds it. Video needs no probing.
    for (unsigned i = 0; i < c.in->nb_streams; ++i) {
        if (c.in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            c.in->streams[i]->codecpar->frame_size == 0) {
            if ((ret = avformat_find_stream_info(c.in, nullptr)) < 0) {
                return ret;
            }
            break;
        }
    }
    ret = avformat_alloc_output_context2(&c.out, nullptr, "mp4", target.c_str());
    if (ret < 0) {
        return ret;
    }
    for (unsigned i = 0; i < c.in->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(c.out, nullptr);
        if (!stream) {
            return AVERROR(ENOMEM);
        }
        if ((ret = avcodec_parameters_copy(stream->codecpar, c.in->streams[i]->codecpar)) < 0) {
            return ret;
        }
        stream->codecpar->codec_tag = 0;
        // The muxer derives the track's timescale from this: the same as the fragments had.
        stream->time_base = c.in->streams[i]->time_base;
    }
    av_dict_set(&local, "protocol_whitelist", "file", 0);
    ret = avio_open2(&c.out->pb, target.c_str(), AVIO_FLAG_WRITE, nullptr, &local);
    av_dict_free(&local);
    if (ret < 0) {
        return ret;
    }
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "moov_size", moovBytes, 0);
    ret = avformat_write_header(c.out, &options);
    av_dict_free(&options);
    if (ret < 0) {
        return ret;
    }
    c.packet = av_packet_alloc();
    if (!c.packet) {
        return AVERROR(ENOMEM);
    }
    *copied = 0;
    Durations durations(c.in, layout);
    while ((ret = av_read_frame(c.in, c.packet)) >= 0) {
        // A fragment cut short by a crash: its index names samples the file does not hold.
        const bool whole = c.packet->pos < 0 || c.packet->pos + c.packet->size <= fileBytes;
        if (!whole || (c.packet->flags & AV_PKT_FLAG_CORRUPT)) {
            av_packet_unref(c.packet);
            continue;
        }
        if ((ret = durations.pass(c.packet, c.out)) < 0) {
            return ret;
        }
        ++*copied;
    }
    if (ret != AVERROR_EOF && *copied == 0) {
        return ret;
    }
    if ((ret = durations.flush(c.out)) < 0) {
        return ret;
    }
    if ((ret = av_write_trailer(c.out)) < 0) {
        return ret;
    }
    return avio_closep(&c.out->pb);
}

}  // namespace

int write_classic_by_remux(const std::string& path, const std::string& temporary, const Mp4Layout& layout)
{
    int64_t copied = 0;
    int ret = remux(path, temporary, layout, layout.classicMoovBound, &copied);
    if (ret == AVERROR(EINVAL)) {
        // The bound missed a table the muxer wrote after all: room for every table per sample.
        ret = remux(path, temporary, layout, index_bound_with_every_table(layout.classicMoovBound, layout.samples),
                    &copied);
    }
    return ret >= 0 && copied == 0 ? AVERROR(ENODATA) : ret;
}

int invalid_data_error()
{
    return AVERROR_INVALIDDATA;
}
