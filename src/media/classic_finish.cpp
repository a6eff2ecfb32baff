// Finishing a file written in fragments (crash-safe while it grows) into a classic MP4 with
// its index at the front: one stream-copy pass into a temporary file beside it, the index
// reserved up front from the fragments' sample tables so no second pass moves the data,
// then fsync, rename over the fragmented file and fsync of the directory.
#include "vodevidedazod.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "media/durable_file.h"
#include "media/ffmpeg_compat.h"
#include "media/media_message.h"
#include "media/mp4_layout.h"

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
int remux(const std::string& path, const std::string& temporary, int64_t fileBytes, int64_t moovBytes,
          int64_t* copied)
{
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
    while ((ret = av_read_frame(c.in, c.packet)) >= 0) {
        // A fragment cut short by a crash: its index names samples the file does not hold.
        const bool whole = c.packet->pos < 0 || c.packet->pos + c.packet->size <= fileBytes;
        if (!whole || (c.packet->flags & AV_PKT_FLAG_CORRUPT)) {
            av_packet_unref(c.packet);
            continue;
        }
        const int i = c.packet->stream_index;
        av_packet_rescale_ts(c.packet, c.in->streams[i]->time_base, c.out->streams[i]->time_base);
        c.packet->pos = -1;
        // In the fragments' order: each stream's dts rise, which is all the muxer needs.
        ret = av_write_frame(c.out, c.packet);
        av_packet_unref(c.packet);  // not taken by the muxer before libavformat 59
        if (ret < 0) {
            return ret;
        }
        ++*copied;
    }
    if (ret != AVERROR_EOF && *copied == 0) {
        return ret;
    }
    if ((ret = av_write_trailer(c.out)) < 0) {
        return ret;
    }
    return avio_closep(&c.out->pb);
}

}  // namespace

int finish_save_mp4_file(const char* path)
{
    if (!path || !*path) {
        return AVERROR(EINVAL);
    }
    const Mp4Layout layout = read_mp4_layout(path);
    if (layout.form == Mp4Layout::kClassic) {
        return 0;
    }
    if (layout.error != 0) {
        return AVERROR(layout.error);
    }
    if (layout.form == Mp4Layout::kNotMp4 && layout.fileBytes != 0) {
        return AVERROR_INVALIDDATA;
    }
    if (layout.form != Mp4Layout::kFragmented || layout.samples == 0) {
        return AVERROR(ENODATA);
    }
    const std::string temporary = std::string(path) + VDZ_FINISHING_SUFFIX;
    int64_t copied = 0;
    int ret = remux(path, temporary, layout.fileBytes, layout.classicMoovBound, &copied);
    if (ret == AVERROR(EINVAL)) {
        // The bound missed a table the muxer wrote after all: room for every table per sample.
        ret = remux(path, temporary, layout.fileBytes, layout.classicMoovBound + 48 * layout.samples + 65536,
                    &copied);
    }
    if (ret >= 0 && copied == 0) {
        ret = AVERROR(ENODATA);
    }
    if (ret >= 0) {
        ret = replace_durably(temporary, path);
    }
    if (ret < 0) {
        ::unlink(temporary.c_str());
        return ret;
    }
    return 1;
}
