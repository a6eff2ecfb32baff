#include "recorder/segment_writer.h"

#include <chrono>
#include <ctime>
#include <unistd.h>

#include "finish/classic_finish.h"
#include "media/media_message.h"
#include "media/media_records.h"
#include "media/packet_info.h"
#include "media/save_mp4_output.h"
#include "recorder/loss_reports.h"

namespace {

// How long a stopped recording goes on writing what it had read before the stop. A normal
// disk writes a backlog of a few frames in milliseconds; only a stalled one takes this long.
constexpr std::chrono::milliseconds kStopDrain{1000};

// Files in a row that could not be written whole before the recording gives up. A failed
// file is removed, so on a full disk the next one finds room for its header again and would
// fail the same way, one after another.
constexpr int kMaxFailedFiles = 2;

}  // namespace

size_t SegmentWriter::Run(InputWrapper* input)
{
    Ending ending;
    WriteFiles(input, ending);
    return ending.next ? 1 : 0;
}

void SegmentWriter::WriteFiles(InputWrapper* input, Ending& ending)
{
    int failedInARow = 0;
    // After a stop, a file is begun only for the keyframe that ended the last one and what
    // follows it in the queue (a host may stop a recording from its "file" report): read
    // before the stop, it is drained like the rest.
    while (ending.why != FileEnd::EndOfQueue && (!stopFlag || (ending.next && Stopping() == StopState::Draining))) {
        // After a stall the next file is begun at the stream's next keyframe, which a file
        // needs first anyway: begun at once, it would stay empty if the camera never comes back.
        // So after a timestamp jump, unless the packet at the jump is that keyframe.
        const bool needsKeyframe =
            ending.why == FileEnd::Stall || (ending.why == FileEnd::TimestampJump && !ending.next);
        if (needsKeyframe && !AwaitKeyframe(ending.next, input->videoIndex)) {
            return;
        }
        OpenFile file;
        if (!OpenNextFile(input, file)) {
            return;
        }
        ending = WriteFile(file, std::move(ending.next), input->videoIndex);
        handOff.decidingCut(false);
        if (!CloseAndReport(file, ending.why, failedInARow)) {
            return;
        }
    }
}

bool SegmentWriter::OpenNextFile(InputWrapper* input, OpenFile& file)
{
    file.name = reserve_segment_name(settings.outputPrefix, std::time(nullptr));
    if (file.name.fd >= 0) {
        // The name goes to the disk at once; the fragments in rounds as they are written.
        file.durable = DurableFile::adopt(file.name.fd, file.name.path, true);
    }
    file.output = make_output_record(input, file.name.path);
    for (const auto& option : settings.outputOptions) {
        set_avdic(&file.output->options, option.first.c_str(), option.second.c_str());
    }
    // Without a claimed name (reserve_segment_name said why) nothing is opened or written.
    if (!file.durable || open_segment_output(file.output.get(), settings.segmentSeconds, file.durable->fd()) < 0) {
        media_message("Could not create output context\n");
        stopFlag = true;
        file.output.reset();
        file.durable.reset();
        if (file.name.reserved) {
            ::unlink(file.name.path.c_str());
        }
        return false;
    }
    return true;
}

bool SegmentWriter::CloseAndReport(OpenFile& file, FileEnd why, int& failedInARow)
{
    const std::string& path = file.name.path;
    if (why == FileEnd::TimestampJump) {
        media_message("Timestamps jump in %s: the file ends there\n", path.c_str());
    }
    const bool holdsFrames = file.output->started != 0;
    int64_t refused = 0;
    const bool whole = finish_output(file.output.get(), &refused) >= 0;
    file.output.reset();
    const std::shared_ptr<DurableFile> durable = std::move(file.durable);
    LossReports(settings.id, settings.reportFn).report(kRefusedStatus, refused, " refused in " + path);
    if (whole && !holdsFrames) {
        // No keyframe came (a stop before it, or none with timestamps): nothing to play.
        if (file.name.reserved) {
            ::unlink(path.c_str());
        }
        return true;
    }
    if (whole && !durable->stillNamed()) {
        return true;  // it went with its folder: nothing to finish or report
    }
    if (whole) {
        failedInARow = 0;
        // Written in fragments, so that a crash leaves it playable; reported in classic
        // form. A file that cannot be rewritten (a full or read-only disk) still plays as
        // it was written, and is reported as it is, unless it went with its folder.
        // Reported once it is on the disk, finished: up to a round or two after the close.
        if (finish_closed_file(*durable) < 0) {
            media_message("Could not rewrite output file with its index in front\n");
            if (::access(path.c_str(), F_OK) != 0) {
                return true;
            }
        }
        if (settings.lastFileEnd) {
            *settings.lastFileEnd = why;
        }
        media_debug("File %s ended: %s\n", path.c_str(), file_end_name(why));
        if (settings.reportFn) {
            settings.reportFn(settings.id, kFileStatus, path);
        }
        return true;
    }
    // No player opens it: remove it rather than report it.
    media_message("Could not finish output file\n");
    if (file.name.reserved) {
        ::unlink(path.c_str());
    }
    if (++failedInARow >= kMaxFailedFiles) {
        media_message("Output keeps failing, recording ends\n");
        stopFlag = true;
        return false;
    }
    return true;
}

// Writes packets, the first one given, until the cut rule ends the file.
SegmentWriter::Ending SegmentWriter::WriteFile(OpenFile& file, std::shared_ptr<AVPacketWrapper> first,
                                               int32_t videoIndex)
{
    OutputWrapper* output = file.output.get();
    // Each write that reached the file (a fragment) goes into the next periodic round.
    auto write = [&](AVPacket* packet) {
        const int32_t ms = write_frame(output, packet);
        const int64_t writes = output_writes(output);
        if (writes != file.writes) {
            file.writes = writes;
            file.durable->changed();
        }
        return ms;
    };
    FileCut cut(videoIndex, segment_limit_ms(settings.segmentSeconds), VideoTimeline(*output->input));
    Ending ending;
    // The keyframe this file begins with was read before any stop: it is written even when a
    // stop came while the file was being opened, or the file would be reported empty.
    if (first) {
        cut.begins(*first);
        ending.why = cut.written(write(first->packet));
    }
    while (ending.why == FileEnd::None) {
        std::shared_ptr<AVPacketWrapper> packet;
        const StopState stop = Stopping();
        const QueueTake next = Take(packet, cut, stop, videoIndex);
        ending.why = cut.before(next, Stopping());
        if (ending.why != FileEnd::None) {
            const bool opensNext = ending.why == FileEnd::KeyframePastLimit ||
                                   (ending.why == FileEnd::TimestampJump && packet_is_video_keyframe(*packet, videoIndex));
            if (opensNext) {
                ending.next = std::move(packet);
            }
            return ending;
        }
        const bool wasDeciding = cut.deciding();
        ending.why = cut.written(write(packet->packet));
        if (!wasDeciding && cut.deciding()) {
            handOff.decidingCut(true);
        }
    }
    return ending;
}

// The next element of the queue. Once the file is past the segment length the wait is
// bounded by the cut rule's look-ahead window, an empty window being a stall; after a stop,
// by the end of the drain. What leaves the queue is off the queue's bound.
QueueTake SegmentWriter::Take(std::shared_ptr<AVPacketWrapper>& packet, const FileCut& cut, StopState stop,
                              int32_t videoIndex)
{
    if (!cut.deciding() && stop == StopState::Running) {
        packet = queue.wait_and_pop();
    } else {
        const auto deadline = stop == StopState::Draining
                                  ? *drainEnd
                                  : std::chrono::steady_clock::now() + std::chrono::milliseconds(cut.lookAheadMs());
        if (!queue.try_pop(packet) && !queue.wait_and_pop_until(deadline, packet)) {
            return QueueTake{};
        }
    }
    if (packet) {
        bound.taken(*packet, videoIndex);
    }
    return QueueTake::of(packet.get());
}

// Skips to the stream's next video keyframe; false when the queue or the recording ends first.
bool SegmentWriter::AwaitKeyframe(std::shared_ptr<AVPacketWrapper>& packet, int32_t videoIndex)
{
    do {
        packet = queue.wait_and_pop();
        if (packet) {
            bound.taken(*packet, videoIndex);
        }
        if (!packet || stopFlag) {
            return false;
        }
    } while (!packet_is_video_keyframe(*packet, videoIndex));
    return true;
}

StopState SegmentWriter::Stopping()
{
    if (!stopFlag) {
        return StopState::Running;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!drainEnd) {
        drainEnd = now + kStopDrain;
    }
    return now < *drainEnd ? StopState::Draining : StopState::CutShort;
}
