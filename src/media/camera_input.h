// Opening a recording's input: an RTSP camera, read by the camera reader of our own when it
// can (RTSP over TCP, codecs it knows), else through libavformat's RTSP demuxer and the
// protocols RTSP needs, whatever the address, a redirect or the camera's SDP says. Which one
// is decided at connect and said in one line when it is libavformat's.
#ifndef VDZ_MEDIA_CAMERA_INPUT_H
#define VDZ_MEDIA_CAMERA_INPUT_H

#include <cstdint>
#include <string>

#include "media/camera_reader_choice.h"
#include "media/stall_watch.h"
#include "rtsp/stop_signal.h"
#include "vodevidedazod.h"

// How an rtsps:// camera proves who it is: by default a certificate the system's CAs vouch
// for, issued to the camera's host name; else one a CA in caFile vouches for, or the one whose
// SHA-256 fingerprint is pinned (hex pairs, colons allowed).
struct CameraTrust {
    std::string sha256Fingerprint;
    std::string caFile;
};

// As open_and_probe, for an input whose watch is attached. An address that is not rtsp:// or
// rtsps:// is refused before anything is opened; so is an rtsps:// camera that the reader of
// our own cannot take, since libavformat would not check its certificate. `stop` cuts the
// reader of our own short, and must outlive the input.
int32_t open_camera_and_probe(InputWrapper* input, StallWatch& watch, const rtsp::StopSignal& stop,
                              const CameraTrust& trust, CameraReader reader = chosen_camera_reader());

#endif
