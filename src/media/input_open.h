// The steps of opening an input, shared by the general wrapper (open_and_probe) and the
// camera's (open_camera_and_probe).
#ifndef VDZ_MEDIA_INPUT_OPEN_H
#define VDZ_MEDIA_INPUT_OPEN_H

#include <cstdint>

#include "media/ffmpeg_compat.h"
#include "vodevidedazod.h"

// avformat_open_input on address with the input's options; format null to guess it. With an
// interrupt, FFmpeg asks it whether to give up on every blocking wait, from the open on until
// the input is closed. Prints nothing; returns FFmpeg's result.
int open_input_context(InputWrapper* input, const char* address, vdz_input_format* format,
                       const AVIOInterruptCB* interrupt);
// The lines that end a failed open: the lack of descriptors, if that was it, then the usual.
void print_input_open_failure(int error);
// Reads the stream's start and finds its video stream; -1 (and its message) on failure.
int32_t probe_input(InputWrapper* input);

#endif
