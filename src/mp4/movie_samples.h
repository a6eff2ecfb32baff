// Every sample of an MP4 file's tracks with where its bytes lie and when it is shown: from a
// classic moov's sample tables, or from the fragments of a fragmented file (as a recording
// writes it, perhaps cut off by a crash). What a clip needs of each file it is made from.
#ifndef VDZ_MP4_MOVIE_SAMPLES_H
#define VDZ_MP4_MOVIE_SAMPLES_H

#include <cstdint>
#include <string>
#include <vector>

#include "mp4/file.h"

struct MovieSample {
    int64_t offset = 0;
    int64_t dts = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
    int32_t cts = 0;            // composition offset
    uint32_t description = 1;   // sample description index, from 1
    bool sync = false;
};

struct MovieTrack {
    uint32_t id = 0;
    char handler[5] = {};  // "vide", "soun", ...
    uint32_t timescale = 0;
    uint32_t width = 0, height = 0;  // tkhd's, 16.16 fixed point
    // The movie's time 0 shows the track's media time presentationShift (its edit list: an
    // empty edit first counts against it); a sample is shown at dts + cts - presentationShift.
    int64_t presentationShift = 0;
    // The sample entries of its stsd (each a whole box), in their order.
    std::vector<std::vector<unsigned char>> descriptions;
    std::vector<MovieSample> samples;  // in decode order

    bool is(const char* type) const;
};

struct MovieSamples {
    int64_t creationTime = 0;  // mvhd's: seconds since 1904; 0 when it says none
    std::string date;          // the movie's date metadata (mp4/first_frame_date.h); may be empty
    bool fragmented = false;
    std::vector<MovieTrack> tracks;  // those with samples, in the moov's order
};

// At most this many samples in one file, all tracks: days of video and sound.
constexpr int64_t kMaxMovieSamples = 1 << 25;

// Reads file: 1 when read; 0 when it holds something this does not read (not an MP4, no
// complete moov, tables that disagree or point past the file's end, a fragmented file whose
// fragments cannot be accounted for, no track with samples); -errno when its size cannot be had.
int read_movie_samples(File& file, MovieSamples& movie);

#endif
