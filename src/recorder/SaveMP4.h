// One recording: a reader thread that pulls packets from the input into packetQueue, and a
// writer thread that cuts them into MP4 files.
#ifndef VDZ_RECORDER_SAVEMP4_H
#define VDZ_RECORDER_SAVEMP4_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "recorder/threadsafe_queue_with_lock_wait.h"
#include "vodevidedazod.h"

#define VDZ_EXPORT __attribute__((visibility("default")))

class StallWatch;

using OptionSet = std::map<std::string, std::string>;
using ReportFn = void (*)(std::string id, std::string status, std::string detail);

class SaveMP4 {
public:
    VDZ_EXPORT SaveMP4(std::string id, std::string inputUrl, std::string outputPrefix,
                       int32_t segmentSeconds, OptionSet inputOptions, OptionSet outputOptions,
                       ReportFn reportFn);

    // Runs the whole recording on the calling thread; returns after its single "end" report.
    VDZ_EXPORT int Start();
    // Raises the stop flag and returns at once; any thread, any number of times.
    VDZ_EXPORT void Stop();
    // Starts the writer thread, which keeps its own reference to the input.
    VDZ_EXPORT std::thread outFileThread(std::shared_ptr<InputWrapper> input);

    // The recorder whose reader thread is the calling thread, or null. The relay uses it to
    // tell which recorder an "end" report comes from.
    static const SaveMP4* reporting();

private:
    void ReadPackets(InputWrapper* input, StallWatch& watch);
    void WriteSegments(const std::shared_ptr<InputWrapper>& input);
    // How a file ended, and what the next one needs to know.
    struct FileEnding {
        std::shared_ptr<AVPacketWrapper> next;  // the keyframe that ended it opens the next
        bool queueEnded = false;                // the end marker came: no file follows
        bool stalled = false;                   // nothing came within the look-ahead window
    };
    FileEnding WriteFile(OutputWrapper* output, std::shared_ptr<AVPacketWrapper> first,
                         int32_t limitMs, int32_t videoIndex);
    bool LookAhead(std::shared_ptr<AVPacketWrapper>& packet);
    void Report(const char* status, const std::string& detail);

    std::string id;
    std::string inputUrl;
    std::string outputPrefix;
    OptionSet inputOptions;
    OptionSet outputOptions;
    ReportFn reportFn;
    std::atomic<bool> stopFlag{false};
    int32_t segmentSeconds;
    threadsafe_queue_with_lock_wait<AVPacketWrapper> packetQueue;
    // Set by the writer while it examines every packet for a cut; read by the reader.
    std::atomic<bool> writerDecidingCut{false};
};

#endif
