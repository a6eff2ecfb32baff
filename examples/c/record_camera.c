/* Records one camera for a number of seconds: the smallest complete host.
 *
 *   record_camera URL PREFIX SECONDS
 *
 * Exits 0 when the recording ran until it was stopped, 1 when it ended before (camera not
 * reachable, stream broken, output not writable). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vodevidedazod.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
static int done;

/* Runs on the recording's own threads, never on main's: print, note the end, return. */
static void on_report(const char* id, const char* status, const char* detail)
{
    pthread_mutex_lock(&lock);
    printf("%s %s %s\n", id, status, detail);
    fflush(stdout);
    if (strcmp(status, "end") == 0) {
        done = 1;
        pthread_cond_signal(&ended);
    }
    pthread_mutex_unlock(&lock);
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s URL PREFIX SECONDS\n", argv[0]);
        return 2;
    }
    if (init_save_mp4(on_report) < 0) {
        fprintf(stderr, "network initialisation failed\n");
        return 1;
    }
    new_save_mp4("cam", argv[1], argv[2], 60);

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += atoi(argv[3]);
    pthread_mutex_lock(&lock);
    while (!done && pthread_cond_timedwait(&ended, &lock, &deadline) == 0) {
    }
    const int endedEarly = done;
    pthread_mutex_unlock(&lock);
    if (!endedEarly) {
        stop_save_mp4("cam"); /* returns at once; the last file and "end" follow */
        pthread_mutex_lock(&lock);
        while (!done) {
            pthread_cond_wait(&ended, &lock);
        }
        pthread_mutex_unlock(&lock);
    }
    return endedEarly ? 1 : 0;
}
