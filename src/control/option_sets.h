// The two fixed option sets every recorder gets: one for its input, one for its files.
#ifndef VDZ_CONTROL_OPTION_SETS_H
#define VDZ_CONTROL_OPTION_SETS_H

#include "recorder/recorder_types.h"

// RTSP over TCP, video streams only, 5 s demuxing delay and 5 s socket time-out.
OptionSet input_option_set();
// Fragmented files, each fragment written out as soon as it is complete.
OptionSet output_option_set();

#endif
