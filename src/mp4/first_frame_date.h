// When a file's first frame was shown, as the file itself says it: the writer puts the wall
// clock of its first frame into the movie's "date" metadata (moov/udta/meta/ilst/(c)day), in
// ISO 8601 with microseconds, which players show as the recording's date and otherwise ignore.
// A file's name gives its start only to the second; this places its frames exactly.
#ifndef VDZ_MP4_FIRST_FRAME_DATE_H
#define VDZ_MP4_FIRST_FRAME_DATE_H

#include <cstddef>
#include <string>

// "2026-12-25T11:39:37.123456Z" for Unix time seconds.
std::string format_first_frame_date(double seconds);

// The Unix time a date of that form says (fraction optional, "Z" or "+hh:mm"/"-hh:mm");
// false for anything else (a year alone, a date without its time of day or its zone).
bool parse_first_frame_date(const std::string& text, double& seconds);

// The date of the moov whose payload is moov[0, size): its udta/meta/ilst (c)day text; empty
// when there is none.
std::string movie_date_text(const unsigned char* moov, size_t size);

#endif
