// The writer thread of a recording: drains its queue into a series of MP4 files, each begun
// at a video keyframe and cut where FileCut says, and reports every file it closes.
#ifndef VDZ_RECORDER_SEGMENT_WRITER_H
#define VDZ_RECORDER_SEGMENT_WRITER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "finish/durability_writer.h"
#include "recorder/file_cut.h"
#include "recorder/queue_bound.h"
#include "recorder/recorder_types.h"
#include "recorder/segment_name.h"
#include "recorder/writer_hand_off.h"

class SegmentWriter {
public:
    struct Settings {
        std::string id;
        std::string outputPrefix;
        OptionSet outputOptions;
        int32_t segmentSeconds = 0;
        ReportFn reportFn = nullptr;
        // Where the writer keeps why the last file it reported ended, when given.
        std::atomic<FileEnd>* lastFileEnd = nullptr;
    };

    // The writer may raise stopFlag itself, when files cannot be written.
    SegmentWriter(const Settings& settings, PacketQueue& queue, WriterHandOff& handOff, QueueBound& bound,
                  std::atomic<bool>& stopFlag)
        : settings(settings), queue(queue), handOff(handOff), bound(bound), stopFlag(stopFlag)
    {
    }

    // Until the end marker, a stop, or files that cannot be written. Returns the packets it
    // took from the queue and did not write (the keyframe that ended the last file, when the
    // stop came too late to drain it or its file could not be begun).
    size_t Run(InputWrapper* input);

private:
    // How a file ended, and what the next one needs to know.
    struct Ending {
        FileEnd why = FileEnd::None;
        std::shared_ptr<AVPacketWrapper> next;  // the keyframe that ended it opens the next
    };
    // A file being written, under the name it claimed, and its way to the disk.
    struct OpenFile {
        SegmentName name;
        std::shared_ptr<DurableFile> durable;
        std::shared_ptr<OutputWrapper> output;
        int64_t writes = 0;  // of the output, when the durability writer last heard of them
    };
    void WriteFiles(InputWrapper* input, Ending& ending);
    // Claims the next name and opens the file; false when it cannot be (the recording stops).
    bool OpenNextFile(InputWrapper* input, OpenFile& file);
    // Closes the file that ended for `why`, finishes it into classic form and reports it, or
    // removes it when it holds no frame or could not be written whole; false when files keep
    // failing and the recording stops.
    bool CloseAndReport(OpenFile& file, FileEnd why, int& failedInARow);
    Ending WriteFile(OpenFile& file, std::shared_ptr<AVPacketWrapper> first, int32_t videoIndex);
    QueueTake Take(std::shared_ptr<AVPacketWrapper>& packet, const FileCut& cut, StopState stop, int32_t videoIndex);
    // Starts the drain's clock the first time it sees the stop flag.
    StopState Stopping();
    bool AwaitKeyframe(std::shared_ptr<AVPacketWrapper>& packet, int32_t videoIndex);

    const Settings& settings;
    PacketQueue& queue;
    WriterHandOff& handOff;
    QueueBound& bound;
    std::atomic<bool>& stopFlag;
    std::optional<std::chrono::steady_clock::time_point> drainEnd;
};

#endif
