// One recording: a reader thread that pulls packets from the input into packetQueue, and a
// writer thread that cuts them into MP4 files.
#ifndef VDZ_RECORDER_SAVEMP4_H
#define VDZ_RECORDER_SAVEMP4_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "recorder/loss_reports.h"
#include "recorder/queue_bound.h"
#include "recorder/recorder_types.h"
#include "recorder/segment_writer.h"
#include "recorder/writer_hand_off.h"
#include "vodevidedazod.h"

class StallWatch;

class SaveMP4 {
public:
    VDZ_API SaveMP4(std::string id, std::string inputUrl, std::string outputPrefix,
                    int32_t segmentSeconds, OptionSet inputOptions, OptionSet outputOptions,
                    ReportFn reportFn);

    // Runs the whole recording on the calling thread; returns after its single "end" report.
    VDZ_API int Start();
    // Raises the stop flag and returns at once; any thread, any number of times.
    VDZ_API void Stop();
    // Starts the writer thread, which keeps its own reference to the input.
    VDZ_API std::thread outFileThread(std::shared_ptr<InputWrapper> input);

    // The recorder whose reader or writer thread is the calling thread, or null. The relay
    // uses it to tell which recorder an "end" report comes from (only readers report "end"),
    // and a host's log callback to tell whose FFmpeg line it is given.
    static const SaveMP4* reporting();
    const std::string& RecordingId() const { return id; }

    // Why the last file it reported ended (None before the first): for the host-facing layer,
    // from any thread.
    FileEnd LastFileEnd() const { return lastFileEnd; }

private:
    void ReadPackets(InputWrapper* input, StallWatch& watch);

    std::string id;
    std::string inputUrl;
    std::string outputPrefix;
    OptionSet inputOptions;
    OptionSet outputOptions;
    ReportFn reportFn;
    std::atomic<bool> stopFlag{false};
    int32_t segmentSeconds;
    LossReports losses{id, reportFn};
    PacketQueue packetQueue;
    WriterHandOff handOff{packetQueue};
    QueueBound bound{handOff, QueueBound::kMaxBytes, QueueBound::kMaxMicros, &losses};
    size_t writerLeft = 0;  // set by the writer thread, read after joining it
    std::atomic<FileEnd> lastFileEnd{FileEnd::None};
    SegmentWriter::Settings writerSettings;
};

#endif
