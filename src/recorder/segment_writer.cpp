// The writer thread: drains packetQueue into a series of MP4 files, each begun at a video
// keyframe and cut at the first one after the segment length, or when the stream stalls.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <unistd.h>

#include "media/media_message.h"
#include "media/media_records.h"
#include "media/output_finish.h"
#include "media/packet_info.h"
#include "recorder/SaveMP4.h"
#include "recorder/segment_name.h"

namespace {

// How long the look-ahead waits for the packet that decides a cut before it takes the
// stream for stalled.
constexpr std::chrono::milliseconds kLookAheadWindow{1100};

// Files in a row that could not be written whole before the recording gives up. A failed
// file is removed, so on a full disk the next one finds room for its header again and would
// fail the same way, one after another.
constexpr int kMaxFailedFiles = 2;

int32_t segment_limit_ms(int32_t segmentSeconds)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    if (segmentSeconds > kMax / 1000) {
        return kMax;
    }
    if (segmentSeconds < kMin / 1000) {
        return kMin;
    }
    return segmentSeconds * 1000;
}

}  // namespace

void SaveMP4::WriteSegments(const std::shared_ptr<InputWrapper>& input)
{
    const int32_t limitMs = segment_limit_ms(segmentSeconds);
    FileEnding ending;
    int failedInARow = 0;
    while (!stopFlag && !ending.queueEnded) {
        if (ending.stalled) {
            // After a stall the next file is begun at the stream's next keyframe, which a file
            // needs first anyway: begun at once, it would stay empty if the camera never
            // comes back.
            do {
                ending.next = packetQueue.wait_and_pop();
                if (!ending.next || stopFlag) {
                    return;
                }
            } while (!packet_is_video_keyframe(*ending.next, input->videoIndex));
        }
        const SegmentName name = reserve_segment_name(outputPrefix, std::time(nullptr));
        std::shared_ptr<OutputWrapper> output = make_output_record(input.get(), name.path);
        for (const auto& option : outputOptions) {
            set_avdic(&output->options, option.first.c_str(), option.second.c_str());
        }
        if (open_output(output.get()) < 0) {
            media_message("Could not create output context\n");
            stopFlag = true;
            output.reset();
            if (name.reserved) {
                ::unlink(name.path.c_str());
            }
            return;
        }
        ending = WriteFile(output.get(), std::move(ending.next), limitMs, input->videoIndex);
        writerDecidingCut.store(false, std::memory_order_relaxed);
        const bool whole = finish_output(output.get()) >= 0;
        output.reset();
        if (whole) {
            failedInARow = 0;
            Report("file", name.path);
            continue;
        }
        // No player opens it: remove it rather than report it.
        media_message("Could not finish output file\n");
        if (name.reserved) {
            ::unlink(name.path.c_str());
        }
        if (++failedInARow >= kMaxFailedFiles) {
            media_message("Output keeps failing, recording ends\n");
            stopFlag = true;
            return;
        }
    }
}

// Writes packets, the first one given, until the file ends. Once a video packet lies past the
// segment length, every packet that follows is examined before it is written, so a keyframe
// behind packets of other streams still ends the file.
SaveMP4::FileEnding SaveMP4::WriteFile(OutputWrapper* output, std::shared_ptr<AVPacketWrapper> next,
                                       int32_t limitMs, int32_t videoIndex)
{
    FileEnding ending;
    bool pastLimit = false;
    // The keyframe this file begins with was read before any stop: it is written even when a
    // stop came while the file was being opened, or the file would be reported empty.
    while (next || !stopFlag) {
        std::shared_ptr<AVPacketWrapper> packet;
        if (next) {
            packet = std::move(next);
        } else if (!pastLimit) {
            packet = packetQueue.wait_and_pop();
        } else if (!LookAhead(packet)) {
            ending.stalled = true;
            return ending;
        } else if (packet && packet_is_video_keyframe(*packet, videoIndex)) {
            ending.next = std::move(packet);
            return ending;
        }
        if (!packet) {
            ending.queueEnded = true;
            return ending;
        }
        const int32_t ms = write_frame(output, packet->packet);
        if (ms < 0) {
            return ending;
        }
        if (!pastLimit && ms > limitMs) {
            pastLimit = true;
            writerDecidingCut.store(true, std::memory_order_relaxed);
        }
    }
    return ending;
}

// Takes the next element once past the segment length; false when none comes within the
// window (an end marker is taken, as an empty packet).
bool SaveMP4::LookAhead(std::shared_ptr<AVPacketWrapper>& packet)
{
    const auto deadline = std::chrono::steady_clock::now() + kLookAheadWindow;
    return packetQueue.try_pop(packet) || packetQueue.wait_and_pop_until(deadline, packet);
}
