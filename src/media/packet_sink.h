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
};

#endif
