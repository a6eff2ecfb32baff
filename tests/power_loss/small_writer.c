/* A small writer to prove the power-cut layer on: run under the write-log shim, it writes
 * three new files, replaces one of them by rename, and appends records to a log file, and
 * marks each promise it makes in the write log: "written NAME" (on the page cache) or
 * "durable NAME" (synced as POSIX asks).
 *
 *   small_writer careless FOLDER     no sync at all
 *   small_writer written-out FOLDER  each file's data written out by sync_file_range, as a
 *                                    close does that does not wait for a journal commit
 *   small_writer careful FOLDER      write, fdatasync, close, fsync of the folder after each
 *                                    create or rename
 *   small_writer every-call FOLDER   each call the shim follows, once, with syncs
 *   small_writer escape FOLDER       a stdio stream writing a file, which the log cannot follow
 *
 * Exits 0, or 1 with the failed call on stderr. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kChunk = 64 * 1024, kChunks = 3, kRecord = 1000, kRecords = 4 };

static const char* folder;
static int folder_fd = -1;
enum { CARELESS, WRITTEN_OUT, CAREFUL } way;

static void check(int ok, const char* what)
{
    if (!ok) {
        perror(what);
        exit(1);
    }
}

static void mark(const char* word, const char* name)
{
    void (*put)(const char*) = (void (*)(const char*))dlsym(RTLD_DEFAULT, "vdz_power_mark");
    char text[256];
    snprintf(text, sizeof text, "%s %s", word, name);
    if (put) {
        put(text);
    }
}

static const char* path_of(const char* name)
{
    static char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    return path;
}

static void fill(unsigned char* bytes, size_t size, unsigned seed)
{
    size_t i;
    for (i = 0; i < size; ++i) {
        bytes[i] = (unsigned char)((i * 31 + seed * 7 + i / 251) & 0xff);
    }
}

static void put_chunks(int fd, unsigned seed, int chunks)
{
    static unsigned char chunk[kChunk];
    int c;
    for (c = 0; c < chunks; ++c) {
        fill(chunk, sizeof chunk, seed + (unsigned)c);
        check(write(fd, chunk, sizeof chunk) == (ssize_t)sizeof chunk, "write");
    }
}

/* After a file's data is written: what each way does before calling the file written. */
static void settle(int fd)
{
    if (way == WRITTEN_OUT) {
        check(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER) == 0, "sync_file_range");
    } else if (way == CAREFUL) {
        check(fdatasync(fd) == 0, "fdatasync");
    }
}

static void promise(const char* name)
{
    if (way == CAREFUL) {
        check(fsync(folder_fd) == 0, "fsync folder");
        mark("durable", name);
    } else {
        mark("written", name);
    }
}

static void new_file(const char* name, unsigned seed)
{
    const int fd = open(path_of(name), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open");
    put_chunks(fd, seed, kChunks);
    settle(fd);
    check(close(fd) == 0, "close");
    promise(name);
}

/* The new content is the old one and one chunk more, so that either is a whole file. */
static void replace_file(const char* name, unsigned seed)
{
    char temporary[256];
    int fd;
    snprintf(temporary, sizeof temporary, "%s.new", name);
    fd = open(path_of(temporary), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0, "open temporary");
    put_chunks(fd, seed, kChunks + 1);
    settle(fd);
    check(close(fd) == 0, "close temporary");
    {
        char from[4096];
        snprintf(from, sizeof from, "%s", path_of(temporary));
        check(rename(from, path_of(name)) == 0, "rename");
    }
    promise(name);
}

static void append_records(const char* name)
{
    unsigned char record[kRecord];
    int r;
    const int fd = open(path_of(name), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    check(fd >= 0, "open log");
    if (way == CAREFUL) {
        check(fsync(folder_fd) == 0, "fsync folder");
    }
    for (r = 0; r < kRecords; ++r) {
        fill(record, sizeof record, 100u + (unsigned)r);
        check(write(fd, record, sizeof record) == (ssize_t)sizeof record, "append");
        settle(fd);
        promise(name);
    }
    check(close(fd) == 0, "close log");
}

static void files(void)
{
    new_file("file-0", 1);
    new_file("file-1", 2);
    new_file("file-2", 3);
    replace_file("file-0", 1);
    append_records("log");
}

/* Every call once, each through what the shim follows, ending in a state the test compares
 * with the folder itself. */
static void every_call(void)
{
    unsigned char bytes[8192];
    struct iovec parts[2] = {{bytes, 100}, {bytes + 100, 200}};
    int fd, copy, moved, other, sub;
    off64_t from = 0, to = 16;
    off_t offset = 0;
    char a[4096], b[4096];
    fill(bytes, sizeof bytes, 9);

    fd = openat(folder_fd, "calls", O_RDWR | O_CREAT | O_EXCL, 0644);
    check(fd >= 0, "openat");
    check(write(fd, bytes, 1000) == 1000, "write");
    check(lseek(fd, 10, SEEK_SET) == 10, "lseek");
    check(write(fd, bytes + 1000, 20) == 20, "write after lseek");
    check(pwrite(fd, bytes, 50, 4000) == 50, "pwrite past the end");
    check(writev(fd, parts, 2) == 300, "writev");
    check(pwritev(fd, parts, 2, 5000) == 300, "pwritev");
    check(pwritev2(fd, parts, 2, -1, 0) == 300, "pwritev2 at the position");
    copy = dup(fd);
    check(copy >= 0 && write(copy, bytes, 77) == 77, "write through dup");
    check(dup2(fd, 40) == 40 && write(40, bytes, 33) == 33, "write through dup2");
    moved = fcntl(fd, F_DUPFD_CLOEXEC, 50);
    check(moved >= 50 && pwrite(moved, bytes, 44, 7000) == 44, "write through F_DUPFD");
    check(close(copy) == 0 && close(40) == 0 && close(moved) == 0, "close duplicates");
    check(ftruncate(fd, 9000) == 0, "ftruncate longer");
    check(ftruncate(fd, 6000) == 0, "ftruncate shorter");
    check(fallocate(fd, 0, 6000, 1000) == 0, "fallocate");
    check(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 200) == 0, "punch hole");
    check(fdatasync(fd) == 0, "fdatasync");

    other = creat(path_of("copy"), 0644);
    check(other >= 0, "creat");
    check(copy_file_range(fd, &from, other, &to, 3000, 0) == 3000, "copy_file_range");
    check(lseek(fd, 500, SEEK_SET) == 500 && lseek(other, 3016, SEEK_SET) == 3016, "lseek for sendfile");
    check(sendfile(other, fd, NULL, 400) == 400, "sendfile");
    check(sendfile(other, fd, &offset, 100) == 100, "sendfile at an offset");
    check(sync_file_range(other, 0, 0, SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0, "sync_file_range");
    check(fsync(other) == 0 && close(other) == 0, "fsync copy");
    check(truncate(path_of("copy"), 3200) == 0, "truncate");

    snprintf(a, sizeof a, "%s", path_of("sub"));
    check(mkdir(a, 0755) == 0, "mkdir");
    check(mkdirat(folder_fd, "sub/deeper", 0755) == 0, "mkdirat");
    sub = open(a, O_RDONLY | O_DIRECTORY);
    check(sub >= 0, "open sub");
    snprintf(a, sizeof a, "%s", path_of("calls"));
    snprintf(b, sizeof b, "%s", path_of("sub/calls-link"));
    check(link(a, b) == 0, "link");
    check(linkat(folder_fd, "copy", sub, "copy-link", 0) == 0, "linkat");
    check(renameat(folder_fd, "copy", sub, "copy") == 0, "renameat into sub");
    check(renameat2(sub, "copy", folder_fd, "copy-back", RENAME_NOREPLACE) == 0, "renameat2");
    check(unlinkat(sub, "copy-link", 0) == 0, "unlinkat");
    check(unlinkat(folder_fd, "sub/deeper", AT_REMOVEDIR) == 0, "unlinkat folder");
    check(fsync(sub) == 0 && close(sub) == 0, "fsync sub");
    snprintf(a, sizeof a, "%s", path_of("gone"));
    other = open(a, O_WRONLY | O_CREAT, 0644);
    check(other >= 0 && write(other, bytes, 10) == 10 && close(other) == 0, "gone");
    check(unlink(a) == 0, "unlink");
    other = open(a, O_WRONLY | O_CREAT, 0644);
    check(other >= 0 && close(other) == 0 && remove(a) == 0, "remove");
    snprintf(a, sizeof a, "%s", path_of("empty"));
    check(mkdir(a, 0755) == 0 && rmdir(a) == 0, "rmdir");
    {
        FILE* read_only = fopen(path_of("calls"), "r");  /* reading is no change */
        check(read_only && fclose(read_only) == 0, "fopen for reading");
    }
    check(syncfs(fd) == 0, "syncfs");
    sync();
    check(close(fd) == 0, "close");
    check(fsync(folder_fd) == 0, "fsync folder");
    mark("durable", "calls");
}

int main(int argc, char** argv)
{
    const char* mode;
    if (argc != 3) {
        fprintf(stderr, "usage: small_writer careless|written-out|careful|every-call|escape FOLDER\n");
        return 2;
    }
    mode = argv[1];
    folder = argv[2];
    folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(folder_fd >= 0, "open folder");
    if (strcmp(mode, "careless") == 0 || strcmp(mode, "written-out") == 0 || strcmp(mode, "careful") == 0) {
        way = strcmp(mode, "careless") == 0 ? CARELESS : strcmp(mode, "careful") == 0 ? CAREFUL : WRITTEN_OUT;
        files();
    } else if (strcmp(mode, "every-call") == 0) {
        every_call();
    } else if (strcmp(mode, "escape") == 0) {
        FILE* out = fopen(path_of("stream"), "w");
        check(out && fputs("behind the log\n", out) >= 0 && fclose(out) == 0, "fopen for writing");
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    return close(folder_fd) == 0 ? 0 : 1;
}
