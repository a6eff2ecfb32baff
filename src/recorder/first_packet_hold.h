// The first packets of each video stream of a live connection can come without timestamps,
// or with those of a later frame; held until a packet of the stream with a dts shows where
// they belong, they can start a file at 0, and a second video stream's first keyframe is
// shown where it belongs beside the first stream's pictures.
#ifndef VDZ_RECORDER_FIRST_PACKET_HOLD_H
#define VDZ_RECORDER_FIRST_PACKET_HOLD_H

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "media/packet_info.h"
#include "vodevidedazod.h"

// Holds the first packets of each video stream, with whatever is read after them, until a
// packet of that stream with a dts shows where they belong. A stream that never gives one
// is passed on as it is after a while.
class FirstVideoPacketHold {
public:
    explicit FirstVideoPacketHold(const InputWrapper& input) : input(input)
    {
        for (int32_t i = 0; i < input_stream_count(input); ++i) {
            streams.push_back({is_video_stream(input, i), {}});
        }
    }

    // Passes on the packet read, or holds it; queue receives packets in reading order.
    template <typename Queue>
    void take(std::shared_ptr<AVPacketWrapper> packet, Queue&& queue)
    {
        const int32_t index = packet_stream(*packet);
        Stream* stream = index >= 0 && static_cast<size_t>(index) < streams.size() ? &streams[static_cast<size_t>(index)]
                                                                                   : nullptr;
        if (stream && stream->unplaced) {
            pending += stream->leading.empty() ? 1 : 0;
            stream->leading.push_back(packet.get());
            if (stream->leading.size() > 1 && packet_has_dts(*stream->leading.back())) {
                retime_leading_packets(input, stream->leading.data(), stream->leading.size());
                place(*stream);
            } else if (stream->leading.size() >= kMaxHeldVideo) {
                place(*stream);
            }
        }
        if (held.empty() && pending == 0) {
            queue.push(std::move(packet));
            return;
        }
        held.push_back(std::move(packet));
        if (pending == 0 || held.size() >= kMaxHeld) {
            flush(queue);
        }
    }

    // Passes on everything held, as it is.
    template <typename Queue>
    void flush(Queue&& queue)
    {
        for (Stream& stream : streams) {
            if (stream.unplaced && !stream.leading.empty()) {
                place(stream);
            }
        }
        for (std::shared_ptr<AVPacketWrapper>& packet : held) {
            queue.push(std::move(packet));
        }
        held.clear();
    }

private:
    // Beyond the longest reordering delay libavformat fills in.
    static constexpr size_t kMaxHeldVideo = 32;
    // All streams together, for a stream whose second packet is long in coming.
    static constexpr size_t kMaxHeld = 256;

    struct Stream {
        bool unplaced;  // a video stream whose first packets are not placed yet
        std::vector<AVPacketWrapper*> leading;
    };

    // Only for a stream with leading packets held.
    void place(Stream& stream)
    {
        stream.unplaced = false;
        stream.leading.clear();
        stream.leading.shrink_to_fit();
        --pending;
    }

    const InputWrapper& input;
    std::vector<Stream> streams;
    std::vector<std::shared_ptr<AVPacketWrapper>> held;
    size_t pending = 0;  // streams with leading packets held and not placed
};

#endif
