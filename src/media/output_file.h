// The file under an output record. What the muxer writes is gathered until the packet that
// made it has been written, and then goes to the file in one call: with flush_packets a
// recording's fragment reaches the file whole or not at all, so a power cut that keeps some
// writes and loses others leaves whole fragments, never one torn inside (the repair keeps
// every fragment before the first that is missing). On the way the head is put in the order
// the finish wants (mp4/room_ahead.h) and the movie's duration kept up to date in the init
// moov (mp4/growing_duration.h).
#ifndef VDZ_MEDIA_OUTPUT_FILE_H
#define VDZ_MEDIA_OUTPUT_FILE_H

#include <cstdint>

struct AVFormatContext;

// Gives ctx a pb writing to fd (at position 0, from where it writes on), which it closes with
// it when owned. 0 or an AVERROR.
int open_output_file(AVFormatContext* ctx, int fd, bool owned);
// Writes what the muxer gave since the last call, with one write (the head may wait for its
// ftyp unless last). 0, or an AVERROR: pb's error is then set, so the muxer writes no more.
int write_out_output_file(AVFormatContext* ctx, bool last);
// Frees pb, after writing out what is left, and closes the file when owned. 0, or the first
// AVERROR of a write or of the close.
int close_output_file(AVFormatContext* ctx);
// How many writes reached the file so far: a count that moves whenever its bytes change.
int64_t output_file_writes(const AVFormatContext* ctx);

#endif
