// Losses a recording reports to its host, beside the lines it prints: packets dropped (by the
// queue, or left unwritten by a stop) and packets the muxer refused. Off until the host asks
// for them (report_save_mp4_losses): a host written before these reports may take any status
// word other than "file" for the end.
#ifndef VDZ_RECORDER_LOSS_REPORTS_H
#define VDZ_RECORDER_LOSS_REPORTS_H

#include <cstdint>
#include <string>

#include "recorder/reading_monitor.h"
#include "recorder/recorder_types.h"

void set_loss_reports(bool on);

// One recording's reports of its losses. Each detail begins with the packet count.
class LossReports {
public:
    LossReports(const std::string& id, ReportFn reportFn) : id(id), reportFn(reportFn) {}

    // status: kDroppedStatus or kRefusedStatus. The detail is
    // "<packets> packets" + what; nothing is reported for no packet.
    void report(const char* status, int64_t packets, const std::string& what) const;
    // While the camera is read on a shared thread, reports go to the monitor, which has the
    // recording's own thread make them; null: made where they arise again.
    void deferTo(ReadingMonitor* monitor) { deferred = monitor; }
    // Makes one the monitor held.
    void make(const ReadingMonitor::Report& report) const;

private:
    const std::string& id;
    ReportFn reportFn;
    ReadingMonitor* deferred = nullptr;
};

#endif
