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
#include "media/stall_watch.h"
#include "recorder/first_packet_hold.h"
#include "recorder/picture_assembly.h"

namespace {

// A thread-specific key rather than thread_local: the library is loaded with dlopen, whose
// dynamic TLS blocks ThreadSanitizer cannot follow when threads end.
pthread_key_t reporting_key()
{
    static const pthread_key_t key = [] {
        pthread_key_t created;
        pthread_key_create(&created, nullptr);
        return created;
    }();
    return key;
}

// Marks the calling thread as this recorder's, for as long as its reader or writer runs.
class ReportingScope {
public:
    explicit ReportingScope(const SaveMP4* recorder) : previous(pthread_getspecific(reporting_key()))
    {
        pthread_setspecific(reporting_key(), recorder);
    }
    ~ReportingScope() { pthread_setspecific(reporting_key(), previous); }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;

private:
    const void* previous;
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
    return static_cast<const SaveMP4*>(pthread_getspecific(reporting_key()));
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
        if ((camera ? open_camera_and_probe(input.get(), watch)
                    : open_and_probe_interruptible(input.get(), &interrupt)) >= 0) {
            release_probing_memory();
            std::thread writer = outFileThread(input);
            ReadPackets(input.get(), watch);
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
void SaveMP4::ReadPackets(InputWrapper* input, StallWatch& watch)
{
    try {
        handOff.follow(input->videoIndex);
        bound.follow(*input);
        FirstVideoPacketHold hold(*input);
        struct {
            FirstVideoPacketHold& hold;
            QueueBound& bound;
            void take(std::shared_ptr<AVPacketWrapper> packet) { hold.take(std::move(packet), bound); }
        } held{hold, bound};
        PictureAssembly pictures(*input);
        while (!stopFlag) {
            std::shared_ptr<AVPacketWrapper> packet = make_packet_record();
            if (!packet || read_input(input, packet->packet) < 0) {
                break;
            }
            watch.progress();
            if (stopFlag) {
                break;  // read after the stop: not part of the recording
            }
            pictures.take(std::move(packet), held);
        }
        if (!stopFlag) {
            pictures.flush(held);  // the last picture read, when the stream ended
        }
        hold.flush(bound);
        bound.close();
    } catch (...) {
        media_exception_message("Reading stopped early");
    }
}

void SaveMP4::Stop()
{
    stopFlag = true;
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
    });
}
