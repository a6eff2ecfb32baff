// Putting a finished file on stable storage under its final name: the data first, then the
// rename, then the directory entry, so that a power cut never leaves the name without the
// data; either with syncs of its own, or in rounds of the durability writer.
#ifndef VDZ_FINISH_DURABLE_FILE_H
#define VDZ_FINISH_DURABLE_FILE_H

#include <string>

// fsync of the file's data; 0 or -errno.
int sync_file(const std::string& path);
// fsync of the directory that holds path; 0 or -errno.
int sync_directory_of(const std::string& path);
// Syncs temporary, renames it over path and syncs their directory; 0 or -errno.
int replace_durably(const std::string& temporary, const std::string& path);
// The same in rounds of the durability writer (durability_writer.h), with other files'
// syncs; 0 or -errno.
int replace_in_rounds(const std::string& temporary, const std::string& path);

#endif
