// The reader side of a recording, between the camera and the queue: every packet read goes
// through the sound's conversion (G.711 to AAC), the picture assembly and the first-packet
// hold to the queue's bound, wherever it was read (on the recording's own thread, or on a
// shared reading thread as a PacketSink).
#ifndef VDZ_RECORDER_PACKET_PATH_H
#define VDZ_RECORDER_PACKET_PATH_H

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/packet_info.h"
#include "media/packet_sink.h"
#include "media/sound_conversion.h"
#include "recorder/first_packet_hold.h"
#include "recorder/picture_assembly.h"
#include "recorder/queue_bound.h"
#include "recorder/reading_monitor.h"
#include "recorder/reporting_thread.h"
#include "vodevidedazod.h"

class PacketPath final : public PacketSink {
public:
    // monitor: told when reading ends by itself (for reading done elsewhere); recorder: whom
    // a shared thread works for meanwhile; sound: the conversions of the input's G.711
    // streams. Any may be null.
    PacketPath(const InputWrapper& input, QueueBound& bound, const std::atomic<bool>& stopFlag,
               ReadingMonitor* monitor = nullptr, const SaveMP4* recorder = nullptr,
               SoundConversions* sound = nullptr)
        : bound(bound),
          stopFlag(stopFlag),
          monitor(monitor),
          recorder(recorder),
          sound(sound),
          hold(input),
          pictures(input)
    {
    }

    void take(std::shared_ptr<AVPacketWrapper> packet) override
    {
        if (stopFlag) {
            return;  // read after the stop: not part of the recording
        }
        takeReceived(std::move(packet));
    }

    // A packet that reached the reader before the stop, taken after it.
    void takeReceived(std::shared_ptr<AVPacketWrapper> packet)
    {
        if (sound && sound->converts(packet_stream(*packet))) {
            sound->convert(*packet, converted);
            takeConverted();
        } else {
            pictures.take(std::move(packet), held);
        }
    }

    // The input has given up on a silent camera (see PictureAssembly).
    void inputStalled() { pictures.inputStalled(); }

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
            if (sound) {
                sound->flush(converted);
                takeConverted();
            }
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

    void takeConverted()
    {
        for (std::shared_ptr<AVPacketWrapper>& packet : converted) {
            pictures.take(std::move(packet), held);
        }
        converted.clear();
    }

    QueueBound& bound;
    const std::atomic<bool>& stopFlag;
    ReadingMonitor* monitor;
    const SaveMP4* recorder;
    SoundConversions* sound;
    std::vector<std::shared_ptr<AVPacketWrapper>> converted;  // AAC packets a conversion completed
    std::optional<ReportingScope> scope;
    FirstVideoPacketHold hold;
    PictureAssembly pictures;
    Held held{hold, bound};
};

#endif
