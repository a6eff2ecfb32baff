/*
 * Sorts side-stream packets between the file being written and the next one by comparing their
 * times with the video's. A packet goes straight to the ready list or waits in held until the
 * video's progress, a cut or the file's end decides; what falls past a cut moves to kept for the
 * next file. Each file must be opened, then begun, before packets and video times alternate; a cut
 * or a plain end closes the round.
 */
#include "recorder/side_streams.h"

#include <algorithm>
#include <utility>

#include "media/packet_info.h"

namespace {

constexpr int64_t kUnknown = kNoTimestamp;
// Farther than this from the video, a stream's time is no time of the video's.
constexpr int64_t kSameClockUs = 1000000;

}  // namespace

SideStreams::SideStreams(const InputWrapper& input)
    : input(input),
      video(static_cast<size_t>(input_stream_count(input)), 0),
      seen(video.size(), 0),
      pastCut(video.size(), 0),
      writeBeforeUs(kUnknown),
      videoUs(kUnknown),
      cutUs(kUnknown)
{
    for (size_t i = 0; i < video.size(); ++i) {
        video[i] = is_video_stream(input, static_cast<int32_t>(i)) ? 1 : 0;
    }
}

bool SideStreams::beforeCut(const AVPacketWrapper& packet, int64_t us)
{
    const int32_t stream = packet_stream(packet);
    if (pastCut[static_cast<size_t>(stream)]) {
        return false;
    }
    // With a cut at 10,000,000, sound at 9,999,999 stays and sound at 10,000,000 does not. A
    // packet on its own clock counts as past the cut, so the wait for its stream ends.
    const bool stays = !onOwnClock(us) && (us < cutUs || (video[static_cast<size_t>(stream)] &&
                                                          !packet_is_video_keyframe(packet, stream)));
    if (!stays) {
        pastCut[static_cast<size_t>(stream)] = 1;
    }
    return stays;
}

bool SideStreams::isSide(const AVPacketWrapper& packet) const
{
    const int32_t stream = packet_stream(packet);
    return stream != input.videoIndex && stream >= 0 && static_cast<size_t>(stream) < seen.size();
}

int64_t SideStreams::timeOf(const AVPacketWrapper& packet) const
{
    const int64_t dts = packet_dts(packet);
    return stream_micros(input, packet_stream(packet), dts != kNoTimestamp ? dts : packet_pts(packet));
}

bool SideStreams::onOwnClock(int64_t us) const
{
    // The bounds are strict: with video at 5,000,000, a time of 6,000,000 is still on its clock,
    // 6,000,001 is not.
    return us == kUnknown || (videoUs != kUnknown && (us > videoUs + kSameClockUs || us < videoUs - kSameClockUs));
}

// What was held while no file was open (awaiting a keyframe after a stall) stays held.
void SideStreams::fileOpened()
{
    std::fill(seen.begin(), seen.end(), 0);
    began = false;
    writeBeforeUs = kUnknown;
    cutUs = kUnknown;
}

void SideStreams::fileBegan(int64_t startUs, int32_t limitMs)
{
    began = true;
    // Widened before multiplying, as a limit above 2,147,483 ms would overflow 32 bits. A start of
    // 2,000,000 and a limit of 60,000 ms give 62,000,000.
    writeBeforeUs = startUs + static_cast<int64_t>(limitMs) * 1000;
    videoUs = startUs;
    // What was read before the keyframe: from its time on it is this file's; before it, no
    // file's (none is open before the first, or after a stall).
    std::deque<Packet> before;
    before.swap(held);
    for (Packet& packet : before) {
        const int64_t us = timeOf(*packet);
        if (onOwnClock(us) || us >= startUs) {
            toWrite.push_back(std::move(packet));
        }
    }
}

void SideStreams::take(Packet packet)
{
    // The number indexes seen unchecked, so isSide must have accepted the packet first.
    const size_t stream = static_cast<size_t>(packet_stream(*packet));
    const int64_t us = timeOf(*packet);
    if (!began) {
        held.push_back(std::move(packet));
        if (held.size() > kMaxHeld) {
            held.pop_front();
        }
        return;
    }
    // Leaves seen unmarked, so a stream only ever on its own clock never delays a cut.
    if (onOwnClock(us)) {
        toWrite.push_back(std::move(packet));
        return;
    }
    seen[stream] = 1;
    // Once a packet is held, later ones reaching this test queue behind it whatever their time,
    // which keeps the reading order.
    if (held.empty() && (us < writeBeforeUs || us < videoUs)) {
        toWrite.push_back(std::move(packet));
    } else {
        held.push_back(std::move(packet));
    }
}

void SideStreams::videoAt(int64_t dtsUs)
{
    if (dtsUs == kUnknown) {
        return;
    }
    videoUs = std::max(videoUs, dtsUs);
    if (began) {
        // With writeBeforeUs at 62,000,000, video at 61,000,000 releases what lies before
        // 62,000,000, and video at 63,000,000 what lies before 63,000,000.
        release(std::max(writeBeforeUs, videoUs));
    }
}

// Ready: the held packets before the time, in their order; those after it stay held.
void SideStreams::release(int64_t beforeUs)
{
    if (held.empty()) {
        return;
    }
    std::deque<Packet> later;
    for (Packet& packet : held) {
        if (timeOf(*packet) < beforeUs) {
            toWrite.push_back(std::move(packet));
        } else {
            later.push_back(std::move(packet));
        }
    }
    held.swap(later);
}

void SideStreams::cutAt(int64_t at)
{
    began = false;
    cutUs = at;
    std::fill(pastCut.begin(), pastCut.end(), 0);
    for (Packet& packet : held) {
        if (beforeCut(*packet, timeOf(*packet))) {
            toWrite.push_back(std::move(packet));
        } else {
            kept.push_back(std::move(packet));
        }
    }
    held.clear();
}

// A refused packet stays with the caller, who must keep it in order with the video read meanwhile.
bool SideStreams::lateForCut(const Packet& packet)
{
    if (beforeCut(*packet, timeOf(*packet))) {
        toWrite.push_back(packet);
        return true;
    }
    return false;
}

bool SideStreams::allPastCut() const
{
    // Streams unseen in this file are skipped, since their next packet may never come; with none
    // seen the result is true at once.
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] && !pastCut[i]) {
            return false;
        }
    }
    return true;
}

void SideStreams::fileEnds()
{
    began = false;
    for (Packet& packet : held) {
        toWrite.push_back(std::move(packet));
    }
    held.clear();
}

std::deque<SideStreams::Packet> SideStreams::takeKept()
{
    std::deque<Packet> out;
    // The swap leaves kept empty, so the next cut cannot hand the same packets out again.
    out.swap(kept);
    return out;
}
