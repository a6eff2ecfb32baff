/*
 * test_camera: an RTSP server on 127.0.0.1 that behaves like a network camera, for the
 * tests. Every path serves live H.264 (and optionally AAC) paced by the clock.
 *
 * Prints "READY <port>" on stdout once it accepts connections. Exit codes: 0 after
 * SIGINT/SIGTERM (or end of stdin with --exit-with-stdin), 2 for bad arguments,
 * 3 when the port cannot be bound, 1 for anything else.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video.h>

#include "frame_marker.h"

#define EXIT_BAD_ARGUMENTS 2
#define EXIT_BIND_FAILED 3

typedef struct {
    gint port;
    gint fps;
    gint gop;
    gint width;
    gint height;
    gint bitrate;
    gint paths;
    gboolean shared;
    gboolean audio;
    gboolean marker;
    gboolean exit_with_stdin;
    gchar *user;
    gchar *password;
} Options;

typedef struct {
    guint32 frames;
    gboolean have_info;
    GstVideoInfo info;
} MarkerState;

static GMainLoop *loop;

static GstPadProbeReturn draw_marker(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
    MarkerState *state = user_data;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstVideoFrame frame;
    guint32 number = state->frames++;

    if (!state->have_info) {
        GstCaps *caps = gst_pad_get_current_caps(pad);
        state->have_info = caps && gst_video_info_from_caps(&state->info, caps);
        if (caps) {
            gst_caps_unref(caps);
        }
        if (!state->have_info) {
            g_printerr("test_camera: no video caps for the marker\n");
            return GST_PAD_PROBE_OK;
        }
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
    return GST_PAD_PROBE_OK;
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
                  g_free);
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

static gchar *make_launch(const Options *opt, const char *aac_encoder)
{
    /* scenecut=0 keeps x264 from inserting extra keyframes on pattern changes, so the
     * keyframe interval is exactly the GOP. With the marker, qp-max keeps a starved rate
     * control from skipping the marker blocks (the picture would show the previous
     * frame's number); it overshoots only bitrates too low for the picture size. */
    gchar *video = g_strdup_printf(
        "videotestsrc name=vsrc is-live=true pattern=smpte horizontal-speed=2 "
        "! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1,pixel-aspect-ratio=1/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 threads=1 "
        "key-int-max=%d bitrate=%d qp-max=%d option-string=\"scenecut=0:min-keyint=%d\" "
        "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1",
        opt->width, opt->height, opt->fps, opt->gop, opt->bitrate, opt->marker ? 44 : 51,
        opt->gop);
    gchar *audio = NULL, *launch;
    if (opt->audio) {
        audio = g_strdup_printf(
            " audiotestsrc name=asrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=1024 "
            "! audio/x-raw,rate=48000,channels=1 ! audioconvert "
            "! %s bitrate=64000 ! aacparse ! rtpmp4gpay name=pay1 pt=97",
            aac_encoder);
    }
    launch = g_strdup_printf("( %s%s )", video, audio ? audio : "");
    g_free(video);
    g_free(audio);
    return launch;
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
    return 0;
}

int main(int argc, char **argv)
{
    Options opt = {0, 25, 0, 320, 240, 500, 1, FALSE, FALSE, FALSE, FALSE, NULL, NULL};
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
        {"audio", 0, 0, G_OPTION_ARG_NONE, &opt.audio, "Add an AAC audio track", NULL},
        {"marker", 0, 0, G_OPTION_ARG_NONE, &opt.marker,
         "Draw the frame number into every picture", NULL},
        {"user", 0, 0, G_OPTION_ARG_STRING, &opt.user, "Require this user (basic auth)", "U"},
        {"password", 0, 0, G_OPTION_ARG_STRING, &opt.password, "Password for --user", "P"},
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
    status = check_options(&opt);
    if (status) {
        return status;
    }
    if (opt.audio && !(aac_encoder = find_aac_encoder())) {
        g_printerr("test_camera: no AAC encoder element (voaacenc or avenc_aac)\n");
        return 1;
    }

    loop = g_main_loop_new(NULL, FALSE);
    server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    service = g_strdup_printf("%d", opt.port);
    gst_rtsp_server_set_service(server, service);
    g_free(service);

    if (opt.user) {
        GstRTSPToken *token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
        gchar *basic = gst_rtsp_auth_make_basic(opt.user, opt.password);
        auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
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
    return 0;
}
