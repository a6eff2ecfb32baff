// /metrics: the cameras' counters in the Prometheus text format (version 0.0.4), written by
// prometheus-cpp.
#ifndef VDZ_TOOLS_STATUS_METRICS_TEXT_H
#define VDZ_TOOLS_STATUS_METRICS_TEXT_H

#include <string>
#include <vector>

#include "status/status_facts.h"

std::string metrics_text(const StatusFacts& facts);

#endif
