// What the recorder needs of the input side beyond the exported functions.
#ifndef VDZ_MEDIA_SAVE_MP4_INPUT_H
#define VDZ_MEDIA_SAVE_MP4_INPUT_H

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

#include "vodevidedazod.h"

// open_and_probe with FFmpeg asking `interrupt` whether to give up on every blocking wait,
// from the open on until the input is closed.
int32_t open_and_probe_interruptible(InputWrapper* input, const AVIOInterruptCB* interrupt);

#endif
