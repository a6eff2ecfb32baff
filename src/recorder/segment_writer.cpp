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
#include "recorder/side_streams.h"

namespace {

// How long a stopped recording goes on writing what it had read before the stop. A normal
// disk writes a backlog of a few frames in milliseconds; only a stalled one takes this long.
constexpr std::chrono::milliseconds kStopDrain{1000};

// The longest a file stays open past its cut for the sound of its time: a second of the
// video that follows.
constexpr int64_t kMaxLateWaitUs = 1000000;

// Files in a row that could not be written whole before the recording gives up. A failed
// file is removed, so on a full disk the next one finds room for its header again and would
// fail the same way, one after another.
constexpr int kMaxFailedFiles = 2;

}  // namespace

size_t SegmentWriter::Run(InputWrapper* input)
{
    SideStreams sides(*input);
    side = &sides;
    Ending ending;
    WriteFiles(input, ending);
    size_t left = (ending.next ? 1 : 0) + sides.unwritten();
    for (const Packet& packet : carried) {
        left += packet ? 1 : 0;
    }
    carried.clear();
    side = nullptr;
    return left;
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
    if (!file.durable || open_segment_output(file.output.get(), settings.segmentSeconds, settings.converted,
                                             file.durable->fd()) < 0) {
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
SegmentWriter::Ending SegmentWriter::WriteFile(OpenFile& file, Packet first, int32_t videoIndex)
{
    OutputWrapper* output = file.output.get();
    writing = &file;
    struct Done {
        OpenFile*& writing;
        ~Done() { writing = nullptr; }
    } done{writing};
    const int32_t limitMs = segment_limit_ms(settings.segmentSeconds);
    FileCut cut(videoIndex, limitMs, VideoTimeline(*output->input));
    side->fileOpened();
    window.reset();
    Ending ending;
    // The keyframe this file begins with was read before any stop: it is written even when a
    // stop came while the file was being opened, or the file would be reported empty.
    if (first) {
        cut.begins(*first);
        ending.why = WriteVideo(output, *first, cut, limitMs);
    }
    while (ending.why == FileEnd::None) {
        Packet packet;
        const StopState stop = Stopping();
        const QueueTake next = Take(packet, cut, stop, videoIndex);
        const StopState after = Stopping();
        if (packet && side->isSide(*packet) && after != StopState::CutShort) {
            side->take(std::move(packet));
            ending.why = WriteReady(output);
            continue;
        }
        ending.why = cut.before(next, after);
        if (ending.why != FileEnd::None) {
            const bool opensNext = ending.why == FileEnd::KeyframePastLimit ||
                                   (ending.why == FileEnd::TimestampJump && packet_is_video_keyframe(*packet, videoIndex));
            if (ending.why == FileEnd::KeyframePastLimit) {
                CollectLate(output, *packet, cut, videoIndex);
            } else {
                side->fileEnds();
            }
            WriteReady(output);  // the file ends either way; a failed write shows at its close
            if (opensNext) {
                ending.next = std::move(packet);
            }
            return ending;
        }
        const bool wasDeciding = cut.deciding();
        ending.why = WriteVideo(output, *packet, cut, limitMs);
        handOff.fileBegun();  // the first file's date is taken: from now on reads may wait
        if (!wasDeciding && cut.deciding()) {
            handOff.decidingCut(true);
        }
    }
    side->fileEnds();
    WriteReady(output);
    return ending;
}

FileEnd SegmentWriter::WriteVideo(OutputWrapper* output, AVPacketWrapper& packet, FileCut& cut, int32_t limitMs)
{
    const InputWrapper& input = *output->input;
    // Taken before the write, which rebases the packet on the file's start.
    const int64_t ptsUs = stream_micros(input, input.videoIndex, packet_pts(packet));
    const int64_t dts = packet_dts(packet);
    const int64_t dtsUs = dts != kNoTimestamp ? stream_micros(input, input.videoIndex, dts) : ptsUs;
    const bool began = output->started != 0;
    FileEnd why = cut.written(Write(output, packet.packet));
    if (!output->started) {
        return why;
    }
    if (!began) {
        side->fileBegan(ptsUs, limitMs);
    }
    side->videoAt(dtsUs);
    const FileEnd sideWhy = WriteReady(output);
    return why != FileEnd::None ? why : sideWhy;
}

// Each write that reached the file (a fragment) goes into the durability writer's next round.
int32_t SegmentWriter::Write(OutputWrapper* output, AVPacket* packet)
{
    const int32_t ms = write_frame(output, packet);
    if (writing != nullptr && writing->output.get() == output) {
        const int64_t writes = output_writes(output);
        if (writes != writing->writes) {
            writing->writes = writes;
            writing->durable->changed();
        }
    }
    return ms;
}

FileEnd SegmentWriter::WriteReady(OutputWrapper* output)
{
    bool failed = false;
    for (Packet& packet : side->ready()) {
        failed = Write(output, packet->packet) < 0 || failed;
    }
    side->ready().clear();
    return failed ? FileEnd::WriteFailed : FileEnd::None;
}

// The file stays open past its cut for the side packets of its time still to come: until
// every side stream has shown a packet from the cut on, a second of video has come, or the
// look-ahead window passes without a packet. The rest of what is read meanwhile waits for the
// next file, behind the packets held past the cut.
void SegmentWriter::CollectLate(OutputWrapper* output, const AVPacketWrapper& keyframe, const FileCut& cut,
                                int32_t videoIndex)
{
    const InputWrapper& input = *output->input;
    side->cutAt(stream_micros(input, videoIndex, packet_pts(keyframe)));
    WriteReady(output);
    std::deque<Packet> later;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cut.lookAheadMs());
    int64_t firstVideoUs = kNoTimestamp;
    while (!side->allPastCut() && Stopping() == StopState::Running) {
        Packet packet;
        if (!Next(packet, deadline, videoIndex)) {
            break;
        }
        if (!packet) {
            later.push_back(nullptr);  // the end marker, for the next file to end on
            break;
        }
        if (side->isSide(*packet) && side->lateForCut(packet)) {
            continue;
        }
        const bool video = packet_stream(*packet) == videoIndex;
        const int64_t us = video ? stream_micros(input, videoIndex, packet_dts(*packet)) : kNoTimestamp;
        later.push_back(std::move(packet));
        if (us != kNoTimestamp) {
            firstVideoUs = firstVideoUs == kNoTimestamp ? us : firstVideoUs;
            if (us - firstVideoUs >= kMaxLateWaitUs) {
                break;
            }
        }
    }
    WriteReady(output);
    std::deque<Packet> kept = side->takeKept();
    kept.insert(kept.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
    kept.insert(kept.end(), std::make_move_iterator(carried.begin()), std::make_move_iterator(carried.end()));
    carried.swap(kept);
}

bool SegmentWriter::FromCarried(Packet& packet)
{
    if (carried.empty()) {
        return false;
    }
    packet = std::move(carried.front());
    carried.pop_front();
    return true;
}

bool SegmentWriter::Next(Packet& packet, std::chrono::steady_clock::time_point deadline, int32_t videoIndex)
{
    if (FromCarried(packet)) {
        return true;
    }
    if (!queue.try_pop(packet) && !queue.wait_and_pop_until(deadline, packet)) {
        return false;
    }
    if (packet) {
        bound.taken(*packet, videoIndex);
    }
    return true;
}

// The next element of the queue, after what a cut left for this file. Once the file is
// past the segment length the wait is bounded by the cut rule's look-ahead window, which
// only video restarts (the sound of a camera whose pictures stalled still comes), an empty
// window being a stall; after a stop, by the end of the drain. What leaves the queue is off
// the queue's bound.
QueueTake SegmentWriter::Take(Packet& packet, const FileCut& cut, StopState stop, int32_t videoIndex)
{
    if (!cut.deciding() && stop == StopState::Running) {
        if (!FromCarried(packet)) {
            packet = queue.wait_and_pop();
            if (packet) {
                bound.taken(*packet, videoIndex);
            }
        }
    } else {
        if (!window || !windowKept) {
            window = std::chrono::steady_clock::now() + std::chrono::milliseconds(cut.lookAheadMs());
        }
        if (!Next(packet, stop == StopState::Draining ? *drainEnd : *window, videoIndex)) {
            return QueueTake{};
        }
    }
    windowKept = packet && packet_stream(*packet) != videoIndex;
    return QueueTake::of(packet.get());
}

// Skips to the stream's next video keyframe; false when the queue or the recording ends first.
// Side packets are held meanwhile: those from the keyframe's time on begin the file with it.
bool SegmentWriter::AwaitKeyframe(Packet& packet, int32_t videoIndex)
{
    for (;;) {
        if (!FromCarried(packet)) {
            packet = queue.wait_and_pop();
            if (packet) {
                bound.taken(*packet, videoIndex);
            }
        }
        if (!packet || stopFlag) {
            return false;
        }
        if (packet_is_video_keyframe(*packet, videoIndex)) {
            return true;
        }
        if (side->isSide(*packet)) {
            side->take(std::move(packet));
        }
    }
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
