// The two fixed option sets every recorder gets: one for its input, one for its files.
#ifndef VDZ_CONTROL_OPTION_SETS_H
#define VDZ_CONTROL_OPTION_SETS_H

#include "recorder/recorder_types.h"

// Whether recordings started from now on record the camera's sound (off unless the host
// asked, so that hosts relying on files with video only keep them).
void set_sound_recording(bool on);
bool sound_recording();

// RTSP over TCP, video streams only (and the sound, when recorded), 5 s demuxing delay and
// 5 s socket time-out.
OptionSet input_option_set(bool withSound = false);
// Fragmented files, each fragment written out as soon as it is complete.
OptionSet output_option_set();

#endif
