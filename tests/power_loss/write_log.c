/* Preloaded into a program to log every change it makes to the files under one folder
 * ($VDZ_WRITE_LOG_FOLDER) into a binary log ($VDZ_WRITE_LOG_FILE, outside that folder), with
 * the bytes written, so that the replayer can build what a disk would hold after a power cut
 * at any moment (write_log_record.h has the format).
 *
 * Followed: open/openat/creat (and the fortified and 64-bit names), write, pwrite, writev,
 * pwritev(2), copy_file_range and sendfile into a watched file, ftruncate, truncate,
 * fallocate, posix_fallocate, rename/renameat/renameat2, unlink/unlinkat, remove, rmdir,
 * mkdir/mkdirat, link/linkat, fsync, fdatasync, sync_file_range, syncfs, sync, close, and
 * descriptors made by dup, dup2, dup3 and fcntl. A write's place is the descriptor's
 * position after it, less what it wrote, so lseek'd and O_APPEND writes land where the
 * kernel put them.
 *
 * Only calls that a program makes through the C library's exported names can be seen: the
 * library's own internal calls cannot be interposed. Of those, stdio streams opened for
 * writing on a watched file and shared writable mappings of one are what a program would
 * change files by; they are logged as "escapes", and the replayer refuses a log that holds
 * one. Calls made by raw syscall(), io_uring or AIO are not seen at all; the replayer's
 * image of the whole log, compared with the folder itself, catches any such write.
 *
 * A host puts its own marks into the log with vdz_power_mark(text), found by dlsym. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "write_log_record.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_FDS 65536

/* The real function behind an interposed name. */
#define REAL(ret, name, ...)                                   \
    static ret (*real_##name)(__VA_ARGS__);                    \
    if (!real_##name) {                                        \
        real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name); \
    }

struct tracked {
    uint64_t ino;
    uint64_t description; /* 0: not watched; shared by duplicated descriptors */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static int active;
static char root[PATH_MAX];
static size_t root_len;
static dev_t root_dev;
static int log_fd = -1;
static uint64_t next_description = 1;
static uint64_t next_pair = 1;
static struct tracked fds[MAX_FDS];

static void before_fork(void) { pthread_mutex_lock(&lock); }
static void after_fork(void) { pthread_mutex_unlock(&lock); }

static void start(void)
{
    const char* folder = getenv(VDZ_WRITE_LOG_FOLDER);
    const char* file = getenv(VDZ_WRITE_LOG_FILE);
    struct stat st;
    if (!folder || !file || !realpath(folder, root) || stat(root, &st) != 0) {
        return;
    }
    root_len = strlen(root);
    root_dev = st.st_dev;
    /* Not through open(): the log is no file of the program's. */
    log_fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        return;
    }
    pthread_atfork(before_fork, after_fork, after_fork);
    active = 1;
}

static int on(void)
{
    pthread_once(&once, start);
    return active;
}

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* A log with a record missing or cut would replay into something else: better none. */
static void unusable(const char* why)
{
    static const char head[] = "write log unusable: ";
    syscall(SYS_write, 2, head, sizeof head - 1);
    syscall(SYS_write, 2, why, strlen(why));
    syscall(SYS_write, 2, "\n", 1);
    abort();
}

/* Appends one record; the caller holds the lock, so records go in the order of the calls
 * and their times rise. One writev per record keeps it whole. */
static void append_iov(struct vdz_write_log_record* r, const char* name, const char* name2,
                       const struct iovec* data, int count, size_t limit)
{
    struct iovec small[16];
    struct iovec* iov = count + 3 <= 16 ? small : malloc(sizeof *iov * (size_t)(count + 3));
    size_t total = sizeof *r, taken = 0;
    int n = 0, i;
    if (!iov) {
        unusable("no memory for a record");
    }
    r->name_bytes = name ? (uint32_t)strlen(name) : 0;
    r->name2_bytes = name2 ? (uint32_t)strlen(name2) : 0;
    iov[n++] = (struct iovec){r, sizeof *r};
    iov[n++] = (struct iovec){(void*)(name ? name : ""), r->name_bytes};
    iov[n++] = (struct iovec){(void*)(name2 ? name2 : ""), r->name2_bytes};
    for (i = 0; i < count && taken < limit; ++i) {
        const size_t part = data[i].iov_len < limit - taken ? data[i].iov_len : limit - taken;
        iov[n++] = (struct iovec){data[i].iov_base, part};
        taken += part;
    }
    total += r->name_bytes + r->name2_bytes + taken;
    r->bytes = (uint32_t)total;
    r->time_ns = now_ns();
    r->tid = (int32_t)syscall(SYS_gettid);
    {
        /* Whole or not at all: a short append (a full disk) would misalign every record after. */
        const ssize_t put = syscall(SYS_writev, log_fd, iov, n);
        if (put >= 0 && (size_t)put != total) {
            unusable("short append");
        }
    }
    if (iov != small) {
        free(iov);
    }
}

static void append(struct vdz_write_log_record* r, const char* name, const char* name2, const void* data,
                   size_t size)
{
    const struct iovec one = {(void*)data, size};
    append_iov(r, name, name2, &one, data ? 1 : 0, size);
}

static struct vdz_write_log_record record(int kind, int call)
{
    struct vdz_write_log_record r;
    memset(&r, 0, sizeof r);
    r.kind = (uint16_t)kind;
    r.call = (uint16_t)call;
    r.fd = -1;
    return r;
}

/* A resolved absolute path's name below the watched folder ("" for the folder), or NULL. */
static const char* relative(const char* path)
{
    if (strncmp(path, root, root_len) != 0) {
        return NULL;
    }
    if (path[root_len] == '\0') {
        return path + root_len;
    }
    return path[root_len] == '/' ? path + root_len + 1 : NULL;
}

static int fd_path(int fd, char* out)
{
    char link[64];
    ssize_t n;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, out, PATH_MAX - 1);
    if (n <= 0) {
        return -1;
    }
    out[n] = '\0';
    return 0;
}

/* The absolute path that (dirfd, path) names, its folder resolved, its last part kept, so
 * that a name that is gone (unlink) or not there yet (mkdir) resolves as well. */
static int resolve(int dirfd, const char* path, char* out)
{
    char whole[PATH_MAX * 2], parent[PATH_MAX];
    char* slash;
    const char* last;
    size_t n;
    if (!path) {
        return -1;
    }
    if (path[0] == '/') {
        snprintf(whole, sizeof whole, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD ? !getcwd(base, sizeof base) : fd_path(dirfd, base) != 0) {
            return -1;
        }
        snprintf(whole, sizeof whole, "%s/%s", base, path);
    }
    n = strlen(whole);
    while (n > 1 && whole[n - 1] == '/') {
        whole[--n] = '\0';
    }
    slash = strrchr(whole, '/');
    last = slash + 1;
    if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
        return realpath(whole, out) ? 0 : -1;
    }
    *slash = '\0';
    if (!realpath(whole[0] ? whole : "/", parent)) {
        return -1;
    }
    if (snprintf(out, PATH_MAX, "%s/%s", strcmp(parent, "/") == 0 ? "" : parent, last) >= PATH_MAX) {
        return -1;
    }
    return 0;
}

/* The watched name of (dirfd, path) into buffer, or NULL. */
static const char* watched_name(int dirfd, const char* path, char* buffer)
{
    return on() && resolve(dirfd, path, buffer) == 0 ? relative(buffer) : NULL;
}

static uint64_t ino_of(int dirfd, const char* path)
{
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? (uint64_t)st.st_ino : 0;
}

/* The inode behind fd when it is a watched descriptor. A descriptor closed behind the shim's
 * back (by the C library itself) and taken again by a socket or pipe no longer matches. */
static uint64_t tracked_ino(int fd)
{
    struct stat st;
    uint64_t ino;
    if (fd < 0 || fd >= MAX_FDS || !on()) {
        return 0;
    }
    pthread_mutex_lock(&lock);
    ino = fds[fd].description ? fds[fd].ino : 0;
    pthread_mutex_unlock(&lock);
    if (ino && (fstat(fd, &st) != 0 || (uint64_t)st.st_ino != ino)) {
        pthread_mutex_lock(&lock);
        fds[fd].description = 0;
        pthread_mutex_unlock(&lock);
        return 0;
    }
    return ino;
}

static void escape(const char* name, int call)
{
    struct vdz_write_log_record r = record(VDZ_LOG_ESCAPE, call);
    pthread_mutex_lock(&lock);
    append(&r, name, NULL, NULL, 0);
    pthread_mutex_unlock(&lock);
}

/* After an open: the descriptor is watched when what it opened lies under the folder. */
static int opened(int fd, int flags, int existed, int call)
{
    char real[PATH_MAX];
    const char* name;
    struct stat st;
    const int saved = errno;
    if (fd < 0 || fd >= MAX_FDS || !on()) {
        return fd;
    }
    pthread_mutex_lock(&lock);
    fds[fd].description = 0;
    pthread_mutex_unlock(&lock);
    if (fd_path(fd, real) != 0 || !(name = relative(real)) || fstat(fd, &st) != 0) {
        errno = saved;
        return fd;
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        escape(name, call);  /* a file without a name, linked in later: not followed */
        errno = saved;
        return fd;
    }
    {
        struct vdz_write_log_record r = record(VDZ_LOG_OPEN, call);
        r.file = (uint64_t)st.st_ino;
        r.flags = flags;
        r.offset = (flags & O_CREAT) && !existed;
        r.fd = fd;
        r.result = fd;
        pthread_mutex_lock(&lock);
        fds[fd].ino = r.file;
        fds[fd].description = next_description++;
        append(&r, name, NULL, NULL, 0);
        pthread_mutex_unlock(&lock);
    }
    errno = saved;
    return fd;
}

static int existed_before(int dirfd, const char* path, int flags)
{
    struct stat st;
    if (!(flags & O_CREAT) || (flags & O_EXCL) || !on()) {
        return 0;
    }
    return fstatat(dirfd, path, &st, 0) == 0;
}

static void log_written(int fd, uint64_t ino, int call, int64_t at, const struct iovec* data, int count,
                        size_t size)
{
    struct vdz_write_log_record r = record(VDZ_LOG_WRITE, call);
    r.file = ino;
    r.offset = at;
    r.length = (int64_t)size;
    r.result = (int64_t)size;
    r.fd = fd;
    pthread_mutex_lock(&lock);
    append_iov(&r, NULL, NULL, data, count, size);
    pthread_mutex_unlock(&lock);
}

/* Where a write that moved the descriptor's position put its bytes. */
static int64_t placed_by_position(int fd, size_t written)
{
    return (int64_t)lseek(fd, 0, SEEK_CUR) - (int64_t)written;
}

/* Where a positioned write put its bytes: O_APPEND (or RWF_APPEND) wins over the offset. */
static int64_t placed_at(int fd, off_t offset, int append_anyway, size_t written)
{
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if ((append_anyway || (flags >= 0 && (flags & O_APPEND))) && fstat(fd, &st) == 0) {
        return (int64_t)st.st_size - (int64_t)written;
    }
    return (int64_t)offset;
}

/* ---- opening ---- */

static int open_at(int dirfd, const char* path, int flags, mode_t mode, int call)
{
    REAL(int, openat, int, const char*, int, ...);
    const int existed = existed_before(dirfd, path, flags);
    const int fd = real_openat(dirfd, path, flags, mode);
    return opened(fd, flags, existed, call);
}

static mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

EXPORT int open(const char* path, int flags, ...)
{
    va_list ap;
    mode_t mode;
    va_start(ap, flags);
    mode = mode_of(flags, ap);
    va_end(ap);
    return open_at(AT_FDCWD, path, flags, mode, VDZ_CALL_OPEN);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    mode_t mode;
    va_start(ap, flags);
    mode = mode_of(flags, ap);
    va_end(ap);
    return open_at(dirfd, path, flags, mode, VDZ_CALL_OPEN);
}

/* The 64-bit names are the same calls on x86-64. */
#define SAME_AS(name) __attribute__((alias(#name)))
EXPORT int open64(const char* path, int flags, ...) SAME_AS(open);
EXPORT int openat64(int dirfd, const char* path, int flags, ...) SAME_AS(openat);

/* What _FORTIFY_SOURCE builds call when the flags are not known at compile time. */
EXPORT int __open_2(const char* path, int flags) { return open_at(AT_FDCWD, path, flags, 0, VDZ_CALL_OPEN); }
EXPORT int __open64_2(const char* path, int flags) SAME_AS(__open_2);
EXPORT int __openat_2(int dirfd, const char* path, int flags) { return open_at(dirfd, path, flags, 0, VDZ_CALL_OPEN); }
EXPORT int __openat64_2(int dirfd, const char* path, int flags) SAME_AS(__openat_2);

EXPORT int creat(const char* path, mode_t mode)
{
    return open_at(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, VDZ_CALL_CREAT);
}

EXPORT int creat64(const char* path, mode_t mode) SAME_AS(creat);

/* ---- writing ---- */

EXPORT ssize_t write(int fd, const void* buffer, size_t size)
{
    REAL(ssize_t, write, int, const void*, size_t);
    const ssize_t n = real_write(fd, buffer, size);
    uint64_t ino;
    if (n > 0 && (ino = tracked_ino(fd))) {
        const int saved = errno;
        const struct iovec one = {(void*)buffer, (size_t)n};
        log_written(fd, ino, VDZ_CALL_WRITE, placed_by_position(fd, (size_t)n), &one, 1, (size_t)n);
        errno = saved;
    }
    return n;
}

EXPORT ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
    const ssize_t n = real_pwrite(fd, buffer, size, offset);
    uint64_t ino;
    if (n > 0 && (ino = tracked_ino(fd))) {
        const int saved = errno;
        const struct iovec one = {(void*)buffer, (size_t)n};
        log_written(fd, ino, VDZ_CALL_PWRITE, placed_at(fd, offset, 0, (size_t)n), &one, 1, (size_t)n);
        errno = saved;
    }
    return n;
}

EXPORT ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) SAME_AS(pwrite);

EXPORT ssize_t writev(int fd, const struct iovec* iov, int count)
{
    REAL(ssize_t, writev, int, const struct iovec*, int);
    const ssize_t n = real_writev(fd, iov, count);
    uint64_t ino;
    if (n > 0 && (ino = tracked_ino(fd))) {
        const int saved = errno;
        log_written(fd, ino, VDZ_CALL_WRITEV, placed_by_position(fd, (size_t)n), iov, count, (size_t)n);
        errno = saved;
    }
    return n;
}

/* pwritev2 with an offset of -1 writes at the position, as writev does. */
static ssize_t pwritev_logged(int fd, const struct iovec* iov, int count, off_t offset, int flags, int two)
{
    REAL(ssize_t, pwritev, int, const struct iovec*, int, off_t);
    REAL(ssize_t, pwritev2, int, const struct iovec*, int, off_t, int);
    const ssize_t n = two ? real_pwritev2(fd, iov, count, offset, flags) : real_pwritev(fd, iov, count, offset);
    uint64_t ino;
    if (n > 0 && (ino = tracked_ino(fd))) {
        const int saved = errno;
        const int64_t at = two && offset == -1 ? placed_by_position(fd, (size_t)n)
                                               : placed_at(fd, offset, two && (flags & RWF_APPEND), (size_t)n);
        log_written(fd, ino, VDZ_CALL_PWRITEV, at, iov, count, (size_t)n);
        errno = saved;
    }
    return n;
}

EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset)
{
    return pwritev_logged(fd, iov, count, offset, 0, 0);
}

EXPORT ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) SAME_AS(pwritev);

EXPORT ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags)
{
    return pwritev_logged(fd, iov, count, offset, flags, 1);
}

EXPORT ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off_t offset, int flags) SAME_AS(pwritev2);

/* A copy into a watched file: the bytes are read back from the source, where they still are. */
static void log_copied(int in, int64_t from, int out, uint64_t ino, int64_t to, size_t n, int call)
{
    const int saved = errno;
    char* bytes = malloc(n ? n : 1);
    ssize_t got = bytes ? pread(in, bytes, n, (off_t)from) : -1;
    if (got == (ssize_t)n) {
        const struct iovec one = {bytes, n};
        log_written(out, ino, call, to, &one, 1, n);
    } else {
        char name[PATH_MAX];
        escape(fd_path(out, name) == 0 && relative(name) ? relative(name) : "?", call);
    }
    free(bytes);
    errno = saved;
}

EXPORT ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size,
                               unsigned int flags)
{
    REAL(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t, unsigned int);
    const int64_t from = in_offset ? *in_offset : 0;
    const int64_t to = out_offset ? *out_offset : 0;
    const ssize_t n = real_copy_file_range(in, in_offset, out, out_offset, size, flags);
    uint64_t ino;
    if (n > 0 && (ino = tracked_ino(out))) {
        log_copied(in, in_offset ? from : placed_by_position(in, (size_t)n), out, ino,
                   out_offset ? to : placed_by_position(out, (size_t)n), (size_t)n, VDZ_CALL_COPY_FILE_RANGE);
    }
    return n;
}

EXPORT ssize_t sendfile(int out, int in, off_t* offset, size_t count)
{
    REAL(ssize_t, sendfile, int, int, off_t*, size_t);
    const int64_t from = offset ? *offset : 0;
    const ssize_t n = real_sendfile(out, in, offset, count);
    uint64_t ino;
    if (n > 0 && (ino = tracked_ino(out))) {
        log_copied(in, offset ? from : placed_by_position(in, (size_t)n), out, ino,
                   placed_by_position(out, (size_t)n), (size_t)n, VDZ_CALL_SENDFILE);
    }
    return n;
}

EXPORT ssize_t sendfile64(int out, int in, off_t* offset, size_t count) SAME_AS(sendfile);

/* ---- sizes ---- */

static void log_size(uint64_t ino, const char* name, int kind, int call, int64_t offset, int64_t length,
                     int64_t flags)
{
    struct vdz_write_log_record r = record(kind, call);
    const int saved = errno;
    r.file = ino;
    r.offset = offset;
    r.length = length;
    r.flags = flags;
    pthread_mutex_lock(&lock);
    append(&r, name, NULL, NULL, 0);
    pthread_mutex_unlock(&lock);
    errno = saved;
}

EXPORT int ftruncate(int fd, off_t length)
{
    REAL(int, ftruncate, int, off_t);
    const int r = real_ftruncate(fd, length);
    uint64_t ino;
    if (r == 0 && (ino = tracked_ino(fd))) {
        log_size(ino, NULL, VDZ_LOG_TRUNCATE, VDZ_CALL_FTRUNCATE, 0, (int64_t)length, 0);
    }
    return r;
}

EXPORT int ftruncate64(int fd, off_t length) SAME_AS(ftruncate);

EXPORT int truncate(const char* path, off_t length)
{
    REAL(int, truncate, const char*, off_t);
    char buffer[PATH_MAX];
    const int r = real_truncate(path, length);
    const char* name;
    if (r == 0 && (name = watched_name(AT_FDCWD, path, buffer))) {
        struct stat st;
        if (stat(path, &st) == 0) {
            log_size((uint64_t)st.st_ino, name, VDZ_LOG_TRUNCATE, VDZ_CALL_TRUNCATE, 0, (int64_t)length, 0);
        }
    }
    return r;
}

EXPORT int truncate64(const char* path, off_t length) SAME_AS(truncate);

EXPORT int fallocate(int fd, int mode, off_t offset, off_t length)
{
    REAL(int, fallocate, int, int, off_t, off_t);
    const int r = real_fallocate(fd, mode, offset, length);
    uint64_t ino;
    if (r == 0 && (ino = tracked_ino(fd))) {
        log_size(ino, NULL, VDZ_LOG_FALLOCATE, VDZ_CALL_FALLOCATE, (int64_t)offset, (int64_t)length, mode);
    }
    return r;
}

EXPORT int fallocate64(int fd, int mode, off_t offset, off_t length) SAME_AS(fallocate);

/* The C library's own fallocate call inside is not interposable: logged here. */
EXPORT int posix_fallocate(int fd, off_t offset, off_t length)
{
    REAL(int, posix_fallocate, int, off_t, off_t);
    const int r = real_posix_fallocate(fd, offset, length);
    uint64_t ino;
    if (r == 0 && (ino = tracked_ino(fd))) {
        log_size(ino, NULL, VDZ_LOG_FALLOCATE, VDZ_CALL_FALLOCATE, (int64_t)offset, (int64_t)length, 0);
    }
    return r;
}

EXPORT int posix_fallocate64(int fd, off_t offset, off_t length) SAME_AS(posix_fallocate);

/* ---- names ---- */

static void log_names(int kind, const char* name, const char* name2, uint64_t ino, int64_t flags)
{
    struct vdz_write_log_record r = record(kind, VDZ_CALL_NONE);
    const int saved = errno;
    r.file = ino;
    r.flags = flags;
    pthread_mutex_lock(&lock);
    append(&r, name, name2, NULL, 0);
    pthread_mutex_unlock(&lock);
    errno = saved;
}

static int rename_logged(int olddir, const char* from, int newdir, const char* to, unsigned flags, int two)
{
    REAL(int, renameat, int, const char*, int, const char*);
    REAL(int, renameat2, int, const char*, int, const char*, unsigned);
    char a[PATH_MAX], b[PATH_MAX];
    /* Resolved before the call: after it, the old name is gone. */
    const char* fromName = watched_name(olddir, from, a);
    const char* toName = watched_name(newdir, to, b);
    const int r = two ? real_renameat2(olddir, from, newdir, to, flags) : real_renameat(olddir, from, newdir, to);
    if (r != 0 || (!fromName && !toName)) {
        return r;
    }
    if (!toName) {
        log_names(VDZ_LOG_UNLINK, fromName, NULL, ino_of(newdir, to), 0);  /* moved out of the folder */
    } else if (!fromName) {
        escape(toName, VDZ_CALL_NONE);  /* a file the log has not seen written */
    } else {
        log_names(VDZ_LOG_RENAME, fromName, toName, ino_of(newdir, to), flags);
    }
    return r;
}

EXPORT int rename(const char* from, const char* to) { return rename_logged(AT_FDCWD, from, AT_FDCWD, to, 0, 0); }
EXPORT int renameat(int olddir, const char* from, int newdir, const char* to)
{
    return rename_logged(olddir, from, newdir, to, 0, 0);
}
EXPORT int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags)
{
    return rename_logged(olddir, from, newdir, to, flags, 1);
}

static int unlink_logged(int dir, const char* path, int flags)
{
    REAL(int, unlinkat, int, const char*, int);
    char buffer[PATH_MAX];
    const char* name = watched_name(dir, path, buffer);
    const uint64_t ino = name ? ino_of(dir, path) : 0;
    const int r = real_unlinkat(dir, path, flags);
    if (r == 0 && name) {
        log_names((flags & AT_REMOVEDIR) ? VDZ_LOG_RMDIR : VDZ_LOG_UNLINK, name, NULL, ino, 0);
    }
    return r;
}

EXPORT int unlink(const char* path) { return unlink_logged(AT_FDCWD, path, 0); }
EXPORT int unlinkat(int dir, const char* path, int flags) { return unlink_logged(dir, path, flags); }
EXPORT int rmdir(const char* path) { return unlink_logged(AT_FDCWD, path, AT_REMOVEDIR); }

/* The C library's remove() calls unlink and rmdir internally, where they cannot be seen. */
EXPORT int remove(const char* path)
{
    const int r = unlink_logged(AT_FDCWD, path, 0);
    return r != 0 && errno == EISDIR ? unlink_logged(AT_FDCWD, path, AT_REMOVEDIR) : r;
}

static int mkdir_logged(int dir, const char* path, mode_t mode)
{
    REAL(int, mkdirat, int, const char*, mode_t);
    char buffer[PATH_MAX];
    const int r = real_mkdirat(dir, path, mode);
    const char* name;
    if (r == 0 && (name = watched_name(dir, path, buffer))) {
        log_names(VDZ_LOG_MKDIR, name, NULL, ino_of(dir, path), 0);
    }
    return r;
}

EXPORT int mkdir(const char* path, mode_t mode) { return mkdir_logged(AT_FDCWD, path, mode); }
EXPORT int mkdirat(int dir, const char* path, mode_t mode) { return mkdir_logged(dir, path, mode); }

static int link_logged(int olddir, const char* from, int newdir, const char* to, int flags)
{
    REAL(int, linkat, int, const char*, int, const char*, int);
    char a[PATH_MAX], b[PATH_MAX];
    const int r = real_linkat(olddir, from, newdir, to, flags);
    const char* toName;
    if (r == 0 && (toName = watched_name(newdir, to, b))) {
        const char* fromName = (flags & AT_EMPTY_PATH) && from && !*from ? NULL : watched_name(olddir, from, a);
        if (fromName) {
            log_names(VDZ_LOG_LINK, fromName, toName, ino_of(newdir, to), 0);
        } else {
            escape(toName, VDZ_CALL_NONE);
        }
    }
    return r;
}

EXPORT int link(const char* from, const char* to) { return link_logged(AT_FDCWD, from, AT_FDCWD, to, 0); }
EXPORT int linkat(int olddir, const char* from, int newdir, const char* to, int flags)
{
    return link_logged(olddir, from, newdir, to, flags);
}

/* ---- syncs: logged as they begin and again when they have returned ---- */

static uint64_t sync_begins(int call, uint64_t ino, int fd, int64_t offset, int64_t length, int64_t flags)
{
    struct vdz_write_log_record r = record(VDZ_LOG_SYNC_BEGIN, call);
    uint64_t pair;
    r.file = ino;
    r.fd = fd;
    r.offset = offset;
    r.length = length;
    r.flags = flags;
    pthread_mutex_lock(&lock);
    pair = r.pair = next_pair++;
    append(&r, NULL, NULL, NULL, 0);
    pthread_mutex_unlock(&lock);
    return pair;
}

static void sync_ends(int call, uint64_t pair, int result)
{
    struct vdz_write_log_record r = record(VDZ_LOG_SYNC_END, call);
    const int saved = errno;
    r.pair = pair;
    r.result = result == 0 ? 0 : -errno;
    pthread_mutex_lock(&lock);
    append(&r, NULL, NULL, NULL, 0);
    pthread_mutex_unlock(&lock);
    errno = saved;
}

static int sync_descriptor(int fd, int call, int (*real)(int))
{
    const uint64_t ino = tracked_ino(fd);
    const uint64_t pair = ino ? sync_begins(call, ino, fd, 0, 0, 0) : 0;
    const int r = real(fd);
    if (pair) {
        sync_ends(call, pair, r);
    }
    return r;
}

EXPORT int fsync(int fd)
{
    REAL(int, fsync, int);
    return sync_descriptor(fd, VDZ_CALL_FSYNC, real_fsync);
}

EXPORT int fdatasync(int fd)
{
    REAL(int, fdatasync, int);
    return sync_descriptor(fd, VDZ_CALL_FDATASYNC, real_fdatasync);
}

EXPORT int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    REAL(int, sync_file_range, int, off64_t, off64_t, unsigned int);
    const uint64_t ino = tracked_ino(fd);
    const uint64_t pair = ino ? sync_begins(VDZ_CALL_SYNC_FILE_RANGE, ino, fd, offset, length, flags) : 0;
    const int r = real_sync_file_range(fd, offset, length, flags);
    if (pair) {
        sync_ends(VDZ_CALL_SYNC_FILE_RANGE, pair, r);
    }
    return r;
}

EXPORT int syncfs(int fd)
{
    REAL(int, syncfs, int);
    struct stat st;
    const int same = on() && fstat(fd, &st) == 0 && st.st_dev == root_dev;
    const uint64_t pair = same ? sync_begins(VDZ_CALL_SYNCFS, 0, fd, 0, 0, 0) : 0;
    const int r = real_syncfs(fd);
    if (pair) {
        sync_ends(VDZ_CALL_SYNCFS, pair, r);
    }
    return r;
}

EXPORT void sync(void)
{
    REAL(void, sync, void);
    const uint64_t pair = on() ? sync_begins(VDZ_CALL_SYNC, 0, -1, 0, 0, 0) : 0;
    real_sync();
    if (pair) {
        sync_ends(VDZ_CALL_SYNC, pair, 0);
    }
}

/* ---- descriptors ---- */

/* Forgets fd; logs the close of its file once no duplicate of it is left (the filesystem
 * sees the close of the open file, not of each descriptor). Caller holds the lock. */
static void forget(int fd)
{
    const uint64_t description = fds[fd].description;
    int other;
    fds[fd].description = 0;
    if (!description) {
        return;
    }
    for (other = 0; other < MAX_FDS; ++other) {
        if (fds[other].description == description) {
            return;
        }
    }
    {
        struct vdz_write_log_record r = record(VDZ_LOG_CLOSE, VDZ_CALL_NONE);
        r.file = fds[fd].ino;
        r.fd = fd;
        append(&r, NULL, NULL, NULL, 0);
    }
}

EXPORT int close(int fd)
{
    REAL(int, close, int);
    int r;
    if (on() && fd == log_fd) {
        return 0;  /* the log stays open whatever the program closes */
    }
    r = real_close(fd);
    if (fd >= 0 && fd < MAX_FDS && on()) {
        const int saved = errno;
        pthread_mutex_lock(&lock);
        forget(fd);
        pthread_mutex_unlock(&lock);
        errno = saved;
    }
    return r;
}

static int duplicated(int from, int to)
{
    if (to < 0 || to >= MAX_FDS || from < 0 || from >= MAX_FDS || from == to || !on()) {
        return to;
    }
    pthread_mutex_lock(&lock);
    forget(to);
    fds[to] = fds[from];
    pthread_mutex_unlock(&lock);
    return to;
}

EXPORT int dup(int fd)
{
    REAL(int, dup, int);
    return duplicated(fd, real_dup(fd));
}

EXPORT int dup2(int fd, int to)
{
    REAL(int, dup2, int, int);
    const int r = real_dup2(fd, to);
    return r < 0 ? r : duplicated(fd, r);
}

EXPORT int dup3(int fd, int to, int flags)
{
    REAL(int, dup3, int, int, int);
    const int r = real_dup3(fd, to, flags);
    return r < 0 ? r : duplicated(fd, r);
}

EXPORT int fcntl(int fd, int command, ...)
{
    REAL(int, fcntl, int, int, ...);
    va_list ap;
    void* argument;
    int r;
    va_start(ap, command);
    argument = va_arg(ap, void*);  /* an int or a pointer: passed on as it came */
    va_end(ap);
    r = real_fcntl(fd, command, argument);
    if (r >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) {
        return duplicated(fd, r);
    }
    return r;
}

EXPORT int fcntl64(int fd, int command, ...) SAME_AS(fcntl);

/* ---- what the log cannot follow ---- */

static int writes(const char* mode) { return mode && strpbrk(mode, "wa+") != NULL; }

EXPORT FILE* fopen(const char* path, const char* mode)
{
    REAL(FILE*, fopen, const char*, const char*);
    char buffer[PATH_MAX];
    const char* name = writes(mode) ? watched_name(AT_FDCWD, path, buffer) : NULL;
    if (name) {
        escape(name, VDZ_CALL_FOPEN);
    }
    return real_fopen(path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode) SAME_AS(fopen);

EXPORT FILE* freopen(const char* path, const char* mode, FILE* stream)
{
    REAL(FILE*, freopen, const char*, const char*, FILE*);
    char buffer[PATH_MAX];
    const char* name = path && writes(mode) ? watched_name(AT_FDCWD, path, buffer) : NULL;
    if (name) {
        escape(name, VDZ_CALL_FOPEN);
    }
    return real_freopen(path, mode, stream);
}

EXPORT FILE* freopen64(const char* path, const char* mode, FILE* stream) SAME_AS(freopen);

EXPORT FILE* fdopen(int fd, const char* mode)
{
    REAL(FILE*, fdopen, int, const char*);
    char path[PATH_MAX];
    if (writes(mode) && tracked_ino(fd) && fd_path(fd, path) == 0 && relative(path)) {
        escape(relative(path), VDZ_CALL_FOPEN);
    }
    return real_fdopen(fd, mode);
}

EXPORT void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    REAL(void*, mmap, void*, size_t, int, int, int, off_t);
    char path[PATH_MAX];
    if ((protection & PROT_WRITE) && (flags & MAP_SHARED) && tracked_ino(fd) && fd_path(fd, path) == 0 &&
        relative(path)) {
        escape(relative(path), VDZ_CALL_MMAP);
    }
    return real_mmap(address, length, protection, flags, fd, offset);
}

EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) SAME_AS(mmap);

/* ---- the host's marks ---- */

EXPORT void vdz_power_mark(const char* text)
{
    if (on()) {
        struct vdz_write_log_record r = record(VDZ_LOG_MARK, VDZ_CALL_NONE);
        pthread_mutex_lock(&lock);
        append(&r, text, NULL, NULL, 0);
        pthread_mutex_unlock(&lock);
    }
}
