/*
 * One record of the write log that the write-log shim (write_log.c) appends for every call
 * that changes files under the watched folder, and that the replayer reads back. Records
 * follow each other in the log file in the order the calls completed (a sync is logged
 * twice, when it begins and when it has returned), each as this header, then name, then
 * name2, then the data bytes of a write.
 *
 * Files are named relative to the watched folder ("" is the folder itself) and known by
 * their inode number, which stays with a file through renames and follows every
 * descriptor duplicated from the one it was opened as.
 */
#ifndef VDZ_TESTS_POWER_LOSS_WRITE_LOG_RECORD_H
#define VDZ_TESTS_POWER_LOSS_WRITE_LOG_RECORD_H

#include <stdint.h>

/* Environment of a process run under the shim. */
#define VDZ_WRITE_LOG_FOLDER "VDZ_WRITE_LOG_FOLDER" /* the watched folder */
#define VDZ_WRITE_LOG_FILE "VDZ_WRITE_LOG_FILE"     /* the log, outside that folder */

enum vdz_write_log_kind {
    VDZ_LOG_OPEN = 1,  /* name, file; flags: open flags; offset: 1 when the call created it */
    VDZ_LOG_WRITE,     /* file, offset, length, data */
    VDZ_LOG_TRUNCATE,  /* file, length: the new size */
    VDZ_LOG_FALLOCATE, /* file, offset, length; flags: mode */
    VDZ_LOG_RENAME,    /* name to name2; flags: renameat2 flags; file: the renamed one */
    VDZ_LOG_UNLINK,    /* name; file: what it named */
    VDZ_LOG_RMDIR,     /* name; file */
    VDZ_LOG_MKDIR,     /* name, file */
    VDZ_LOG_LINK,      /* name (existing) and name2 (new); file */
    VDZ_LOG_SYNC_BEGIN, /* call: which sync; file (none for sync), offset, length, flags; pair */
    VDZ_LOG_SYNC_END,   /* pair, result */
    VDZ_LOG_CLOSE,      /* file */
    VDZ_LOG_MARK,       /* name: the host's text */
    VDZ_LOG_ESCAPE      /* name; call: a change the log cannot follow (see write_log.c) */
};

/* Which call a record came from. */
enum vdz_write_log_call {
    VDZ_CALL_NONE = 0,
    VDZ_CALL_OPEN, VDZ_CALL_CREAT, VDZ_CALL_WRITE, VDZ_CALL_PWRITE, VDZ_CALL_WRITEV, VDZ_CALL_PWRITEV,
    VDZ_CALL_COPY_FILE_RANGE, VDZ_CALL_SENDFILE, VDZ_CALL_FTRUNCATE, VDZ_CALL_TRUNCATE,
    VDZ_CALL_FALLOCATE, VDZ_CALL_FSYNC, VDZ_CALL_FDATASYNC, VDZ_CALL_SYNC_FILE_RANGE,
    VDZ_CALL_SYNCFS, VDZ_CALL_SYNC, VDZ_CALL_FOPEN, VDZ_CALL_MMAP
};

struct vdz_write_log_record {
    uint32_t bytes; /* the whole record */
    uint16_t kind;
    uint16_t call;
    int64_t time_ns; /* CLOCK_MONOTONIC */
    int64_t result;  /* what the call returned, or -errno */
    uint64_t file;   /* inode number */
    int64_t offset;
    int64_t length;
    int64_t flags;
    uint64_t pair;
    uint32_t name_bytes;
    uint32_t name2_bytes;
    int32_t tid;
    int32_t fd;
};

#endif
