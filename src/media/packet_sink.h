// Where a camera read on a thread that is not the recording's own hands its packets.
#ifndef VDZ_MEDIA_PACKET_SINK_H
#define VDZ_MEDIA_PACKET_SINK_H

#include <memory>
#include <string>

#include "vodevidedazod.h"

class PacketSink {
public:
    virtual ~PacketSink() = default;
    // A packet read, in reading order.
    virtual void take(std::shared_ptr<AVPacketWrapper> packet) = 0;
    // Reading is over by itself (the camera closed, went silent or failed); nothing comes after.
    virtual void ended(const std::string& why) = 0;
    // Around everything a shared thread does for this sink's camera: what FFmpeg and the
    // library log meanwhile belongs to the sink's recording.
    virtual void begin_work() {}
    virtual void end_work() {}
};

// begin_work and end_work as a scope.
class SinkWork {
public:
    explicit SinkWork(PacketSink& sink) : sink(sink) { sink.begin_work(); }
    ~SinkWork() { sink.end_work(); }
    SinkWork(const SinkWork&) = delete;
    SinkWork& operator=(const SinkWork&) = delete;

private:
    PacketSink& sink;
};

#endif
