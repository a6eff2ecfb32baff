#include "recorder/reporting_thread.h"

#include <pthread.h>

namespace {

// A thread-specific key rather than thread_local: the library is loaded with dlopen, whose
// dynamic TLS blocks ThreadSanitizer cannot follow when threads end.
pthread_key_t reporting_key()
{
    static const pthread_key_t key = [] {
        pthread_key_t created;
        pthread_key_create(&created, nullptr);
        return created;
    }();
    return key;
}

}  // namespace

const SaveMP4* reporting_recorder()
{
    return static_cast<const SaveMP4*>(pthread_getspecific(reporting_key()));
}

ReportingScope::ReportingScope(const SaveMP4* recorder) : previous(pthread_getspecific(reporting_key()))
{
    pthread_setspecific(reporting_key(), recorder);
}

ReportingScope::~ReportingScope()
{
    pthread_setspecific(reporting_key(), previous);
}
