/*
 * test_camera: an RTSP server on 127.0.0.1 that behaves like a network camera, for the
 * tests. Every path serves live H.264 or H.265 (and optionally AAC, Opus, PCMA or PCMU
 * audio, and a smaller second video stream) paced by the clock, over RTSP or RTSPS.
 * Settings reproduce what real cameras send: B-frames, parameter sets only in-band or
 * garbage in the SDP, sliced pictures, RTP timestamps that wrap or jump, a picture size
 * that changes mid-stream, and servers that refuse RTP over the RTSP connection.
 *
 * Prints "READY <port>" on stdout once it accepts connections. Exit codes: 0 after
 * SIGINT/SIGTERM (or end of stdin with --exit-with-stdin), 2 for bad arguments,
 * 3 when the port cannot be bound, 1 for anything else.
 *
 * With --write-stream FILE --frames N it serves nothing: it writes N pictures of its video
 * encoding (marker included) to FILE as an Annex B elementary stream and exits, for servers
 * that packetize a stream themselves.
 */
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include "audio_marker.h"
#include "frame_marker.h"

#define EXIT_BAD_ARGUMENTS 2
#define EXIT_BIND_FAILED 3

/* Tests open up to 200 recordings of one camera at once, on machines busy enough that the
 * camera accepts late. With the server's default of 5 the kernel drops the other handshakes,
 * and those clients give up at their time-out. The kernel caps it at somaxconn. */
#define LISTEN_BACKLOG 1024

#define VIDEO_CLOCK_RATE 90000
#define AUDIO_CLOCK_RATE 48000
#define G711_CLOCK_RATE 8000

typedef enum { AUDIO_NONE, AUDIO_AAC, AUDIO_OPUS, AUDIO_PCMA, AUDIO_PCMU } AudioCodec;

/* What the SDP says about the parameter sets; the stream always carries them in-band
 * before every keyframe. */
typedef enum {
    SDP_PARAMETER_SETS_KEEP,
    SDP_PARAMETER_SETS_OMIT,
    SDP_PARAMETER_SETS_GARBAGE
} SdpParameterSets;

/* Base64 of bytes that are no parameter set: the NAL header has the forbidden bit set. */
#define GARBAGE_PARAMETER_SET_A "3q2+7w=="
#define GARBAGE_PARAMETER_SET_B "yv66vg=="

typedef struct {
    gint port;
    gint fps;
    gint gop;
    gint width;
    gint height;
    gint bitrate;
    gint paths;
    gboolean shared;
    AudioCodec audio;
    gboolean marker;
    gboolean audio_marker;
    gboolean substream;
    gint substream_offset; /* frames the second stream's keyframes come after the main's */
    gchar *tls_certificate;
    gchar *tls_key;
    gboolean exit_with_stdin;
    gchar *user;
    gchar *password;
    gboolean h265;
    gint bframes;
    gint slices;
    SdpParameterSets sdp_parameter_sets;
    gdouble wrap_after;   /* seconds; 0: the payloader's random start */
    gdouble jump_after;   /* back at this time, forward at twice it */
    gdouble jump_back;    /* seconds */
    gdouble jump_forward; /* seconds */
    gint resize_width;
    gint resize_height;
    gdouble resize_after;
    gint refuse_tcp; /* 0, 461 or 400 */
} Options;

typedef struct {
    guint32 frames;
    guint32 drop_below; /* pictures numbered below this go no further */
    GstCaps *caps; /* of info; the size may change mid-stream */
    GstVideoInfo info;
} MarkerState;

/* The running time of a pipeline's first picture: a live source starts its pictures a few
 * milliseconds into the running time, and picture k is shown at first + k / fps. Set by the
 * video source's thread, read by the audio source's. */
typedef struct {
    _Atomic gint64 first; /* nanoseconds; -1 until the first picture */
} PictureClock;

typedef struct {
    gint rate;
    gint fps;
    double phase[2];
    PictureClock *clock; /* a reference */
} AudioMarkerState;

typedef struct {
    guint64 frames;
    guint64 at_frame;
    GstElement *capsfilter;
    GstCaps *caps;
} ResizeState;

typedef struct {
    guint64 frames; /* pictures sent, counted at the RTP marker bit */
    guint64 back_at_frame;
    guint64 forward_at_frame;
    guint32 back_ticks;
    guint32 forward_ticks;
} JumpState;

static GMainLoop *loop;

static GstPadProbeReturn draw_marker(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    MarkerState *state = user_data;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstVideoFrame frame;
    guint32 number = state->frames++;

    GstCaps *caps = gst_pad_get_current_caps(pad);

    if (caps && caps != state->caps) {
        if (gst_video_info_from_caps(&state->info, caps)) {
            gst_caps_replace(&state->caps, caps);
        } else {
            gst_caps_replace(&state->caps, NULL);
        }
    }
    if (caps) {
        gst_caps_unref(caps);
    }
    if (!state->caps) {
        g_printerr("test_camera: no video caps for the marker\n");
        return GST_PAD_PROBE_OK;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (!gst_video_frame_map(&frame, &state->info, buffer, GST_MAP_WRITE)) {
        g_printerr("test_camera: cannot map frame %u for the marker\n", number);
        return GST_PAD_PROBE_OK;
    }
    vdz_marker_draw(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                    GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame), number);
    gst_video_frame_unmap(&frame);
    return number < state->drop_below ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

static GstPadProbeReturn note_first_picture(GstPad *pad, GstPadProbeInfo *info,
                                            gpointer user_data)
{
    PictureClock *clock = user_data;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    gint64 unset = -1;
    (void)pad;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        atomic_compare_exchange_strong(&clock->first, &unset, (gint64)GST_BUFFER_PTS(buffer));
    }
    return GST_PAD_PROBE_OK;
}

static PictureClock *new_picture_clock(void)
{
    PictureClock *clock = g_atomic_rc_box_new0(PictureClock);
    atomic_init(&clock->first, -1);
    return clock;
}

static void release_picture_clock(gpointer data)
{
    g_atomic_rc_box_release(data);
}

static void free_audio_marker_state(gpointer data)
{
    AudioMarkerState *state = data;
    release_picture_clock(state->clock);
    g_free(state);
}

/* The sound of block k goes with picture k: block k starts when picture k is shown. Sound
 * from before the first picture is known is left silent. */
static GstPadProbeReturn sound_marker(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    AudioMarkerState *state = user_data;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const gint64 first = atomic_load(&state->clock->first);
    gint64 start;
    size_t count, silent = 0;
    int16_t *samples;
    GstMapInfo map;
    (void)pad;
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) {
        g_printerr("test_camera: audio buffer without a timestamp\n");
        return GST_PAD_PROBE_OK;
    }
    if (first < 0) {
        return GST_PAD_PROBE_OK;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        g_printerr("test_camera: cannot map an audio buffer for the marker\n");
        return GST_PAD_PROBE_OK;
    }
    samples = (int16_t *)map.data;
    count = map.size / sizeof(int16_t);
    /* Sample number on the pictures' clock, negative before the first picture. */
    start = ((gint64)GST_BUFFER_PTS(buffer) - first) * state->rate;
    start = start >= 0 ? (start + GST_SECOND / 2) / GST_SECOND : -((-start + GST_SECOND / 2) / GST_SECOND);
    if (start < 0) {
        silent = MIN(count, (size_t)-start);
        start = 0;
    }
    vdz_audio_marker_fill_s16(samples + silent, count - silent, (guint64)start, state->rate,
                              state->fps, state->phase);
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn drop_first_pictures(GstPad *pad, GstPadProbeInfo *info,
                                             gpointer user_data)
{
    MarkerState *state = user_data;
    (void)pad;
    (void)info;
    return state->frames++ < state->drop_below ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

static void free_marker_state(gpointer data)
{
    MarkerState *state = data;
    gst_caps_replace(&state->caps, NULL);
    g_free(state);
}

/* The source renegotiates at its next picture, so the marker, the encoder and the new
 * in-band SPS all follow from this one change. */
static GstPadProbeReturn resize_picture(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    ResizeState *state = user_data;
    (void)pad;
    (void)info;
    if (state->frames++ == state->at_frame) {
        g_object_set(state->capsfilter, "caps", state->caps, NULL);
    }
    return GST_PAD_PROBE_OK;
}

static void free_resize_state(gpointer data)
{
    ResizeState *state = data;
    gst_object_unref(state->capsfilter);
    gst_caps_unref(state->caps);
    g_free(state);
}

static gboolean shift_timestamp(GstBuffer **buffer, guint index, gpointer user_data)
{
    JumpState *state = user_data;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    guint32 shift = 0;
    (void)index;
    if (state->frames >= state->back_at_frame) {
        shift -= state->back_ticks;
    }
    if (state->frames >= state->forward_at_frame) {
        shift += state->forward_ticks;
    }
    *buffer = gst_buffer_make_writable(*buffer);
    if (!gst_rtp_buffer_map(*buffer, GST_MAP_READWRITE, &rtp)) {
        return TRUE;
    }
    gst_rtp_buffer_set_timestamp(&rtp, gst_rtp_buffer_get_timestamp(&rtp) + shift);
    if (gst_rtp_buffer_get_marker(&rtp)) {
        state->frames++;
    }
    gst_rtp_buffer_unmap(&rtp);
    return TRUE;
}

/* Rewrites the RTP timestamps after the payloader, so the pictures keep their pace and
 * only the receiver sees the jumps. */
static GstPadProbeReturn jump_timestamps(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    (void)pad;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        shift_timestamp(&buffer, 0, user_data);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_buffer_list_foreach(list, shift_timestamp, user_data);
        GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    return GST_PAD_PROBE_OK;
}

/* The SDP is made from the payloader's caps, so this decides what it says about the
 * parameter sets; the payloader goes on sending them in-band. */
static GstPadProbeReturn rewrite_sdp_parameter_sets(GstPad *pad, GstPadProbeInfo *info,
                                                    gpointer user_data)
{
    static const char *const h264_fields[] = {"sprop-parameter-sets", NULL};
    static const char *const h265_fields[] = {"sprop-vps", "sprop-sps", "sprop-pps", NULL};
    const Options *opt = user_data;
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    const char *const *field;
    GstStructure *structure;
    GstCaps *caps;
    (void)pad;
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    gst_event_parse_caps(event, &caps);
    caps = gst_caps_copy(caps);
    structure = gst_caps_get_structure(caps, 0);
    for (field = opt->h265 ? h265_fields : h264_fields; *field; field++) {
        if (opt->sdp_parameter_sets == SDP_PARAMETER_SETS_OMIT) {
            gst_structure_remove_field(structure, *field);
        } else if (opt->h265) {
            gst_structure_set(structure, *field, G_TYPE_STRING, GARBAGE_PARAMETER_SET_A, NULL);
        } else {
            gst_structure_set(structure, *field, G_TYPE_STRING,
                              GARBAGE_PARAMETER_SET_A "," GARBAGE_PARAMETER_SET_B, NULL);
        }
    }
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(caps);
    gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
}

static int audio_clock_rate(const Options *opt)
{
    return opt->audio == AUDIO_PCMA || opt->audio == AUDIO_PCMU ? G711_CLOCK_RATE
                                                                : AUDIO_CLOCK_RATE;
}

static guint64 frames_in(const Options *opt, gdouble seconds)
{
    return (guint64)(seconds * opt->fps + 0.5);
}

static GstCaps *raw_video_caps(const Options *opt, gint width, gint height)
{
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                               G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                               GST_TYPE_FRACTION, opt->fps, 1, "pixel-aspect-ratio",
                               GST_TYPE_FRACTION, 1, 1, NULL);
}

/* Live sources answer as seekable, so the server would honour a client's "Range: npt=0-"
 * with a flushing seek: that drops the first frames, restarts the encoder and, on a shared
 * path, hits every client already watching. A camera cannot seek. */
static GstPadProbeReturn refuse_seeking(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    (void)pad;
    (void)user_data;
    if (GST_QUERY_TYPE(query) != GST_QUERY_SEEKING) {
        return GST_PAD_PROBE_OK;
    }
    gst_query_set_seeking(query, GST_FORMAT_TIME, FALSE, 0, -1);
    return GST_PAD_PROBE_HANDLED;
}

static void add_probe(GstElement *bin, const char *element, GstPadProbeType type,
                      GstPadProbeCallback callback, gpointer data, GDestroyNotify destroy)
{
    GstElement *source = gst_bin_get_by_name(GST_BIN(bin), element);
    GstPad *pad;
    if (!source) {
        if (destroy) {
            destroy(data);
        }
        return;
    }
    pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad, type, callback, data, destroy);
    gst_object_unref(pad);
    gst_object_unref(source);
}

/* Called once per pipeline (per client, or per path when shared), so every pipeline
 * counts its frames from 0. */
static void on_media_configure(GstRTSPMediaFactory *factory, GstRTSPMedia *media,
                               gpointer user_data)
{
    const Options *opt = user_data;
    GstElement *bin = gst_rtsp_media_get_element(media);
    (void)factory;

    add_probe(bin, "vsrc", GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, refuse_seeking, NULL, NULL);
    add_probe(bin, "asrc", GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, refuse_seeking, NULL, NULL);
    if (opt->marker) {
        add_probe(bin, "vsrc", GST_PAD_PROBE_TYPE_BUFFER, draw_marker, g_new0(MarkerState, 1),
                  free_marker_state);
    }
    if (opt->marker && opt->substream) {
        /* Drawn again at the smaller size, numbered alike; the pictures before the offset
         * are dropped, so the second encoder's first keyframe comes that much later. */
        MarkerState *state = g_new0(MarkerState, 1);
        state->drop_below = (guint32)opt->substream_offset;
        add_probe(bin, "scaps", GST_PAD_PROBE_TYPE_BUFFER, draw_marker, state, free_marker_state);
    } else if (opt->substream && opt->substream_offset > 0) {
        MarkerState *state = g_new0(MarkerState, 1);
        state->drop_below = (guint32)opt->substream_offset;
        add_probe(bin, "scaps", GST_PAD_PROBE_TYPE_BUFFER, drop_first_pictures, state, g_free);
    }
    if (opt->audio_marker) {
        AudioMarkerState *state = g_new0(AudioMarkerState, 1);
        state->rate = audio_clock_rate(opt);
        state->fps = opt->fps;
        state->clock = new_picture_clock();
        add_probe(bin, "vsrc", GST_PAD_PROBE_TYPE_BUFFER, note_first_picture,
                  g_atomic_rc_box_acquire(state->clock), release_picture_clock);
        add_probe(bin, "asrc", GST_PAD_PROBE_TYPE_BUFFER, sound_marker, state,
                  free_audio_marker_state);
    }
    if (opt->resize_width) {
        ResizeState *state = g_new0(ResizeState, 1);
        state->at_frame = frames_in(opt, opt->resize_after);
        state->capsfilter = gst_bin_get_by_name(GST_BIN(bin), "vcaps");
        state->caps = raw_video_caps(opt, opt->resize_width, opt->resize_height);
        add_probe(bin, "vsrc", GST_PAD_PROBE_TYPE_BUFFER, resize_picture, state,
                  free_resize_state);
    }
    if (opt->sdp_parameter_sets != SDP_PARAMETER_SETS_KEEP) {
        add_probe(bin, "pay0", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, rewrite_sdp_parameter_sets,
                  (gpointer)opt, NULL);
    }
    if (opt->jump_back > 0 || opt->jump_forward > 0) {
        JumpState *state = g_new0(JumpState, 1);
        state->back_at_frame = frames_in(opt, opt->jump_after);
        state->forward_at_frame = frames_in(opt, 2 * opt->jump_after);
        state->back_ticks = (guint32)(opt->jump_back * VIDEO_CLOCK_RATE + 0.5);
        state->forward_ticks = (guint32)(opt->jump_forward * VIDEO_CLOCK_RATE + 0.5);
        add_probe(bin, "pay0", GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST,
                  jump_timestamps, state, g_free);
    }
    gst_object_unref(bin);
}

static const char *find_aac_encoder(void)
{
    static const char *const candidates[] = {"voaacenc", "avenc_aac"};
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(candidates); i++) {
        GstElementFactory *factory = gst_element_factory_find(candidates[i]);
        if (factory) {
            gst_object_unref(factory);
            return candidates[i];
        }
    }
    return NULL;
}

static gchar *make_encoder(const Options *opt)
{
    /* scenecut=0 keeps the encoder from inserting extra keyframes on pattern changes, so
     * the keyframe interval is exactly the GOP. With the marker, a QP ceiling keeps a
     * starved rate control from skipping the marker blocks (the picture would show the
     * previous frame's number); it overshoots only bitrates too low for the picture size.
     * A fixed B-frame pattern (no adaptive decision) makes every GOP look alike. */
    const int qp_max = opt->marker ? 44 : 51;
    gchar *slices = opt->slices > 1 ? g_strdup_printf(":slices=%d", opt->slices) : g_strdup("");
    gchar *encoder;
    if (opt->h265) {
        encoder = g_strdup_printf(
            "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=%d bitrate=%d "
            "option-string=\"bframes=%d:b-adapt=0:rc-lookahead=%d:scenecut=0:min-keyint=%d"
            ":qpmax=%d:open-gop=0:repeat-headers=1:pools=1:frame-threads=1%s\" ! h265parse",
            opt->gop, opt->bitrate, opt->bframes, opt->bframes + 1, opt->gop, qp_max, slices);
    } else {
        encoder = g_strdup_printf(
            "x264enc tune=zerolatency speed-preset=ultrafast bframes=%d%s threads=1 "
            "key-int-max=%d bitrate=%d qp-max=%d option-string=\"scenecut=0:min-keyint=%d%s\" "
            "%s! h264parse",
            opt->bframes, opt->bframes ? " b-adapt=false b-pyramid=false" : "", opt->gop,
            opt->bitrate, qp_max, opt->gop, slices,
            /* Unasked, the encoder settles on what the payloader prefers: baseline. */
            opt->bframes ? "! video/x-h264,profile=main " : "");
    }
    g_free(slices);
    return encoder;
}

/* A payloader property that makes the RTP clock wrap this many seconds after the first
 * packet; without it the payloader starts at a random timestamp. */
static gchar *wrapping_offset(const Options *opt, gint clock_rate)
{
    if (opt->wrap_after <= 0) {
        return g_strdup("");
    }
    return g_strdup_printf(" timestamp-offset=%" G_GUINT64_FORMAT,
                           (G_GUINT64_CONSTANT(1) << 32) -
                               (guint64)(opt->wrap_after * clock_rate + 0.5));
}

/* Frames of 20 ms, as cameras send G.711; the AAC and Opus encoders frame it their way. */
static gchar *make_audio(const Options *opt, const char *aac_encoder, int payloader)
{
    const int rate = audio_clock_rate(opt);
    gchar *offset = wrapping_offset(opt, rate);
    gchar *encoder, *audio;
    switch (opt->audio) {
    case AUDIO_OPUS:
        encoder = g_strdup_printf("opusenc bitrate=64000 ! rtpopuspay name=pay%d pt=97%s",
                                  payloader, offset);
        break;
    case AUDIO_PCMA:
        encoder = g_strdup_printf("alawenc ! rtppcmapay name=pay%d%s", payloader, offset);
        break;
    case AUDIO_PCMU:
        encoder = g_strdup_printf("mulawenc ! rtppcmupay name=pay%d%s", payloader, offset);
        break;
    default:
        encoder = g_strdup_printf("%s bitrate=64000 ! aacparse ! rtpmp4gpay name=pay%d pt=97%s",
                                  aac_encoder, payloader, offset);
        break;
    }
    /* The marker's probe writes the samples itself over silence. */
    audio = g_strdup_printf(
        " audiotestsrc name=asrc is-live=true wave=%s freq=440 volume=0.3 samplesperbuffer=%d "
        "! audio/x-raw,format=S16LE,rate=%d,channels=1 ! audioconvert ! %s",
        opt->audio_marker ? "silence" : "sine", rate / 50, rate, encoder);
    g_free(offset);
    g_free(encoder);
    return audio;
}

/* The camera's second, smaller encoding of the same pictures, at a quarter of the bitrate;
 * its keyframes come substream_offset frames after the main stream's. */
static gchar *make_substream(const Options *opt, int payloader)
{
    Options sub = *opt;
    gchar *encoder, *offset, *branch;
    sub.width = MAX(VDZ_MARKER_WIDTH, opt->width / 4 * 2);
    sub.height = MAX(VDZ_MARKER_HEIGHT, opt->height / 4 * 2);
    sub.bitrate = MAX(1, opt->bitrate / 4);
    sub.slices = 1;
    encoder = make_encoder(&sub);
    offset = wrapping_offset(opt, VIDEO_CLOCK_RATE);
    branch = g_strdup_printf(
        " vtee. ! queue ! videoscale ! capsfilter name=scaps caps=\"video/x-raw,width=%d,height=%d\" "
        "! %s ! %s name=pay%d pt=98 config-interval=%d%s",
        sub.width, sub.height, encoder, opt->h265 ? "rtph265pay" : "rtph264pay", payloader,
        opt->h265 ? 0 : -1, offset);
    g_free(encoder);
    g_free(offset);
    return branch;
}

static gchar *make_launch(const Options *opt, const char *aac_encoder)
{
    gchar *encoder = make_encoder(opt);
    gchar *video_offset = wrapping_offset(opt, VIDEO_CLOCK_RATE);
    int payloaders = 1;
    gchar *video = g_strdup_printf(
        "videotestsrc name=vsrc is-live=true pattern=smpte horizontal-speed=2 "
        "! capsfilter name=vcaps caps=\"video/x-raw,format=I420,width=%d,height=%d,"
        "framerate=%d/1,pixel-aspect-ratio=1/1\" %s"
        "! %s ! %s name=pay0 pt=96 config-interval=%d%s",
        opt->width, opt->height, opt->fps, opt->substream ? "! tee name=vtee ! queue " : "",
        encoder, opt->h265 ? "rtph265pay" : "rtph264pay",
        /* The encoders repeat the parameter sets before every keyframe themselves; the
         * payloader's own copies would go before every slice of a keyframe, which splits
         * it into several access units. */
        opt->h265 || opt->slices > 1 ? 0 : -1, video_offset);
    gchar *audio = opt->audio ? make_audio(opt, aac_encoder, payloaders++) : g_strdup("");
    gchar *substream = opt->substream ? make_substream(opt, payloaders++) : g_strdup("");
    gchar *launch = g_strdup_printf("( %s%s%s )", video, audio, substream);
    g_free(encoder);
    g_free(video_offset);
    g_free(video);
    g_free(audio);
    g_free(substream);
    return launch;
}

/* The pictures of the video encoding, numbered from 0, as fast as they encode. */
static gchar *make_stream_writer(const Options *opt, const char *path, int frames)
{
    gchar *encoder = make_encoder(opt);
    gchar *launch = g_strdup_printf(
        "videotestsrc name=vsrc num-buffers=%d pattern=smpte horizontal-speed=2 "
        "! capsfilter name=vcaps caps=\"video/x-raw,format=I420,width=%d,height=%d,"
        "framerate=%d/1,pixel-aspect-ratio=1/1\" ! %s ! %s config-interval=-1 "
        "! %s,stream-format=byte-stream,alignment=au ! filesink location=\"%s\"",
        frames, opt->width, opt->height, opt->fps, encoder, opt->h265 ? "h265parse" : "h264parse",
        opt->h265 ? "video/x-h265" : "video/x-h264", path);
    g_free(encoder);
    return launch;
}

/* A server that takes RTP only over UDP and answers a request for TCP with 400 instead
 * of 461 Unsupported Transport. */
static GstRTSPStatusCode refuse_tcp_setup(GstRTSPClient *client, GstRTSPContext *ctx,
                                          gpointer user_data)
{
    gchar *transport = NULL;
    (void)client;
    (void)user_data;
    if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_TRANSPORT, &transport, 0) ==
            GST_RTSP_OK &&
        strstr(transport, "TCP")) {
        return GST_RTSP_STS_BAD_REQUEST;
    }
    return GST_RTSP_STS_OK;
}

static void on_client_connected(GstRTSPServer *server, GstRTSPClient *client, gpointer user_data)
{
    (void)server;
    (void)user_data;
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(refuse_tcp_setup), NULL);
}

static gboolean on_quit_signal(gpointer user_data)
{
    (void)user_data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static gboolean on_stdin(gint fd, GIOCondition condition, gpointer user_data)
{
    char buffer[256];
    ssize_t n;
    (void)condition;
    (void)user_data;
    do {
        n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        return G_SOURCE_CONTINUE;
    }
    /* The parent went away: do not outlive it. */
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static int bad_argument(const char *message)
{
    g_printerr("test_camera: %s (see --help)\n", message);
    return EXIT_BAD_ARGUMENTS;
}

static int check_options(const Options *opt)
{
    if (opt->port < 0 || opt->port > 65535) {
        return bad_argument("--port must be 0..65535");
    }
    if (opt->fps < 1 || opt->fps > 240) {
        return bad_argument("--fps must be 1..240");
    }
    if (opt->gop < 1 || opt->gop > 10000) {
        return bad_argument("--gop must be 1..10000");
    }
    if (opt->width < VDZ_MARKER_WIDTH || opt->width > 4096 || opt->width % 2 ||
        opt->height < VDZ_MARKER_HEIGHT || opt->height > 4096 || opt->height % 2) {
        return bad_argument("--width and --height must be even, at least 96x16 and at most 4096");
    }
    if (opt->bitrate < 1 || opt->bitrate > 100000) {
        return bad_argument("--bitrate must be 1..100000 kbit/s");
    }
    if (opt->paths < 1 || opt->paths > 64) {
        return bad_argument("--paths must be 1..64");
    }
    if (!opt->user != !opt->password) {
        return bad_argument("--user and --password go together");
    }
    if (opt->user && (!*opt->user || strchr(opt->user, ':'))) {
        return bad_argument("--user must be non-empty and without ':'");
    }
    if (opt->bframes < 0 || opt->bframes > 4) {
        return bad_argument("--bframes must be 0..4");
    }
    if (opt->slices < 0 || opt->slices > 16 || opt->slices * 16 > opt->height ||
        (opt->resize_height && opt->slices * 16 > opt->resize_height)) {
        return bad_argument("--slices must be 0..16 and at most one per 16 picture lines");
    }
    if (opt->wrap_after < 0 || opt->wrap_after > 40000) {
        return bad_argument("--wrap-after must be 0..40000 seconds");
    }
    if (opt->jump_after <= 0 || opt->jump_back < 0 || opt->jump_forward < 0 ||
        opt->jump_back > 40000 || opt->jump_forward > 40000) {
        return bad_argument(
            "--jump-after must be positive, --jump-back and --jump-forward 0..40000");
    }
    if (opt->resize_width || opt->resize_height) {
        if (opt->resize_width < VDZ_MARKER_WIDTH || opt->resize_width > 4096 ||
            opt->resize_width % 2 || opt->resize_height < VDZ_MARKER_HEIGHT ||
            opt->resize_height > 4096 || opt->resize_height % 2) {
            return bad_argument(
                "--resize-width and --resize-height must be even, at least 96x16 and at most 4096");
        }
        if (opt->resize_after <= 0) {
            return bad_argument("--resize-after must be positive");
        }
    }
    if (opt->refuse_tcp != 0 && opt->refuse_tcp != 461 && opt->refuse_tcp != 400) {
        return bad_argument("--refuse-tcp must be 461 or 400");
    }
    if (opt->audio_marker && (!opt->audio || opt->fps > VDZ_AUDIO_MARKER_MAX_FPS)) {
        return bad_argument("--audio-marker needs audio and --fps 1..30");
    }
    if (opt->substream_offset < -1 || opt->substream_offset > 10000) {
        return bad_argument("--substream-offset must be 0..10000 frames");
    }
    if (!opt->tls_certificate != !opt->tls_key) {
        return bad_argument("--tls-certificate and --tls-key go together");
    }
    return 0;
}

static AudioCodec parse_audio_codec(const char *name)
{
    static const struct {
        const char *name;
        AudioCodec codec;
    } codecs[] = {{"aac", AUDIO_AAC}, {"opus", AUDIO_OPUS}, {"pcma", AUDIO_PCMA}, {"pcmu", AUDIO_PCMU}};
    size_t i;
    for (i = 0; i < G_N_ELEMENTS(codecs); i++) {
        if (strcmp(name, codecs[i].name) == 0) {
            return codecs[i].codec;
        }
    }
    return AUDIO_NONE;
}

/* Writes the pictures of the video encoding to a file and waits for the end of the stream.
 * Returns 0, or 1 on an error. */
static int write_stream(const Options *opt, const char *path, int frames)
{
    gchar *launch = make_stream_writer(opt, path, frames);
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(launch, &error);
    GstMessage *message = NULL;
    GstBus *bus;
    int status = 1;
    g_free(launch);
    if (!pipeline) {
        g_printerr("test_camera: %s\n", error ? error->message : "cannot make the pipeline");
        g_clear_error(&error);
        return 1;
    }
    g_clear_error(&error); /* a complaint it recovered from: the pipeline was made */
    if (opt->marker) {
        add_probe(pipeline, "vsrc", GST_PAD_PROBE_TYPE_BUFFER, draw_marker,
                  g_new0(MarkerState, 1), free_marker_state);
    }
    bus = gst_element_get_bus(pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                             GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    }
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        status = 0;
    } else if (message) {
        gst_message_parse_error(message, &error, NULL);
        g_printerr("test_camera: writing %s: %s\n", path, error->message);
        g_clear_error(&error);
    } else {
        g_printerr("test_camera: writing %s did not start or end within 120 s\n", path);
    }
    if (message) {
        gst_message_unref(message);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return status;
}

int main(int argc, char **argv)
{
    Options opt = {.fps = 25, .width = 320, .height = 240, .bitrate = 500, .paths = 1,
                   .substream_offset = -1, .sdp_parameter_sets = SDP_PARAMETER_SETS_KEEP,
                   .jump_after = 3, .resize_after = 3};
    gchar *codec = NULL, *sdp_parameter_sets = NULL, *audio_codec = NULL, *stream_file = NULL;
    gboolean aac = FALSE;
    gint stream_frames = 0;
    GOptionEntry entries[] = {
        {"port", 0, 0, G_OPTION_ARG_INT, &opt.port, "Port on 127.0.0.1 (0: any free port)", "N"},
        {"fps", 0, 0, G_OPTION_ARG_INT, &opt.fps, "Frames per second (25)", "N"},
        {"gop", 0, 0, G_OPTION_ARG_INT, &opt.gop, "Keyframe interval in frames (fps)", "N"},
        {"width", 0, 0, G_OPTION_ARG_INT, &opt.width, "Picture width (320)", "W"},
        {"height", 0, 0, G_OPTION_ARG_INT, &opt.height, "Picture height (240)", "H"},
        {"bitrate", 0, 0, G_OPTION_ARG_INT, &opt.bitrate, "Video bitrate in kbit/s (500)", "KBPS"},
        {"paths", 0, 0, G_OPTION_ARG_INT, &opt.paths, "Serve /cam0 .. /cam{N-1} (1)", "N"},
        {"shared", 0, 0, G_OPTION_ARG_NONE, &opt.shared,
         "One pipeline per path shared by all clients", NULL},
        {"audio", 0, 0, G_OPTION_ARG_NONE, &aac, "Add an AAC audio track", NULL},
        {"audio-codec", 0, 0, G_OPTION_ARG_STRING, &audio_codec,
         "Add an audio track: aac, opus, pcma or pcmu (G.711, 8 kHz)", "C"},
        {"marker", 0, 0, G_OPTION_ARG_NONE, &opt.marker,
         "Draw the frame number into every picture", NULL},
        {"audio-marker", 0, 0, G_OPTION_ARG_NONE, &opt.audio_marker,
         "Sound the number of the picture of the same time (audio_marker.h)", NULL},
        {"substream", 0, 0, G_OPTION_ARG_NONE, &opt.substream,
         "Add a second video stream: the same pictures at half the size", NULL},
        {"substream-offset", 0, 0, G_OPTION_ARG_INT, &opt.substream_offset,
         "Frames the second stream's keyframes come after the main's (gop / 2)", "N"},
        {"tls-certificate", 0, 0, G_OPTION_ARG_FILENAME, &opt.tls_certificate,
         "Serve RTSPS with this PEM certificate", "FILE"},
        {"tls-key", 0, 0, G_OPTION_ARG_FILENAME, &opt.tls_key, "PEM key of --tls-certificate",
         "FILE"},
        {"write-stream", 0, 0, G_OPTION_ARG_FILENAME, &stream_file,
         "Write --frames pictures of the video to FILE and exit", "FILE"},
        {"frames", 0, 0, G_OPTION_ARG_INT, &stream_frames, "Pictures for --write-stream", "N"},
        {"user", 0, 0, G_OPTION_ARG_STRING, &opt.user, "Require this user (basic auth)", "U"},
        {"password", 0, 0, G_OPTION_ARG_STRING, &opt.password, "Password for --user", "P"},
        {"codec", 0, 0, G_OPTION_ARG_STRING, &codec, "h264 or h265 (h264)", "C"},
        {"bframes", 0, 0, G_OPTION_ARG_INT, &opt.bframes,
         "B-frames between references, 0..4 (0); H.264 with B-frames is main profile", "N"},
        {"slices", 0, 0, G_OPTION_ARG_INT, &opt.slices, "Slices per picture (1)", "N"},
        {"sdp-parameter-sets", 0, 0, G_OPTION_ARG_STRING, &sdp_parameter_sets,
         "keep, omit or garbage: what the SDP says about SPS/PPS; they are in-band anyway",
         "WHAT"},
        {"wrap-after", 0, 0, G_OPTION_ARG_DOUBLE, &opt.wrap_after,
         "RTP timestamps wrap this many seconds after a pipeline starts (0: random start)", "S"},
        {"jump-after", 0, 0, G_OPTION_ARG_DOUBLE, &opt.jump_after,
         "Video RTP timestamps jump back after S seconds of pictures, forward after 2 S (3)",
         "S"},
        {"jump-back", 0, 0, G_OPTION_ARG_DOUBLE, &opt.jump_back, "Size of the backward jump (0)",
         "S"},
        {"jump-forward", 0, 0, G_OPTION_ARG_DOUBLE, &opt.jump_forward,
         "Size of the forward jump (0)", "S"},
        {"resize-width", 0, 0, G_OPTION_ARG_INT, &opt.resize_width,
         "Picture width after --resize-after", "W"},
        {"resize-height", 0, 0, G_OPTION_ARG_INT, &opt.resize_height,
         "Picture height after --resize-after", "H"},
        {"resize-after", 0, 0, G_OPTION_ARG_DOUBLE, &opt.resize_after,
         "Seconds of pictures before the size changes (3)", "S"},
        {"refuse-tcp", 0, 0, G_OPTION_ARG_INT, &opt.refuse_tcp,
         "Serve RTP over UDP only; answer SETUP for TCP with 461 or 400", "CODE"},
        {"exit-with-stdin", 0, 0, G_OPTION_ARG_NONE, &opt.exit_with_stdin,
         "Exit when standard input reaches end of file", NULL},
        G_OPTION_ENTRY_NULL};
    GOptionContext *context;
    GError *error = NULL;
    GstRTSPServer *server;
    GstRTSPMountPoints *mounts;
    GstRTSPAuth *auth = NULL;
    GSource *source;
    const char *aac_encoder = NULL;
    gchar *launch, *service;
    int status, i;

    signal(SIGPIPE, SIG_IGN);

    context = g_option_context_new("- RTSP test camera");
    g_option_context_add_main_entries(context, entries, NULL);
    g_option_context_add_group(context, gst_init_get_option_group());
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        g_printerr("test_camera: %s (see --help)\n", error->message);
        return EXIT_BAD_ARGUMENTS;
    }
    g_option_context_free(context);
    if (argc > 1) {
        return bad_argument("unexpected argument");
    }
    if (opt.gop == 0) {
        opt.gop = opt.fps;
    }
    if (codec && strcmp(codec, "h265") == 0) {
        opt.h265 = TRUE;
    } else if (codec && strcmp(codec, "h264") != 0) {
        return bad_argument("--codec must be h264 or h265");
    }
    g_free(codec);
    if (!sdp_parameter_sets || strcmp(sdp_parameter_sets, "keep") == 0) {
        opt.sdp_parameter_sets = SDP_PARAMETER_SETS_KEEP;
    } else if (strcmp(sdp_parameter_sets, "omit") == 0) {
        opt.sdp_parameter_sets = SDP_PARAMETER_SETS_OMIT;
    } else if (strcmp(sdp_parameter_sets, "garbage") == 0) {
        opt.sdp_parameter_sets = SDP_PARAMETER_SETS_GARBAGE;
    } else {
        return bad_argument("--sdp-parameter-sets must be keep, omit or garbage");
    }
    g_free(sdp_parameter_sets);
    if (audio_codec && !(opt.audio = parse_audio_codec(audio_codec))) {
        return bad_argument("--audio-codec must be aac, opus, pcma or pcmu");
    }
    g_free(audio_codec);
    if (aac && opt.audio && opt.audio != AUDIO_AAC) {
        return bad_argument("--audio is AAC; --audio-codec says another");
    }
    if (aac) {
        opt.audio = AUDIO_AAC;
    }
    if (opt.substream_offset < 0) {
        opt.substream_offset = opt.gop / 2;
    }
    status = check_options(&opt);
    if (status) {
        return status;
    }
    if (stream_file) {
        if (stream_frames < 1 || stream_frames > 100000) {
            return bad_argument("--write-stream needs --frames 1..100000");
        }
        status = write_stream(&opt, stream_file, stream_frames);
        g_free(stream_file);
        return status;
    }
    if (opt.audio == AUDIO_AAC && !(aac_encoder = find_aac_encoder())) {
        g_printerr("test_camera: no AAC encoder element (voaacenc or avenc_aac)\n");
        return 1;
    }

    loop = g_main_loop_new(NULL, FALSE);
    server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    service = g_strdup_printf("%d", opt.port);
    gst_rtsp_server_set_service(server, service);
    g_free(service);
    gst_rtsp_server_set_backlog(server, LISTEN_BACKLOG);

    if (opt.user) {
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
        gchar *basic = gst_rtsp_auth_make_basic(opt.user, opt.password);
        auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
    }
    if (opt.tls_certificate) {
        GTlsCertificate *certificate =
            g_tls_certificate_new_from_files(opt.tls_certificate, opt.tls_key, &error);
        if (!certificate) {
            g_printerr("test_camera: cannot load %s: %s\n", opt.tls_certificate, error->message);
            return 1;
        }
        if (!auth) {
            /* Without users, everyone may watch: the certificate is the point here. */
            GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE,
                                                     G_TYPE_STRING, "user", NULL);
            auth = gst_rtsp_auth_new();
            gst_rtsp_auth_set_default_token(auth, token);
            gst_rtsp_token_unref(token);
        }
        gst_rtsp_auth_set_tls_certificate(auth, certificate);
        g_object_unref(certificate);
    }
    if (auth) {
        gst_rtsp_server_set_auth(server, auth);
    }

    if (opt.refuse_tcp == 400) {
        g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), NULL);
    }

    launch = make_launch(&opt, aac_encoder);
    mounts = gst_rtsp_server_get_mount_points(server);
    for (i = 0; i < opt.paths; i++) {
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        gchar *path = g_strdup_printf("/cam%d", i);
        gst_rtsp_media_factory_set_launch(factory, launch);
        gst_rtsp_media_factory_set_shared(factory, opt.shared);
        if (auth) {
            gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                            G_TYPE_BOOLEAN, TRUE,
                                            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                            G_TYPE_BOOLEAN, TRUE, NULL);
        }
        if (opt.refuse_tcp == 461) {
            gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_UDP);
        }
        g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &opt);
        gst_rtsp_mount_points_add_factory(mounts, path, factory);
        g_free(path);
    }
    g_object_unref(mounts);
    g_free(launch);

    source = gst_rtsp_server_create_source(server, NULL, &error);
    if (!source) {
        g_printerr("test_camera: cannot listen on 127.0.0.1:%d: %s\n", opt.port,
                   error ? error->message : "unknown error");
        return EXIT_BIND_FAILED;
    }
    g_source_attach(source, NULL);

    g_unix_signal_add(SIGINT, on_quit_signal, NULL);
    g_unix_signal_add(SIGTERM, on_quit_signal, NULL);
    if (opt.exit_with_stdin) {
        g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
    }

    printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_main_loop_run(loop);

    g_source_destroy(source);
    g_source_unref(source);
    if (auth) {
        g_object_unref(auth);
    }
    g_object_unref(server);
    g_main_loop_unref(loop);
    g_free(opt.user);
    g_free(opt.password);
    g_free(opt.tls_certificate);
    g_free(opt.tls_key);
    return 0;
}
