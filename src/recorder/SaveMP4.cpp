// The recorder and its reader side: open the input, start the writer, queue every packet
// read, and report "end" exactly once whatever happened.
#include "recorder/SaveMP4.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <cstring>
#include <utility>

#include "media/camera_input.h"
#include "media/media_message.h"
#include "media/media_records.h"
#include "media/packet_info.h"
#include "media/rtsp_camera.h"
#include "media/sound_conversion.h"
#include "media/shared_reading.h"
#include "media/stall_watch.h"
#include "recorder/packet_path.h"
#include "recorder/reporting_thread.h"

namespace {

// What the camera reader of our own had received when a stop cut its pause short goes on to
// the recording, as it would have had the reader not paused.
struct ReceivedBeforeStop final : PacketSink {
    explicit ReceivedBeforeStop(PacketPath& path) : path(path) {}
    void take(std::shared_ptr<AVPacketWrapper> packet) override { path.takeReceived(std::move(packet)); }
    void ended(const std::string&) override {}
    PacketPath& path;
};

#ifdef __GLIBC__
// malloc_trim walks glibc's own arenas. A host that allocates with another malloc (jemalloc,
// tcmalloc, a sanitizer's) never set those up, and trimming them there can crash.
bool process_allocates_with_glibc()
{
    static const bool glibc = [] {
        Dl_info allocator{};
        Dl_info trimmer{};
        if (dladdr(reinterpret_cast<void*>(&malloc), &allocator) == 0 ||
            dladdr(reinterpret_cast<void*>(&malloc_trim), &trimmer) == 0 ||
            allocator.dli_fname == nullptr || trimmer.dli_fname == nullptr) {
            return false;
        }
        return std::strcmp(allocator.dli_fname, trimmer.dli_fname) == 0;
    }();
    return glibc;
}
#endif

// Probing the stream allocates megabytes (decoders, frames) and frees them again, but the
// allocator keeps them in this thread's arena for the life of the recording.
void release_probing_memory()
{
#ifdef __GLIBC__
    if (process_allocates_with_glibc()) {
        malloc_trim(0);
    }
#endif
}

// Empties the queue up to its end marker; returns how many packets it held.
size_t discard_queued(threadsafe_queue_with_lock_wait<AVPacketWrapper>& queue)
{
    size_t count = 0;
    std::shared_ptr<AVPacketWrapper> packet;
    while (queue.try_pop(packet) && packet) {
        ++count;
    }
    return count;
}

}  // namespace

SaveMP4::SaveMP4(std::string id, std::string inputUrl, std::string outputPrefix,
                 int32_t segmentSeconds, OptionSet inputOptions, OptionSet outputOptions,
                 ReportFn reportFn)
    : id(std::move(id)),
      inputUrl(std::move(inputUrl)),
      outputPrefix(std::move(outputPrefix)),
      inputOptions(std::move(inputOptions)),
      outputOptions(std::move(outputOptions)),
      reportFn(reportFn),
      segmentSeconds(segmentSeconds),
      writerSettings{this->id, this->outputPrefix, this->outputOptions, segmentSeconds, reportFn, &lastFileEnd}
{
}

const SaveMP4* SaveMP4::reporting()
{
    return reporting_recorder();
}

int SaveMP4::Start()
{
    const ReportingScope scope(this);
    StallWatch watch;  // declared before the input: FFmpeg asks it until the input is closed
    // Held until after the report: the input is closed only once "end" has gone out.
    std::shared_ptr<InputWrapper> input;
    try {
        input = make_input_record(inputUrl);
        for (const auto& option : inputOptions) {
            set_avdic(&input->options, option.first.c_str(), option.second.c_str());
        }
        watch.watch(*input, stopFlag);
        // Every input option is an RTSP option: a recorder given them records an RTSP camera
        // and opens nothing else. The tests' recorders of local files are given none.
        const bool camera = !inputOptions.empty();
        const AVIOInterruptCB interrupt = watch.callback();
        if ((camera ? open_camera_and_probe(input.get(), watch, CameraStopSignal(), cameraTrust, cameraReader)
                    : open_and_probe_interruptible(input.get(), &interrupt)) >= 0) {
            SoundConversions sound(*input);
            writerSettings.converted = &sound.converted();
            release_probing_memory();
            std::thread writer = outFileThread(input);
            if (reads_on_shared_threads(*input)) {
                ReadOnSharedThread(input.get());
            } else {
                ReadPackets(input.get(), watch, sound);
            }
            watch.closing();
            packetQueue.push_end_marker();
            writer.join();
            // A stop drains the backlog into the last file, but a drain on a stalled disk is cut
            // short, and a failed output leaves it too: that must not go unseen.
            const size_t unwritten = discard_queued(packetQueue) + writerLeft;
            if (unwritten > 0) {
                media_message("Recording stopped with %zu packets not written\n", unwritten);
                losses.report(kDroppedStatus, static_cast<int64_t>(unwritten), " not written: the stop came first");
            }
        }
    } catch (...) {
        // Out of memory or no thread for the writer: the recording ends like any other.
        media_exception_message("Recording ended early");
    }
    stopFlag = true;
    if (reportFn) {
        reportFn(id, kEndStatus, kEndDetail);
    }
    input.reset();
    return 0;
}

// Until stopped or the input fails. A failed read does not raise the stop flag: the writer
// still writes what is queued up to the end marker, so nothing received is lost.
void SaveMP4::ReadPackets(InputWrapper* input, StallWatch& watch, SoundConversions& sound)
{
    try {
        handOff.follow(input->videoIndex);
        bound.follow(*input);
        PacketPath path(*input, bound, stopFlag, nullptr, nullptr, &sound);
        RtspCamera* camera = RtspCamera::of(*input);
        bool paced = false;
        while (!stopFlag) {
            if (camera) {
                paced = handOff.readsMayWait();
                camera->pace_reads(paced);
            }
            std::shared_ptr<AVPacketWrapper> packet = make_packet_record();
            if (!packet || read_input(input, packet->packet) < 0) {
                break;
            }
            if (watch.gaveUp()) {
                path.inputStalled();  // FFmpeg hands over what its parser held
            } else {
                watch.progress();
            }
            path.take(std::move(packet));
        }
        if (paced && stopFlag) {
            ReceivedBeforeStop received{path};
            camera->hand_over_received(received);
        }
        path.finish();
    } catch (...) {
        media_exception_message("Reading stopped early");
    }
}

void SaveMP4::ReadOnSharedThread(InputWrapper* input)
{
    const auto make = [this](const ReadingMonitor::Report& report) { losses.make(report); };
    try {
        handOff.follow(input->videoIndex);
        bound.follow(*input);
        PacketPath path(*input, bound, stopFlag, &readingMonitor, this);
        losses.deferTo(&readingMonitor);
        try {
            const SharedReading reading(*input, path);
            readingMonitor.wait(stopFlag, make);
        } catch (...) {
            losses.deferTo(nullptr);
            throw;
        }
        losses.deferTo(nullptr);
        for (const ReadingMonitor::Report& report : readingMonitor.take_reports()) {
            make(report);
        }
        path.finish();
    } catch (...) {
        media_exception_message("Reading stopped early");
    }
}

const rtsp::StopSignal& SaveMP4::CameraStopSignal()
{
    if (!stopSignalOwner) {
        stopSignalOwner = std::make_unique<rtsp::StopSignal>();
        stopSignal = stopSignalOwner.get();
        if (stopFlag) {
            stopSignalOwner->raise();  // a Stop() that came before the signal was there
        }
    }
    return *stopSignalOwner;
}

void SaveMP4::Stop()
{
    stopFlag = true;
    if (rtsp::StopSignal* signal = stopSignal.load()) {
        signal->raise();
    }
    readingMonitor.stopped();
}

std::thread SaveMP4::outFileThread(std::shared_ptr<InputWrapper> input)
{
    return std::thread([this, input]() {
        const ReportingScope scope(this);
        try {
            writerLeft = SegmentWriter(writerSettings, packetQueue, handOff, bound, stopFlag).Run(input.get());
        } catch (...) {
            media_exception_message("Writing stopped early");
            stopFlag = true;
        }
        if (stopFlag) {
            Stop();  // files cannot be written: reading ends too, wherever it waits
        }
    });
}
