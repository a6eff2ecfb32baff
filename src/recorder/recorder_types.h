// Words a recorder shares with the registry that builds it: its option sets, the function
// its reports go to, and the reports' fixed texts.
#ifndef VDZ_RECORDER_RECORDER_TYPES_H
#define VDZ_RECORDER_RECORDER_TYPES_H

#include <map>
#include <string>

#include "recorder/threadsafe_queue_with_lock_wait.h"
#include "vodevidedazod.h"

using OptionSet = std::map<std::string, std::string>;
using ReportFn = void (*)(std::string id, std::string status, std::string detail);
using PacketQueue = threadsafe_queue_with_lock_wait<AVPacketWrapper>;

// Status words of the reports, and the one detail an "end" carries.
constexpr char kFileStatus[] = "file";
constexpr char kEndStatus[] = "end";
constexpr char kEndDetail[] = "err, exception end ...";
// Losses, reported only when the host asked for them (loss_reports.h).
constexpr char kDroppedStatus[] = "dropped";
constexpr char kRefusedStatus[] = "refused";

#endif
