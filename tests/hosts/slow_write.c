/* Preloaded into a host to make its disk slow: every write() to a file whose name ends in
 * ".mp4" first sleeps VDZ_SLOW_WRITE_MS milliseconds. A stop then waits for the last file's
 * index to be written, which is what a host's stop time-out is for. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_mp4(int fd)
{
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 4) {
        return 0;
    }
    path[n] = '\0';
    return strcmp(path + n - 4, ".mp4") == 0;
}

ssize_t write(int fd, const void* buffer, size_t size)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) {
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    }
    const char* delay = getenv("VDZ_SLOW_WRITE_MS");
    if (delay && is_mp4(fd)) {
        const long ms = atol(delay);
        const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return real_write(fd, buffer, size);
}
