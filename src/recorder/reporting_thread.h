// Which recording the calling thread works for: its reader and writer threads for as long as
// they run, a shared reading thread while it reads the recording's camera. The relay tells an
// "end" report's recorder by it, and save_mp4_current_id() the recording a log line is about.
#ifndef VDZ_RECORDER_REPORTING_THREAD_H
#define VDZ_RECORDER_REPORTING_THREAD_H

class SaveMP4;

// The recorder the calling thread works for, or null.
const SaveMP4* reporting_recorder();

class ReportingScope {
public:
    explicit ReportingScope(const SaveMP4* recorder);
    ~ReportingScope();
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;

private:
    const void* previous;
};

#endif
