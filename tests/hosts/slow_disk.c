/* Preloaded into a host to make its disk slow for recordings (files whose names end in
 * ".mp4", and the ".mp4.finishing" copies closed files are finished through): every write()
 * first sleeps VDZ_SLOW_WRITE_MS milliseconds, or as long as VDZ_SLOW_WRITE_BYTES_PER_S
 * bytes a second take to write it, and creating a file VDZ_SLOW_CREATE_MS. A slow write
 * makes a stop wait for the last file's index, which is what a host's stop time-out is for;
 * a slow create holds the writer between two files; a slow rate is a disk slower than the
 * camera. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int ends_with(const char* path, const char* end)
{
    const size_t n = strlen(path);
    const size_t m = strlen(end);
    return n >= m && strcmp(path + n - m, end) == 0;
}

static int ends_in_mp4(const char* path)
{
    return ends_with(path, ".mp4") || ends_with(path, ".mp4.finishing");
}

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
    return ends_in_mp4(path);
}

static void pause_for(const char* variable)
{
    const char* delay = getenv(variable);
    if (delay) {
        const long ms = atol(delay);
        const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
}

ssize_t write(int fd, const void* buffer, size_t size)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) {
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    }
    if (is_mp4(fd)) {
        pause_for("VDZ_SLOW_WRITE_MS");
        const char* rate = getenv("VDZ_SLOW_WRITE_BYTES_PER_S");
        if (rate && atol(rate) > 0) {
            const long long ns = (long long)size * 1000000000LL / atol(rate);
            const struct timespec pause = {ns / 1000000000LL, ns % 1000000000LL};
            nanosleep(&pause, NULL);
        }
    }
    return real_write(fd, buffer, size);
}

static int slow_open(const char* name, const char* path, int flags, va_list rest)
{
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    mode_t mode = 0;
    if (flags & O_CREAT) {
        mode = va_arg(rest, mode_t);
        if (ends_in_mp4(path)) {
            pause_for("VDZ_SLOW_CREATE_MS");
        }
    }
    return real_open(path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = slow_open("open", path, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = slow_open("open64", path, flags, rest);
    va_end(rest);
    return fd;
}
