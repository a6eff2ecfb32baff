// An audio frame as an access unit: every one can start a file.
#ifndef VDZ_RTSP_AUDIO_UNIT_H
#define VDZ_RTSP_AUDIO_UNIT_H

#include "rtsp/access_unit.h"

namespace rtsp {

inline AccessUnit audio_unit(const uint8_t* data, size_t size, int64_t timestamp, bool marker)
{
    AccessUnit unit;
    unit.data.assign(data, data + size);
    unit.timestamp = timestamp;
    unit.marker = marker;
    unit.keyframe = true;
    return unit;
}

}  // namespace rtsp

#endif
