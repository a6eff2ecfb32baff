// Reads back the write log the shim wrote (write_log_record.h), record by record.
#ifndef VDZ_TESTS_POWER_LOSS_WRITE_LOG_READER_H
#define VDZ_TESTS_POWER_LOSS_WRITE_LOG_READER_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "write_log_record.h"

struct LogRecord {
    vdz_write_log_record head;
    std::string_view name, name2, data;  // into the log's bytes
};

struct WriteLog {
    std::shared_ptr<const std::string> bytes;  // the whole log, which the records point into
    std::vector<LogRecord> records;
    std::string problem;  // empty when the log read whole
};

WriteLog read_write_log(const std::string& path);

// "fsync", "write", ... for messages.
const char* call_name(int call);

#endif
