/* Plays one file in libvlc to its end and says which pictures its video output showed.
 *
 *   vlc_frames FILE [TIMEOUT_SECONDS]
 *
 * The output is vmem, a picture buffer of our own, so no window is needed. VLC's clock still
 * paces the pictures, so the file plays at 32 times its speed, with late pictures neither
 * skipped by the decoder (its hurry-up off) nor dropped by the output: on a busy machine
 * either would otherwise drop frames. The output may show a picture more than
 * once (the first one, as soon as it is decoded), so a picture counts when it differs from
 * the one shown before it: every frame of the files judged here differs from the last.
 * Prints one fact per line: "shown N"; "markers M..." with the frame marker each shown picture
 * carries (camera/frame_marker.h; -1 where it has none); "length MS", the length VLC gives
 * the media; "end reached" or "end error" or "end timeout"; and "error MODULE: TEXT" for each
 * error VLC logs. Exit status 0 when the media played to its end, 1 otherwise, 2 when libvlc
 * could not be set up. */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vlc/vlc.h>

#include "camera/frame_marker.h"

enum { kMostPictures = 1 << 16 };

struct Player {
    unsigned char* buffer;
    size_t bufferSize;
    unsigned width, height, pitch;  /* of the luma plane, the first of the buffer */
    uint64_t lastHash;
    atomic_int shown;
    int32_t* markers;  /* of each picture counted in shown, up to kMostPictures */
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int ended;  /* 0 playing, 1 reached its end, 2 error */
};

static uint64_t fnv1a(const unsigned char* bytes, size_t size)
{
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

/* The decoder's own size, as planar 4:2:0: its luma plane is where the marker is read. */
static unsigned setup_pictures(void** opaque, char* chroma, unsigned* width, unsigned* height,
                               unsigned* pitches, unsigned* lines)
{
    struct Player* player = *opaque;
    memcpy(chroma, "I420", 4);
    const unsigned chromaWidth = (*width + 1) / 2, chromaHeight = (*height + 1) / 2;
    pitches[0] = *width;
    lines[0] = *height;
    pitches[1] = pitches[2] = chromaWidth;
    lines[1] = lines[2] = chromaHeight;
    free(player->buffer);
    player->width = *width;
    player->height = *height;
    player->pitch = *width;
    player->bufferSize = (size_t)*width * *height + 2 * (size_t)chromaWidth * chromaHeight;
    player->buffer = calloc(1, player->bufferSize);
    return player->buffer ? 1 : 0;
}

static void release_pictures(void* opaque)
{
    struct Player* player = opaque;
    free(player->buffer);
    player->buffer = NULL;
}

static void* lock_picture(void* opaque, void** planes)
{
    struct Player* player = opaque;
    const size_t luma = (size_t)player->pitch * player->height;
    const size_t chroma = (size_t)((player->width + 1) / 2) * ((player->height + 1) / 2);
    planes[0] = player->buffer;
    planes[1] = player->buffer + luma;
    planes[2] = player->buffer + luma + chroma;
    return NULL;
}

static void show_picture(void* opaque, void* picture)
{
    (void)picture;
    struct Player* player = opaque;
    const uint64_t hash = fnv1a(player->buffer, player->bufferSize);
    const int shown = atomic_load(&player->shown);
    if (shown == 0 || hash != player->lastHash) {
        if (shown < kMostPictures) {
            const int32_t marker = vdz_marker_read(player->buffer, (int)player->pitch, (int)player->width,
                                                   (int)player->height);
            player->markers[shown] = marker < 0 ? -1 : marker;
        }
        atomic_fetch_add(&player->shown, 1);
    }
    player->lastHash = hash;
}

static void on_event(const libvlc_event_t* event, void* opaque)
{
    struct Player* player = opaque;
    pthread_mutex_lock(&player->mutex);
    player->ended = event->type == libvlc_MediaPlayerEndReached ? 1 : 2;
    pthread_cond_signal(&player->changed);
    pthread_mutex_unlock(&player->mutex);
}

/* Before it decodes in software, VLC offers the output each hardware decoder's picture
 * format; with no GPU every offer fails and logs these. They say nothing about the file. */
static int is_hardware_probe(const char* module, const char* text)
{
    static const char* const probes[] = {
        "Failed to create video converter", "Too high level of recursion", "Failed to adapt decoder format",
        "video output creation failed",     "failed to create video output",
    };
    if (strcmp(module, "main") != 0 && strcmp(module, "chain") != 0) {
        return 0;
    }
    for (size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
        if (strstr(text, probes[i])) {
            return 1;
        }
    }
    return 0;
}

/* Error messages only: what a user would see in VLC's message window. */
static void on_log(void* data, int level, const libvlc_log_t* context, const char* format, va_list args)
{
    (void)data;
    if (level != LIBVLC_ERROR) {
        return;
    }
    const char* module = NULL;
    const char* file = NULL;
    unsigned line = 0;
    libvlc_log_get_context(context, &module, &file, &line);
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    module = module ? module : "?";
    if (is_hardware_probe(module, text)) {
        return;
    }
    flockfile(stdout);
    printf("error %s: %s\n", module, text);
    funlockfile(stdout);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vlc_frames FILE [TIMEOUT_SECONDS]\n");
        return 2;
    }
    const int timeoutSeconds = argc > 2 ? atoi(argv[2]) : 30;
    const char* options[] = {
        "--intf=dummy",         "--no-audio",       "--aout=adummy",         "--no-spu",
        "--no-osd",             "--no-video-title-show", "--no-drop-late-frames", "--no-skip-frames",
        "--no-avcodec-hurry-up", "--avcodec-skip-frame=0", "--avcodec-skip-idct=0", "--no-sub-autodetect-file",
    };
    struct Player player = {0};
    player.markers = calloc(kMostPictures, sizeof *player.markers);
    libvlc_instance_t* vlc = player.markers ? libvlc_new(sizeof options / sizeof options[0], options) : NULL;
    if (!vlc) {
        fprintf(stderr, "vlc_frames: libvlc_new failed\n");
        free(player.markers);
        return 2;
    }
    libvlc_log_set(vlc, on_log, NULL);

    atomic_init(&player.shown, 0);
    pthread_mutex_init(&player.mutex, NULL);
    pthread_cond_init(&player.changed, NULL);

    int status = 2;
    libvlc_media_t* media = libvlc_media_new_path(vlc, argv[1]);
    libvlc_media_player_t* mp = media ? libvlc_media_player_new_from_media(media) : NULL;
    if (!mp) {
        fprintf(stderr, "vlc_frames: no media player for %s\n", argv[1]);
        goto out;
    }
    libvlc_media_add_option(media, ":rate=32");
    libvlc_video_set_callbacks(mp, lock_picture, NULL, show_picture, &player);
    libvlc_video_set_format_callbacks(mp, setup_pictures, release_pictures);
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(mp);
    if (libvlc_event_attach(events, libvlc_MediaPlayerEndReached, on_event, &player) != 0 ||
        libvlc_event_attach(events, libvlc_MediaPlayerEncounteredError, on_event, &player) != 0 ||
        libvlc_media_player_play(mp) != 0) {
        fprintf(stderr, "vlc_frames: could not start playing %s\n", argv[1]);
        goto out;
    }

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutSeconds;
    long long length = -1;
    pthread_mutex_lock(&player.mutex);
    int waited = 0;
    while (player.ended == 0 && waited != ETIMEDOUT) {
        /* The length is known once the media is open, and no longer once it has ended. */
        pthread_mutex_unlock(&player.mutex);
        const libvlc_time_t known = libvlc_media_player_get_length(mp);
        pthread_mutex_lock(&player.mutex);
        length = known > 0 ? known : length;
        struct timespec soon;
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 20 * 1000 * 1000;
        if (soon.tv_nsec >= 1000 * 1000 * 1000) {
            soon.tv_nsec -= 1000 * 1000 * 1000;
            ++soon.tv_sec;
        }
        const int late = soon.tv_sec > deadline.tv_sec ||
                         (soon.tv_sec == deadline.tv_sec && soon.tv_nsec >= deadline.tv_nsec);
        waited = pthread_cond_timedwait(&player.changed, &player.mutex, late ? &deadline : &soon);
        if (waited == ETIMEDOUT && !late) {
            waited = 0;
        }
    }
    const int ended = player.ended;
    pthread_mutex_unlock(&player.mutex);
    /* The end of the input comes while the output may still hold decoded pictures to show:
     * wait until it has shown nothing new for a while (a picture every few milliseconds at
     * this speed). The while is a second: on a loaded machine the output's thread may wait
     * a few hundred milliseconds for a core, and a stop before it ran loses its last picture. */
    for (int idle = 0, last = -1; idle < 25;) {
        const struct timespec pause = {0, 40 * 1000 * 1000};
        nanosleep(&pause, NULL);
        const int now = atomic_load(&player.shown);
        idle = now == last ? idle + 1 : 0;
        last = now;
    }

    libvlc_media_player_stop(mp);  /* the output is gone after this: its count is final */
    const int shown = atomic_load(&player.shown);
    printf("shown %d\n", shown);
    printf("markers");
    for (int i = 0; i < shown && i < kMostPictures; ++i) {
        printf(" %d", player.markers[i]);
    }
    printf("\nlength %lld\n", length);
    printf("end %s\n", ended == 1 ? "reached" : ended == 2 ? "error" : "timeout");
    status = ended == 1 ? 0 : 1;

out:
    if (mp) {
        libvlc_media_player_release(mp);
    }
    if (media) {
        libvlc_media_release(media);
    }
    libvlc_release(vlc);
    pthread_cond_destroy(&player.changed);
    pthread_mutex_destroy(&player.mutex);
    free(player.markers);
    return status;
}
