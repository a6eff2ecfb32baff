/* VLC's player on a file, to its end, with no window: prints how many pictures its video output
 * got, the length VLC gives the file (ms), whether it reached the end, and its error lines.
 * Late pictures are shown, not dropped, so that a loaded machine does not change the count.
 *   clip_vlc_frames FILE
 * Exit status 0 when it played to the end, 1 otherwise. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vlc/vlc.h>

/* Plays one file through libVLC with video output sent to memory callbacks, and counts the
   pictures displayed. VLC calls the callbacks from its own threads, so the picture count and the
   end state are shared with main under one mutex. Main registers callbacks and events, starts
   playback, then polls the length until an event or a time limit ends the loop. Only after
   stopping the player does it free the pixel buffer and print the totals. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int pictures;
static int finished;  /* 1: the end reached, 2: VLC gave up */
static unsigned char *frame;
static size_t planeBytes;

/* The decoder's own chroma and size, so that no converter is needed: the pixels are not read. */
static unsigned setup_pictures(void **opaque, char *chroma, unsigned *width, unsigned *height, unsigned *pitches,
                               unsigned *lines)
{
    (void)opaque;
    (void)chroma;
    /* Both sizes round up to a multiple of 64, then each pixel gets four bytes: 1920x1080 gives a
       pitch of 7680 and 1088 rows, so 8355840 bytes a plane. */
    const unsigned pitch = ((*width + 63) & ~63u) * 4, rows = (*height + 63) & ~63u;
    /* A repeated format setup replaces the earlier buffer; on the first call the pointer is null,
       which free accepts. */
    free(frame);
    planeBytes = (size_t)pitch * rows;
    frame = malloc(3 * planeBytes);
    if (!frame) {
        /* Zero tells VLC that no picture buffer could be set up. */
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        pitches[i] = pitch;
        lines[i] = rows;
    }
    return 1;
}

static void *lock_picture(void *opaque, void **planes)
{
    (void)opaque;
    for (int i = 0; i < 3; ++i) {
        /* Every picture is decoded into the same three planes, so each overwrites the last and no
           picture identifier is needed. */
        planes[i] = frame + i * planeBytes;
    }
    return NULL;
}

static void unlock_picture(void *opaque, void *picture, void *const *planes)
{
    (void)opaque;
    (void)picture;
    (void)planes;
}

static void display_picture(void *opaque, void *picture)
{
    (void)opaque;
    (void)picture;
    pthread_mutex_lock(&lock);
    ++pictures;
    pthread_mutex_unlock(&lock);
}

static void on_event(const struct libvlc_event_t *event, void *opaque)
{
    (void)opaque;
    pthread_mutex_lock(&lock);
    /* Only two event types are attached, so anything but the end is the playback error. */
    finished = event->type == libvlc_MediaPlayerEndReached ? 1 : 2;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

static void on_log(void *opaque, int level, const libvlc_log_t *ctx, const char *format, va_list args)
{
    (void)opaque;
    (void)ctx;
    if (level == LIBVLC_ERROR) {
        char line[512];
        /* Messages longer than 511 characters are cut. Formatting happens before the lock is
           taken, to hold it briefly. */
        vsnprintf(line, sizeof line, format, args);
        pthread_mutex_lock(&lock);
        printf("error %s\n", line);
        pthread_mutex_unlock(&lock);
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const char *const options[] = {"--quiet", "--no-audio", "--aout=adummy", "--no-drop-late-frames", "--no-skip-frames",
                                   "--no-video-title-show", "--no-plugins-cache"};
    libvlc_instance_t *vlc = libvlc_new(sizeof options / sizeof options[0], options);
    if (!vlc) {
        fprintf(stderr, "libvlc_new failed\n");
        return 2;
    }
    libvlc_log_set(vlc, on_log, NULL);
    libvlc_media_t *media = libvlc_media_new_path(vlc, argv[1]);
    libvlc_media_player_t *player = media ? libvlc_media_player_new_from_media(media) : NULL;
    if (!player) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    libvlc_video_set_callbacks(player, lock_picture, unlock_picture, display_picture, NULL);
    libvlc_video_set_format_callbacks(player, setup_pictures, NULL);
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(player);
    /* Attached before play starts, so that a very short or broken file cannot finish unnoticed. */
    libvlc_event_attach(events, libvlc_MediaPlayerEndReached, on_event, NULL);
    libvlc_event_attach(events, libvlc_MediaPlayerEncounteredError, on_event, NULL);
    if (libvlc_media_player_play(player) != 0) {
        fprintf(stderr, "cannot play %s\n", argv[1]);
        return 2;
    }

    struct timespec deadline;
    /* The realtime clock matches the default clock of pthread_cond_timedwait. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 120;
    long long length = -1;
    pthread_mutex_lock(&lock);
    while (!finished) {
        /* The lock is dropped around the call into VLC, since a callback may be waiting for it
           while VLC holds locks of its own. */
        pthread_mutex_unlock(&lock);
        const libvlc_time_t known = libvlc_media_player_get_length(player);
        pthread_mutex_lock(&lock);
        /* The length may be unknown at first; the last positive value is kept, and -1 is printed
           if none came. */
        if (known > 0) {
            length = known;
        }
        struct timespec soon;
        clock_gettime(CLOCK_REALTIME, &soon);
        if (soon.tv_sec >= deadline.tv_sec) {
            break;
        }
        soon.tv_nsec += 50 * 1000 * 1000;
        /* Nanoseconds must stay below one second: 980000000 plus 50000000 becomes 30000000 with
           one second carried. */
        if (soon.tv_nsec >= 1000 * 1000 * 1000) {
            soon.tv_nsec -= 1000 * 1000 * 1000;
            ++soon.tv_sec;
        }
        /* Waiting releases the lock so callbacks can run. A timeout or spurious wakeup just leads
           to another check of the loop condition. */
        pthread_cond_timedwait(&changed, &lock, &soon);
    }
    /* Still 0 if the deadline passed, which is reported as not reaching the end. */
    const int result = finished;
    const int shown = pictures;
    pthread_mutex_unlock(&lock);

    /* Stopping comes before the buffer is freed, because the decoder writes into it while playing. */
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    libvlc_media_release(media);
    libvlc_release(vlc);
    free(frame);
    printf("pictures %d\nlength %lld\nend %s\n", shown, length, result == 1 ? "yes" : "no");
    return result == 1 ? 0 : 1;
}
