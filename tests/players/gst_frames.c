/* Decodes the video of one MP4 file through GStreamer's qtdemux, as fast as it goes, and
 * counts the decoded frames.
 *
 *   gst_frames FILE [TIMEOUT_SECONDS]
 *
 * Prints one fact per line: "decoded N", "end eos" or "end error" or "end timeout", and
 * "error TEXT" / "warning TEXT" for each message GStreamer posts. Exit status 0 when the
 * pipeline reached the end of the file without an error, 1 otherwise, 2 when it could not be
 * built. */
#include <stdio.h>
#include <stdlib.h>

#include <gst/gst.h>

static void count_buffer(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer data)
{
    (void)sink;
    (void)buffer;
    (void)pad;
    g_atomic_int_inc((gint*)data);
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
        "filesrc name=source ! qtdemux name=demux demux.video_0 ! queue ! decodebin ! "
        "fakesink name=sink sync=false signal-handoffs=true",
        &error);
    if (!pipeline || error) {
        fprintf(stderr, "gst_frames: %s\n", error ? error->message : "no pipeline");
        g_clear_error(&error);
        return 2;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gint decoded = 0;
    g_object_set(source, "location", argv[1], NULL);
    g_signal_connect(sink, "handoff", G_CALLBACK(count_buffer), &decoded);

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
    printf("decoded %d\n", g_atomic_int_get(&decoded));
    printf("end %s\n", end == kEos ? "eos" : end == kError ? "error" : "timeout");
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return end == kEos ? 0 : 1;
}
