/* Decodes the video of one MP4 file through GStreamer's qtdemux, as fast as it goes, and
 * says which pictures reached the sink: those a player shows.
 *
 *   gst_frames FILE [TIMEOUT_SECONDS]
 *
 * Prints one fact per line: "decoded N"; "markers M..." with the frame marker each picture
 * carries (camera/frame_marker.h; -1 where it has none); "times T..." with the time of each
 * in the media, in seconds (its stream time: the edit list applied); "end eos" or "end error"
 * or "end timeout"; and "error TEXT" / "warning TEXT" for each message GStreamer posts.
 * Exit status 0 when the
 * pipeline reached the end of the file without an error, 1 otherwise, 2 when it could not be
 * built. */
#include <stdio.h>
#include <stdlib.h>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "camera/frame_marker.h"

struct Pictures {
    gint decoded;
    GString* markers;
    GString* times;
};

/* On the streaming thread, one picture at a time. */
static void take_picture(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer data)
{
    (void)sink;
    struct Pictures* pictures = data;
    g_atomic_int_inc(&pictures->decoded);
    int marker = -1;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo info;
    GstVideoFrame frame;
    if (caps && gst_video_info_from_caps(&info, caps) && gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        const int read = vdz_marker_read(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                                         GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
        marker = read < 0 ? -1 : read;
        gst_video_frame_unmap(&frame);
    }
    if (caps) {
        gst_caps_unref(caps);
    }
    g_string_append_printf(pictures->markers, " %d", marker);
    double seconds = -1;
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (event) {
        const GstSegment* segment = NULL;
        gst_event_parse_segment(event, &segment);
        const guint64 at = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        seconds = at == GST_CLOCK_TIME_NONE ? -1 : (double)at / GST_SECOND;
        gst_event_unref(event);
    }
    g_string_append_printf(pictures->times, " %.6f", seconds);
}

static void print_message(const char* kind, GstMessage* message)
{
    GError* error = NULL;
    gchar* debug = NULL;
    if (kind[0] == 'e') {
        gst_message_parse_error(message, &error, &debug);
    } else {
        gst_message_parse_warning(message, &error, &debug);
    }
    /* One line a message: the debug text names the element and the check that failed. */
    for (gchar* c = debug; c && *c; ++c) {
        if (*c == '\n') {
            *c = ' ';
        }
    }
    printf("%s %s: %s (%s)\n", kind, GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error ? error->message : "?",
           debug ? debug : "");
    g_clear_error(&error);
    g_free(debug);
}

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: gst_frames FILE [TIMEOUT_SECONDS]\n");
        return 2;
    }
    const GstClockTime timeout = (GstClockTime)(argc > 2 ? atoi(argv[2]) : 30) * GST_SECOND;
    GError* error = NULL;
    /* Only the video: the count is of frames, and the files judged here have no other stream
     * that a player needs to show them. */
    GstElement* pipeline = gst_parse_launch(
        "filesrc name=source ! qtdemux name=demux demux.video_0 ! queue ! decodebin ! videoconvert ! "
        "video/x-raw,format=I420 ! fakesink name=sink sync=false signal-handoffs=true",
        &error);
    if (!pipeline || error) {
        fprintf(stderr, "gst_frames: %s\n", error ? error->message : "no pipeline");
        g_clear_error(&error);
        return 2;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    struct Pictures pictures = {0, g_string_new("markers"), g_string_new("times")};
    g_object_set(source, "location", argv[1], NULL);
    g_signal_connect(sink, "handoff", G_CALLBACK(take_picture), &pictures);

    enum { kPlaying, kEos, kError } end = kPlaying;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        end = kError;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    const GstClockTime deadline = gst_util_get_timestamp() + timeout;
    while (end == kPlaying) {
        const GstClockTime now = gst_util_get_timestamp();
        if (now >= deadline) {
            break;
        }
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, deadline - now, GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
        if (!message) {
            break;
        }
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            end = kEos;
            break;
        case GST_MESSAGE_ERROR:
            print_message("error", message);
            end = kError;
            break;
        default:
            print_message("warning", message);
            break;
        }
        gst_message_unref(message);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    printf("decoded %d\n%s\n%s\n", g_atomic_int_get(&pictures.decoded), pictures.markers->str, pictures.times->str);
    g_string_free(pictures.markers, TRUE);
    g_string_free(pictures.times, TRUE);
    printf("end %s\n", end == kEos ? "eos" : end == kError ? "error" : "timeout");
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return end == kEos ? 0 : 1;
}
