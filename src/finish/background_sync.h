// Writing closed files' data out to the disk off the recording threads: one thread for the
// whole process takes the files in the order they were closed, so a close (and with it a
// stop) never waits for the disk.
#ifndef VDZ_FINISH_BACKGROUND_SYNC_H
#define VDZ_FINISH_BACKGROUND_SYNC_H

#include <string>

// Queues path for its data to be written out (sync_file_range, waited for). Nothing waits for
// it: a process that exits before it ran leaves the data to the kernel's own writeback.
void sync_in_background(const std::string& path);

#endif
