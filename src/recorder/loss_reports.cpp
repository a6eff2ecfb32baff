/*
 * When reports are switched on, turns a loss count into one line of text and either calls the
 * host's function at once or posts the text for a later make().
 */
#include "recorder/loss_reports.h"

#include <atomic>

namespace {

std::atomic<bool> reportsOn{false};

}  // namespace

void set_loss_reports(bool on)
{
    reportsOn.store(on, std::memory_order_relaxed);
}

void LossReports::report(const char* status, int64_t packets, const std::string& what) const
{
    if (packets <= 0 || !reportFn || !reportsOn.load(std::memory_order_relaxed)) {
        return;
    }
    std::string detail = std::to_string(packets) + " packets" + what;
    if (deferred) {
        deferred->post({status, std::move(detail)});
        return;
    }
    reportFn(id, status, std::move(detail));
}

void LossReports::make(const ReadingMonitor::Report& report) const
{
    // The switch was tested before posting, so it is not tested again here.
    if (reportFn) {
        reportFn(id, report.status, report.detail);
    }
}
