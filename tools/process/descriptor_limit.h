// Open files: each recording holds two descriptors (its camera's socket and its file), so a
// few hundred cameras pass the usual soft limit of 1024. The command raises its soft limit
// to the hard one, as servers do, and says when even that is too low.
#ifndef VDZ_TOOLS_PROCESS_DESCRIPTOR_LIMIT_H
#define VDZ_TOOLS_PROCESS_DESCRIPTOR_LIMIT_H

#include <cstddef>
#include <string>

constexpr size_t kDescriptorsPerCamera = 2;
constexpr size_t kDescriptorsToSpare = 64;  // hooks, logs, FFmpeg's own, the status server's threads

// Raises the soft limit to the hard limit; returns what changed ("raised from 256 to
// 20000"), empty when nothing did.
std::string raise_descriptor_limit();

// A warning when the limit is below what this many cameras need; empty when it is enough.
std::string descriptor_shortfall(size_t cameras);

// Connections the status server may hold at once with this many cameras: what the current
// limit leaves after the cameras' share and the spare, none when it leaves nothing. Cameras
// always come first: idle clients never take the descriptors a camera needs.
size_t http_connection_bound(size_t cameras);
size_t http_connection_bound(size_t cameras, size_t descriptorLimit);

#endif
