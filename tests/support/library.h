// The built vodevidedazod.so, loaded the way a host loads it: dlopen and dlsym.
#ifndef VDZ_TESTS_LIBRARY_H
#define VDZ_TESTS_LIBRARY_H

#include <cstdint>

#include "report_log.h"

struct Library {
    using StatusCallback = void (*)(const char*, const char*, const char*);
    int (*init_save_mp4)(StatusCallback);
    void (*new_save_mp4)(const char*, const char*, const char*, int32_t);
    void (*stop_save_mp4)(const char*);
    void (*report_save_mp4_losses)(int);
    const char* (*save_mp4_current_id)();
    void (*log_save_mp4_messages)(int);
};

// Loaded once per process; aborts the test run if the library or a symbol is missing.
const Library& library();

// A status callback that appends every report to reports().
void log_report(const char* id, const char* status, const char* detail);
ReportLog& reports();

#endif
