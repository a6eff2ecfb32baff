/*
 * Keeps packets in one line of slots, in reading order, and lets a stream's newest picture grow
 * there until something ends it. add() joins a packet to the open picture, gives it a slot or
 * drops it. close() then decides whether the finished picture goes on, by its size and by whether
 * the stream still waits for a keyframe. An open slot holds back those behind it, so whatever ends
 * a picture must clear its open flag.
 */
#include "recorder/picture_assembly.h"

#include <new>

#include "media/media_message.h"
#include "media/packet_info.h"
#include "media/picture_packets.h"

PictureAssembly::PictureAssembly(const InputWrapper& input) : input(input)
{
    streams.resize(static_cast<size_t>(input_stream_count(input)));
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].judged = judges_pictures(input, static_cast<int32_t>(i));
    }
}

void PictureAssembly::add(std::shared_ptr<AVPacketWrapper> packet)
{
    const int32_t index = packet_stream(*packet);
    if (index < 0 || static_cast<size_t>(index) >= streams.size() || !streams[static_cast<size_t>(index)].judged) {
        // Closed from the start, it goes out as soon as no open picture stands ahead of it.
        slots.push_back({std::move(packet), false});
        return;
    }
    Stream& stream = streams[static_cast<size_t>(index)];
    const PictureFacts facts = picture_facts(input, *packet);
    if (!facts.judged) {
        // The rest of a picture whose start never came: nothing can decode it, nor what
        // refers to that picture.
        if (stream.picture) {
            // Closed before the flag is set below, so that the picture ahead of the loss is still
            // judged by the old state.
            close(stream, index);
        }
        if (!stream.awaitingKeyframe) {
            media_debug("Video stream %d: a packet without a start code dropped; going on at the next keyframe\n",
                        index);
        }
        stream.awaitingKeyframe = true;
        return;
    }
    if (stream.picture && continues_picture(*stream.picture->packet, stream.facts, *packet, facts)) {
        // Tested before joining: if the largest picture passed on had 300,000 bytes, the limit is
        // 2,400,000, and 2,390,000 plus 20,000 drops both the picture and this packet.
        const int64_t bytes = packet_bytes(*stream.picture->packet) + packet_bytes(*packet);
        if (!stream.bound.allows(bytes, stalled)) {
            drop(stream, index, *stream.picture, bytes);
            return;
        }
        if (append_to_picture(input, *stream.picture->packet, stream.facts, *packet, facts) < 0) {
            throw std::bad_alloc();
        }
        return;
    }
    if (stream.picture) {
        close(stream, index);
    }
    slots.push_back({std::move(packet), true});
    stream.picture = &slots.back();
    stream.facts = facts;
}

void PictureAssembly::close(Stream& stream, int32_t index)
{
    Slot& slot = *stream.picture;
    stream.picture = nullptr;
    slot.open = false;
    const AVPacketWrapper& picture = *slot.packet;
    const int64_t bytes = packet_bytes(picture);
    if (!carries_picture(stream.facts)) {
        slot.packet.reset();
    } else if (!stream.bound.allows(bytes, stalled)) {
        // A picture of a single packet meets the limit only here, as add() tests it only when
        // joining.
        drop(stream, index, slot, bytes);
    } else if (stream.awaitingKeyframe && !(packet_is_video_keyframe(picture, index) && stream.facts.startsPicture)) {
        slot.packet.reset();  // refers to pictures that were dropped
    } else {
        stream.awaitingKeyframe = false;
        // Only pictures passed on raise the limit; a dropped one leaves it as it was.
        stream.bound.passed(bytes);
    }
}

void PictureAssembly::drop(Stream& stream, int32_t index, Slot& slot, int64_t bytes)
{
    // The emptied slot stays in line until passOn() removes it.
    slot.packet.reset();
    slot.open = false;
    if (stream.picture == &slot) {
        stream.picture = nullptr;
    }
    media_message("Video stream %d: dropped a picture of %lld bytes whose end never came (more than %lld); "
                  "the stream goes on at its next keyframe\n",
                  index, static_cast<long long>(bytes), static_cast<long long>(stream.bound.limit(stalled)));
    stream.awaitingKeyframe = true;
}

void PictureAssembly::closeAll()
{
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].picture) {
            close(streams[i], static_cast<int32_t>(i));
        }
    }
}
