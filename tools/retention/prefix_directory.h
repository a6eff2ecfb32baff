// The directory a camera's files go into, made when missing.
#ifndef VDZ_TOOLS_RETENTION_PREFIX_DIRECTORY_H
#define VDZ_TOOLS_RETENTION_PREFIX_DIRECTORY_H

#include <string>

// The folder of a prefix: "." for a bare name.
std::string prefix_folder(const std::string& prefix);

// Creates the directory of prefix and its parents; returns "cannot create DIR: why", empty
// on success or when the prefix has no directory part.
std::string make_prefix_directory(const std::string& prefix);

#endif
