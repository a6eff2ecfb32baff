/*
 * vodevidedazod.so: records network video streams into rolling MP4 files.
 *
 * A host registers one status callback with init_save_mp4(), then starts and stops
 * recordings by id. Every recording copies its input's packets (no re-encoding) into
 * <prefix>_<unix time>.mp4 files, cut at the first video keyframe after the segment
 * length. Reports arrive on the recording's own threads:
 *   (id, "file", path)                    after a file was closed (writer thread)
 *   (id, "end", "err, exception end ...") once per recording, last (reader thread)
 * and, once a host has called report_save_mp4_losses(1), the losses described there.
 * Files hold the video only, unless the host called record_save_mp4_audio(1).
 *
 * The media-wrapper functions and records below are the layer the recorder is built on;
 * they are exported for hosts that want to drive FFmpeg the same way.
 */
#ifndef VODEVIDEDAZOD_H
#define VODEVIDEDAZOD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VDZ_BUILDING_LIBRARY)
#define VDZ_API __attribute__((visibility("default")))
#else
#define VDZ_API
#endif

struct AVDictionary;
struct AVFormatContext;
struct AVPacket;

/* Room for an input address or output path, terminating NUL included. */
#define VDZ_PATH_CAPACITY 4096
/* Streams an output file can carry (indexes 0 to 15). */
#define VDZ_MAX_STREAMS 16

/* ---- Entry points ------------------------------------------------------------ */

typedef void (*vdz_status_callback)(const char* id, const char* status, const char* detail);

/* Stores the callback (replacing an earlier one) and initialises FFmpeg's networking.
 * Returns the result of avformat_network_init(). */
VDZ_API int init_save_mp4(vdz_status_callback callback);

/* Starts recording inputUrl into outputPrefix_<unix time>.mp4 files of about
 * segmentSeconds each. A recording already running under the same id is stopped and
 * replaced. Returns at once; failures arrive as the recording's "end" report. */
VDZ_API void new_save_mp4(const char* id, const char* inputUrl, const char* outputPrefix,
                          int32_t segmentSeconds);

/* Asks the recording registered under id to stop; its "end" report follows. */
VDZ_API void stop_save_mp4(const char* id);

/* Switches the loss reports on (nonzero) or off (0, the default) for every recording, from
 * the next loss on. Off, the library only prints its losses, as it always has. On, it also
 * reports them with two more status words, each detail beginning with the packet count as a
 * decimal number followed by " packets":
 *   (id, "dropped", "225 packets, 9.00 s of video: writing fell behind")
 *       once per episode in which writing fell behind and the queue dropped whole GOPs
 *       (reader thread)
 *   (id, "dropped", "12 packets not written: the stop came first")
 *       once, just before "end", when a stop cut the writing of the queue short (reader
 *       thread)
 *   (id, "refused", "3 packets refused in <path>")
 *       once per file into which the muxer refused packets (invalid timestamps), when it
 *       is closed, before its "file" report (writer thread)
 * A host that turns them on must take only "end" for the end. */
VDZ_API void report_save_mp4_losses(int on);

/* Switches recording of the camera's sound on (nonzero) or off (0, the default) for the
 * recordings started by new_save_mp4 from then on; running ones keep what they began with.
 * Off, the input is opened with its video streams only, and the files hold video only, as
 * they always have. On, each file also holds the camera's sound: AAC and Opus copied, G.711
 * (PCMA, PCMU), which MP4 players do not take, converted to AAC-LC (mono 8 kHz stays so,
 * 32 kbit/s a channel). The sound runs from the file's first video keyframe, starts within
 * one audio frame of the pictures and in step with them, and goes on across files without
 * a frame lost or repeated: each frame is in the file its time belongs to. A sound codec
 * that MP4 cannot carry and that is not G.711 is left out, and the video recorded as ever.
 * A host that starts recordings from several threads switches before starting them. */
VDZ_API void record_save_mp4_audio(int on);

/* ---- Cameras over TLS (rtsps://) --------------------------------------------- */

/* An rtsps:// camera is recorded only once its certificate checks out: by default it must be
 * issued to the address's host name (or IP address) by a CA the system trusts. For a camera
 * with a certificate of its own making, say how it proves who it is, for the recordings
 * started under id from then on (one running keeps what it connected with):
 *   sha256Fingerprint  the camera's certificate itself, pinned: its SHA-256 fingerprint as 64
 *                      hex digits, in pairs that colons or spaces may separate (as
 *                      "openssl x509 -noout -fingerprint -sha256" prints it); that certificate
 *                      is accepted whoever issued it and whatever name it bears
 *   caFile             a PEM file of the CA certificates that vouch for the camera (a
 *                      self-signed certificate is its own); the name is still checked
 * One of the two, or neither (both NULL or empty): the system's CAs again. Returns 0, or
 * -EINVAL (a null id, a fingerprint that is not 32 bytes of hex, or both given), -ENOMEM.
 * The file is read when the recording connects. A check that fails ends the recording with
 * a line on stdout that names the SHA-256 fingerprint of the certificate the camera sent, so
 * that it can be pinned; an rtsps:// camera that cannot be read over TCP is refused, since
 * FFmpeg's own RTSP reader would not check it. */
VDZ_API int trust_save_mp4_camera(const char* id, const char* sha256Fingerprint, const char* caFile);

/* ---- Whose line is it: FFmpeg's log and the library's messages --------------- */

/* The id of the recording whose reader or writer thread calls it, or NULL on any other
 * thread. Everything FFmpeg logs about a recording's input (connecting, the camera's
 * answers, reading) is logged on its reader thread, and about its files on its writer
 * thread, so a host's av_log callback (av_log_set_callback) can call it to tell which camera
 * a line is about. The string stays valid until the callback returns; copy it to keep it. */
VDZ_API const char* save_mp4_current_id(void);

/* Where the library's own messages go (the one-line failure messages, "Could not open input
 * file." and the others): standard output (0, the default), or, nonzero, FFmpeg's log, each
 * through av_log at AV_LOG_ERROR with a context whose AVClass is named "vodevidedazod". There
 * the host's av_log callback gets them beside FFmpeg's own lines, on the same threads, so that
 * save_mp4_current_id() names their recording as well. */
VDZ_API void log_save_mp4_messages(int on);

/* ---- Files left in progress ---------------------------------------------------- */

/* A file is written in fragments of at most about a second while it grows, so a process
 * that is killed or exits mid-file leaves it playable up to its last complete fragment.
 * A closed file is reported only once it has been finished into a classic MP4 with its
 * index at the front and is on stable storage, its name included; a power cut then leaves
 * every reported file as it was reported, and the file in progress up to about 1.5 s before
 * the cut.
 *
 * finish_save_mp4_file turns a file left in fragmented form into that classic form. A file
 * written by this library kept room at its front for the index: the index is written there,
 * with one media data box over the rest of the file, in place, the media data where it lies,
 * the fragments before the first one a crash or a power cut cut off or lost kept; the file
 * then is synced to disk. A finish that was interrupted is completed the same way, and so is
 * one an earlier release began (the index at the front, fragment headers still after it).
 * A file written without that room has its complete fragments copied, unchanged, into path +
 * VDZ_FINISHING_SUFFIX beside it, which is synced to disk and renamed over path. A classic
 * file whose index names samples past its end is rebuilt the same way with the samples that
 * are there. Returns
 *   1  the file was fragmented (or half-way finished, or its index past its end) and is now
 *      a classic file that reads whole
 *   0  the file is a classic MP4 already, its index inside it: left untouched
 *   -ENODATA  the file holds no complete frame (empty, or cut off before its first
 *             fragment): left untouched
 *   another negative value (an FFmpeg error code)  not an MP4, unreadable, or the index or
 *             the copy could not be written: the file plays as it did (a finish stopped
 *             half-way in place plays too, and the next call completes it).
 * A negative result is said in one line on stdout: "Could not finish <path>: <why>".
 * A temporary file left by an interrupted finish is replaced by the next one; it may also
 * simply be deleted. Do not call it on a file a recording is still writing. */
#define VDZ_FINISHING_SUFFIX ".finishing"
VDZ_API int finish_save_mp4_file(const char* path);

/* ---- Clips of any time range ---------------------------------------------------- */

/* A clip is one MP4 over [start, end) of wall-clock time (Unix seconds, fractions allowed)
 * made from a recording's files without decoding: video and sound copied, the index in front.
 * It starts at the keyframe before the frame shown at start, with an edit list so that players
 * begin showing at that frame, and ends with the last frame shown before end. Where footage
 * is missing the clip keeps real time (the frame before the gap stays on screen), and says
 * where its gaps are: here, and in its comment metadata. A size or parameter-set change
 * inside the range gives the track one sample description per form.
 *
 * The files are given either by prefix (then paths is NULL, count 0): the recording's
 * <prefix>_<unix time>[_<n>].mp4 files in the prefix's folder, by the times in their names;
 * or as paths[0, count) (prefix NULL), in any order. Files this library writes are placed by
 * the wall clock of their first frame, which they hold as their date metadata; others by the
 * Unix time in their name (<anything>_<time>.mp4), else by their creation time. A file that
 * cannot be read (not an MP4, truncated, foreign, gone) is skipped and named, never fatal.
 * Symbolic links are not followed. A range may span VDZ_CLIP_MAX_SECONDS at most.
 *
 * open_save_mp4_clip plans the clip from the files' own indexes, reading no sample, and sets
 * *clip (also on failure, for the skipped files; always close it). Returns
 *   0         the clip has footage: read it with read_save_mp4_clip
 *   -ENODATA  no file holds a frame in the range (or none could be read)
 *   -EINVAL   start >= end, either not finite, a range over VDZ_CLIP_MAX_SECONDS, or a
 *             prefix and paths both given or neither
 *   -ENOMEM, or another -errno when the prefix's folder cannot be read (-ENOENT, -EACCES).
 * Nothing of the clip is written anywhere: its size is known at once and any byte range of it
 * is made on demand, the tables from the files' indexes, the media data read from the files
 * where it lies; the memory it holds grows by about a kilobyte a file. */
#define VDZ_CLIP_MAX_SECONDS (7 * 24 * 3600)
typedef struct SaveMP4Clip SaveMP4Clip;
VDZ_API int open_save_mp4_clip(const char* prefix, const char* const* paths, size_t count, double start,
                               double end, SaveMP4Clip** clip);
/* The clip's bytes in all; 0 without footage. */
VDZ_API int64_t save_mp4_clip_size(const SaveMP4Clip* clip);
/* Copies the clip's bytes [offset, offset + length) into buffer. Returns the count copied
 * (fewer than length only at the clip's end, 0 past it), or -errno: -ENOENT when one of its
 * files has been removed since, -ESTALE when one was replaced or rewritten (its samples
 * are no longer where they were), another -errno when a read failed. May be called from
 * several threads; the calls take turns. */
VDZ_API int64_t read_save_mp4_clip(SaveMP4Clip* clip, int64_t offset, void* buffer, size_t length);
/* Wall clock (Unix seconds) of the first frame shown, and of the end of the last. */
VDZ_API double save_mp4_clip_start(const SaveMP4Clip* clip);
VDZ_API double save_mp4_clip_end(const SaveMP4Clip* clip);
/* The gaps inside the clip: up to capacity of them into starts (wall clock) and seconds
 * (either may be NULL); returns how many there are. */
VDZ_API size_t save_mp4_clip_gaps(const SaveMP4Clip* clip, double* starts, double* seconds, size_t capacity);
/* The files the clip reads, in its order (index from 0); NULL past the last. A host that
 * deletes old files keeps these until the clip is closed. */
VDZ_API const char* save_mp4_clip_file(const SaveMP4Clip* clip, size_t index);
/* The files skipped (index from 0), with why in *reason (may be NULL); NULL past the last. */
VDZ_API const char* save_mp4_clip_skipped(const SaveMP4Clip* clip, size_t index, const char** reason);
VDZ_API void close_save_mp4_clip(SaveMP4Clip* clip);

/* Writes the clip to outputPath: into outputPath + VDZ_FINISHING_SUFFIX first, synced and
 * renamed over outputPath once whole. Returns the number of files skipped (0 or more), or
 * open_save_mp4_clip's errors, -EEXIST when outputPath is one of the clip's own files, or the
 * -errno of a read or write that failed (nothing is left at outputPath then). */
VDZ_API int write_save_mp4_clip(const char* prefix, const char* const* paths, size_t count, double start,
                                double end, const char* outputPath);

/* ---- Media wrappers: input ---------------------------------------------------- */

typedef struct InputWrapper {
    struct AVDictionary* options; /* must stay first: the record's address is its address */
    struct AVFormatContext* fmtCtx;
    int32_t videoIndex;
    char url[VDZ_PATH_CAPACITY];
} InputWrapper;

typedef struct AVPacketWrapper {
    struct AVPacket* packet;
} AVPacketWrapper;

VDZ_API void init_input(InputWrapper* input, const char* url);
VDZ_API int32_t set_avdic(struct AVDictionary** dict, const char* key, const char* value);
VDZ_API int32_t open_and_probe(InputWrapper* input);
VDZ_API int32_t read_input(InputWrapper* input, struct AVPacket* packet);
VDZ_API void close_input(InputWrapper* input);
VDZ_API void init_av_packet(AVPacketWrapper* packet);
VDZ_API void close_av_packet(AVPacketWrapper* packet);

/* ---- Media wrappers: output --------------------------------------------------- */

typedef struct OutputWrapper {
    InputWrapper* input; /* borrowed */
    struct AVDictionary* options;
    struct AVFormatContext* fmtCtx;
    int32_t started;
    char filename[VDZ_PATH_CAPACITY];
    int64_t firstPts[VDZ_MAX_STREAMS];
    int64_t firstDts[VDZ_MAX_STREAMS];
} OutputWrapper;

VDZ_API void init_output(OutputWrapper* output, InputWrapper* input, const char* path);
VDZ_API int32_t open_output(OutputWrapper* output);
VDZ_API int32_t write_frame(OutputWrapper* output, struct AVPacket* packet);
VDZ_API void close_output(OutputWrapper* output);

#ifdef __cplusplus
}
#endif

#endif
