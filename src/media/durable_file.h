// Putting a finished file on stable storage under its final name, so that a power cut after
// it was reported loses nothing: the data first, then the rename, then the directory entry.
#ifndef VDZ_MEDIA_DURABLE_FILE_H
#define VDZ_MEDIA_DURABLE_FILE_H

#include <string>

// fsync of the file's data; 0 or -errno.
int sync_file(const std::string& path);
// fsync of the directory that holds path; 0 or -errno.
int sync_directory_of(const std::string& path);
// Syncs temporary, renames it over path and syncs their directory; 0 or -errno.
int replace_durably(const std::string& temporary, const std::string& path);

#endif
