// Finds the file a running camera writes by its name: the library names a file by the second
// it begins it, so a look at the few names of the last seconds finds a new one, at the cost
// of a handful of stat calls, whatever the folder holds.
#ifndef VDZ_TOOLS_HISTORY_FILE_IN_PROGRESS_H
#define VDZ_TOOLS_HISTORY_FILE_IN_PROGRESS_H

#include <cstdint>
#include <string>

#include "history/history_index.h"

// The newest file of prefix begun from `from` to `to` (unix seconds) that comes after
// (afterBegun, afterCounter); not found() when there is none.
FileInProgress find_file_in_progress(const std::string& prefix, int64_t from, int64_t to, int64_t afterBegun,
                                     unsigned afterCounter);

// Its size now; false when it is gone.
bool file_in_progress_size(const std::string& prefix, FileInProgress& file);

#endif
