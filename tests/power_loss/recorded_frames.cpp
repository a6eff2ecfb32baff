/*
 * Reads finished recordings back and ties their video packets to the moments the replayed log
 * wrote them. The constructor demuxes and decodes the files of a folder, looks up in the replay
 * the first write that covers a packet's last byte, and works back from those times to when each
 * camera sent its frame 0. sent() then extrapolates from that start at 40 ms a frame. Files that
 * do not read whole end up in trouble and not in byName.
 */
#include "recorded_frames.h"

#include <algorithm>
#include <memory>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "image_compare.h"
#include "media_file.h"

namespace {

constexpr int64_t kFrameNs = 40'000'000;  // the test camera's 25 fps

struct PacketPlace {
    int64_t pos;
    int size;
};

// Reads the video packets of path; with places, also where each lies in the file.
VideoPackets read_packets(const std::string& path, std::vector<PacketPlace>* places)
{
    VideoPackets out;
    AVFormatContext* raw = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return out;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        return out;
    }
    out.opened = true;
    out.indexed = input->streams[video]->nb_frames;
    AVPacket* packet = av_packet_alloc();
    int ret = 0;
    while (packet && (ret = av_read_frame(input.get(), packet)) >= 0) {
        if (packet->stream_index == video) {
            const std::string_view bytes(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
            // The corrupt flag is mixed into the hash, so a packet with the same bytes but marked
            // corrupt does not match the good one.
            out.hashes.push_back(std::hash<std::string_view>{}(bytes) ^ static_cast<uint64_t>(packet->flags & AV_PKT_FLAG_CORRUPT));
            if (places) {
                places->push_back({packet->pos, packet->size});
            }
        }
        av_packet_unref(packet);
    }
    // Only a clean end of file counts. If the packet could not be allocated, ret is still 0 and
    // the file counts as not read to its end.
    out.readToTheEnd = ret == AVERROR_EOF;
    av_packet_free(&packet);
    return out;
}

}  // namespace

VideoPackets read_video_packets(const std::string& path) { return read_packets(path, nullptr); }

Recording::Recording(const std::string& folder, const Replay& replay)
{
    for (const auto& [name, content] : folder_itself(folder).files) {
        const std::string path = folder + "/" + name;
        RecordedFile f;
        f.name = name;
        f.camera = name.substr(0, name.find('_'));
        f.hash = content.hash();
        f.size = content.size;
        std::vector<PacketPlace> places;
        const VideoPackets packets = read_packets(path, &places);
        f.packets = packets.hashes;
        decode_video(path, &f.markers);
        // Markers, packets and write times are used by a common index below, so their counts must
        // agree.
        if (!packets.readToTheEnd || f.markers.size() != f.packets.size() || f.packets.empty()) {
            trouble.push_back(name + " as recorded does not read whole: " + std::to_string(f.markers.size()) +
                              " frames decoded of " + std::to_string(f.packets.size()));
            continue;
        }
        for (size_t i = 1; i < f.markers.size(); ++i) {
            if (f.markers[i] != f.markers[i - 1] + 1) {
                trouble.push_back(name + " as recorded has frame " + std::to_string(f.markers[i]) + " after " +
                                  std::to_string(f.markers[i - 1]));
                // One gap per file is enough to report. The file itself is still kept in byName.
                break;
            }
        }
        // The packets lie where the fragments put them (a finish in place leaves them so).
        const InodeId inode = replay.live().named(kRootFolder, name);
        for (const PacketPlace& p : places) {
            const int64_t last = p.pos + p.size - 1;
            // INT64_MAX stays when no logged write covers the packet's last byte, and the
            // send-time estimate below skips such a packet.
            int64_t at = INT64_MAX;
            for (const Op& op : replay.ops()) {
                if (op.kind == Op::Kind::Write && op.inode == inode && op.offset <= last &&
                    last < op.offset + op.length) {
                    at = op.time;
                    break;
                }
            }
            f.written.push_back(at);
        }
        // Packets of one fragment share a write time, so the last of them gives the earliest
        // estimate. With frames 0 to 24 written at 1000 ms, frame 0 puts the start at 960 ms and
        // frame 24 at 0 ms; the minimum is kept.
        for (size_t i = 0; i < f.markers.size(); ++i) {
            // A fragment goes out when the next keyframe comes, a frame after its last.
            const int64_t sentFirst = f.written[i] - (f.markers[i] + 1) * kFrameNs;
            const auto known = firstFrameSent.find(f.camera);
            if (f.written[i] != INT64_MAX && (known == firstFrameSent.end() || sentFirst < known->second)) {
                firstFrameSent[f.camera] = sentFirst;
            }
        }
        byName[name] = std::move(f);
    }
}

const RecordedFile* Recording::find(const std::string& name) const
{
    const auto found = byName.find(name);
    return found == byName.end() ? nullptr : &found->second;
}

// An unknown camera gives INT64_MAX, a time no cut reaches, so none of its frames ever counts as
// due.
int64_t Recording::sent(const std::string& camera, int64_t marker) const
{
    const auto first = firstFrameSent.find(camera);
    return first == firstFrameSent.end() ? INT64_MAX : first->second + marker * kFrameNs;
}
