// Open files: each recording holds two descriptors (its camera's socket and its file), so a
// few hundred cameras pass the usual soft limit of 1024. The command raises its soft limit
// to the hard one, as servers do, and says when even that is too low.
#ifndef VDZ_TOOLS_PROCESS_DESCRIPTOR_LIMIT_H
#define VDZ_TOOLS_PROCESS_DESCRIPTOR_LIMIT_H

#include <cstddef>
#include <string>

constexpr size_t kDescriptorsPerCamera = 2;
constexpr size_t kDescriptorsToSpare = 64;  // status page, hooks, logs, FFmpeg's own

// Raises the soft limit to the hard limit; returns what changed ("raised from 256 to
// 20000"), empty when nothing did.
std::string raise_descriptor_limit();

// A warning when the limit is below what this many cameras need; empty when it is enough.
std::string descriptor_shortfall(size_t cameras);

#endif
