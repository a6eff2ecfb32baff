// The reader side of a recording, between the camera and the queue: every packet read goes
// through the picture assembly and the first-packet hold to the queue's bound, wherever it
// was read (on the recording's own thread, or on a shared reading thread as a PacketSink).
#ifndef VDZ_RECORDER_PACKET_PATH_H
#define VDZ_RECORDER_PACKET_PATH_H

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "media/packet_sink.h"
#include "recorder/first_packet_hold.h"
#include "recorder/picture_assembly.h"
#include "recorder/queue_bound.h"
#include "recorder/reading_monitor.h"
#include "recorder/reporting_thread.h"
#include "vodevidedazod.h"

class PacketPath final : public PacketSink {
public:
    // monitor: told when reading ends by itself (for reading done elsewhere); recorder: whom
    // a shared thread works for meanwhile. Either may be null.
    PacketPath(const InputWrapper& input, QueueBound& bound, const std::atomic<bool>& stopFlag,
               ReadingMonitor* monitor = nullptr, const SaveMP4* recorder = nullptr)
        : bound(bound), stopFlag(stopFlag), monitor(monitor), recorder(recorder), hold(input), pictures(input)
    {
    }

    void take(std::shared_ptr<AVPacketWrapper> packet) override
    {
        if (stopFlag) {
            return;  // read after the stop: not part of the recording
        }
        pictures.take(std::move(packet), held);
    }

    void ended(const std::string&) override
    {
        if (monitor) {
            monitor->readingEnded();
        }
    }

    void begin_work() override { scope.emplace(recorder); }
    void end_work() override { scope.reset(); }

    // Reading is over: the last picture read goes on when the stream ended by itself, and
    // whatever the hold kept.
    void finish()
    {
        if (!stopFlag) {
            pictures.flush(held);
        }
        hold.flush(bound);
        bound.close();
    }

private:
    struct Held {
        FirstVideoPacketHold& hold;
        QueueBound& bound;
        void take(std::shared_ptr<AVPacketWrapper> packet) { hold.take(std::move(packet), bound); }
    };

    QueueBound& bound;
    const std::atomic<bool>& stopFlag;
    ReadingMonitor* monitor;
    const SaveMP4* recorder;
    std::optional<ReportingScope> scope;
    FirstVideoPacketHold hold;
    PictureAssembly pictures;
    Held held{hold, bound};
};

#endif
