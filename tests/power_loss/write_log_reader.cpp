/*
 * Loads a whole log into one shared buffer and cuts it into records whose names and data are views
 * into that buffer. Parsing stops at the first record that doesn't fit, keeping those before it
 * and setting problem. An empty file gives no records and no problem.
 */
#include "write_log_reader.h"

#include <cstring>
#include <fstream>
#include <sstream>

WriteLog read_write_log(const std::string& path)
{
    WriteLog log;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log.problem = "cannot read " + path;
        return log;
    }
    std::ostringstream all;
    all << in.rdbuf();
    // Copies of the returned log share this string, so the views stay valid while one of them
    // holds it.
    auto bytes = std::make_shared<const std::string>(all.str());
    log.bytes = bytes;
    size_t at = 0;
    while (at < bytes->size()) {
        LogRecord r;
        if (bytes->size() - at < sizeof r.head) {
            log.problem = "log ends inside a record header at byte " + std::to_string(at);
            break;
        }
        // Records are not padded, so a header may start unaligned; copying avoids a misaligned
        // read.
        std::memcpy(&r.head, bytes->data() + at, sizeof r.head);
        const size_t names = size_t{r.head.name_bytes} + r.head.name2_bytes;
        // The lower bound also makes at advance every round and keeps the data length from
        // underflowing.
        if (r.head.bytes < sizeof r.head + names || r.head.bytes > bytes->size() - at) {
            log.problem = "record at byte " + std::to_string(at) + " does not fit the log";
            break;
        }
        const char* p = bytes->data() + at + sizeof r.head;
        r.name = std::string_view(p, r.head.name_bytes);
        r.name2 = std::string_view(p + r.head.name_bytes, r.head.name2_bytes);
        // With an 80-byte header, bytes 97 and names 5, data is 12 bytes.
        r.data = std::string_view(p + names, r.head.bytes - sizeof r.head - names);
        log.records.push_back(r);
        at += r.head.bytes;
    }
    return log;
}

const char* call_name(int call)
{
    switch (call) {
    case VDZ_CALL_OPEN: return "open";
    case VDZ_CALL_CREAT: return "creat";
    case VDZ_CALL_WRITE: return "write";
    case VDZ_CALL_PWRITE: return "pwrite";
    case VDZ_CALL_WRITEV: return "writev";
    case VDZ_CALL_PWRITEV: return "pwritev";
    case VDZ_CALL_COPY_FILE_RANGE: return "copy_file_range";
    case VDZ_CALL_SENDFILE: return "sendfile";
    case VDZ_CALL_FTRUNCATE: return "ftruncate";
    case VDZ_CALL_TRUNCATE: return "truncate";
    case VDZ_CALL_FALLOCATE: return "fallocate";
    case VDZ_CALL_FSYNC: return "fsync";
    case VDZ_CALL_FDATASYNC: return "fdatasync";
    case VDZ_CALL_SYNC_FILE_RANGE: return "sync_file_range";
    case VDZ_CALL_SYNCFS: return "syncfs";
    case VDZ_CALL_SYNC: return "sync";
    case VDZ_CALL_FOPEN: return "fopen for writing";
    case VDZ_CALL_MMAP: return "shared writable mmap";
    // Includes VDZ_CALL_NONE and unknown values.
    default: return "name change";
    }
}
