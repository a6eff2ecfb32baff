// Opening a recording's input: an RTSP camera, through the RTSP demuxer and the protocols RTSP
// needs, whatever the address, a redirect or the camera's SDP says.
#ifndef VDZ_MEDIA_CAMERA_INPUT_H
#define VDZ_MEDIA_CAMERA_INPUT_H

#include <cstdint>

#include "media/stall_watch.h"
#include "vodevidedazod.h"

// As open_and_probe, for an input whose watch is attached. An address that is not rtsp:// or
// rtsps:// is refused before anything is opened.
int32_t open_camera_and_probe(InputWrapper* input, StallWatch& watch);

#endif
