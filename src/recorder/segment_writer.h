// The writer thread of a recording: drains its queue into a series of MP4 files, each begun
// at a video keyframe and cut where FileCut says, and reports every file it closes.
#ifndef VDZ_RECORDER_SEGMENT_WRITER_H
#define VDZ_RECORDER_SEGMENT_WRITER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "media/save_mp4_output.h"
#include "finish/durability_writer.h"
#include "recorder/file_cut.h"
#include "recorder/queue_bound.h"
#include "recorder/recorder_types.h"
#include "recorder/segment_name.h"
#include "recorder/side_streams.h"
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
        // The streams the reader converts, written with their conversion's parameters.
        const ConvertedStreams* converted = nullptr;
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
    using Packet = std::shared_ptr<AVPacketWrapper>;
    // How a file ended, and what the next one needs to know.
    struct Ending {
        FileEnd why = FileEnd::None;
        Packet next;  // the keyframe that ended it opens the next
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
    // Writes packets, the first one given, until the cut rule ends the file.
    Ending WriteFile(OpenFile& file, Packet first, int32_t videoIndex);
    // Writes a packet to the file being written, and tells its way to the disk of what reached it.
    int32_t Write(OutputWrapper* output, AVPacket* packet);
    // Writes a packet of the main video, and the side packets it shows the place of.
    FileEnd WriteVideo(OutputWrapper* output, AVPacketWrapper& packet, FileCut& cut, int32_t limitMs);
    // Writes the side packets that are ready for the file.
    FileEnd WriteReady(OutputWrapper* output);
    void CollectLate(OutputWrapper* output, const AVPacketWrapper& keyframe, const FileCut& cut, int32_t videoIndex);
    QueueTake Take(Packet& packet, const FileCut& cut, StopState stop, int32_t videoIndex);
    bool FromCarried(Packet& packet);
    // The next packet, waiting until deadline at most; false when none came.
    bool Next(Packet& packet, std::chrono::steady_clock::time_point deadline, int32_t videoIndex);
    // Starts the drain's clock the first time it sees the stop flag.
    StopState Stopping();
    bool AwaitKeyframe(Packet& packet, int32_t videoIndex);

    const Settings& settings;
    PacketQueue& queue;
    WriterHandOff& handOff;
    QueueBound& bound;
    std::atomic<bool>& stopFlag;
    std::optional<std::chrono::steady_clock::time_point> drainEnd;
    SideStreams* side = nullptr;  // while Run runs
    OpenFile* writing = nullptr;  // while WriteFile runs
    // What a cut left for the next file (read while the file before took its late sound),
    // taken before the queue; an empty one is the end marker.
    std::deque<Packet> carried;
    // The look-ahead window past the segment length: restarted by every video packet only.
    std::optional<std::chrono::steady_clock::time_point> window;
    bool windowKept = false;
};

#endif
