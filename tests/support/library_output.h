// Files written through the library's own output, as a recording writes them.
#ifndef VDZ_TESTS_LIBRARY_OUTPUT_H
#define VDZ_TESTS_LIBRARY_OUTPUT_H

#include <string>

#include "vodevidedazod.h"

// Writes the packets of an opened input into path through the library's output, with the
// option sets a recording's files get: the file the recorder writes up to its close, in
// fragments and with room kept for the classic index (close_output writes the last
// fragment; nothing finishes it). Takes packets until the input ends or, with seconds above
// 0, until the file holds that long. false when the file could not be opened, a packet could
// not be written, or the input ended before `seconds`.
bool write_with_library_output(InputWrapper* input, const std::string& path, int seconds = 0);

#endif
