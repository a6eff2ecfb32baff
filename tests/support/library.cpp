/*
 * Resolves the shared library's entry points into a table of function pointers on the first call
 * of library() and hands out that same table afterwards. log_report has the shape of the library's
 * status callback and appends to one process-wide log.
 */
#include "library.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// Fn is the type of the field being filled; nothing checks it against the function's real
// signature.
template <typename Fn>
Fn symbol(void* handle, const char* name)
{
    void* address = dlsym(handle, name);
    if (!address) {
        std::fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
        std::abort();
    }
    return reinterpret_cast<Fn>(address);
}

Library load()
{
    // RTLD_NOW makes an unresolved dependency fail here, not at a later call. The handle is never
    // closed, so the pointers stay valid.
    void* handle = dlopen(VDZ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", VDZ_LIBRARY_PATH, dlerror());
        std::abort();
    }
    Library lib;
    lib.init_save_mp4 = symbol<decltype(lib.init_save_mp4)>(handle, "init_save_mp4");
    lib.new_save_mp4 = symbol<decltype(lib.new_save_mp4)>(handle, "new_save_mp4");
    lib.stop_save_mp4 = symbol<decltype(lib.stop_save_mp4)>(handle, "stop_save_mp4");
    lib.report_save_mp4_losses = symbol<decltype(lib.report_save_mp4_losses)>(handle, "report_save_mp4_losses");
    lib.save_mp4_current_id = symbol<decltype(lib.save_mp4_current_id)>(handle, "save_mp4_current_id");
    lib.log_save_mp4_messages = symbol<decltype(lib.log_save_mp4_messages)>(handle, "log_save_mp4_messages");
    return lib;
}

}  // namespace

const Library& library()
{
    static const Library lib = load();
    return lib;
}

ReportLog& reports()
{
    static ReportLog* const log = new ReportLog();  // outlives recorder threads at exit
    return *log;
}

void log_report(const char* id, const char* status, const char* detail)
{
    reports().add(id, status, detail);
}
