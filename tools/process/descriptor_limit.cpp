#include "process/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

std::string raise_descriptor_limit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return {};
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::string("cannot raise the descriptor limit: ") + std::strerror(errno);
    }
    return "raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_cur);
}

std::string descriptor_shortfall(size_t cameras)
{
    struct rlimit limit {};
    const size_t need = cameras * kDescriptorsPerCamera + kDescriptorsToSpare;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) {
        return {};
    }
    return "the descriptor limit " + std::to_string(limit.rlim_cur) + " is below the " + std::to_string(need) +
           " that " + std::to_string(cameras) + " cameras need (2 each, and " + std::to_string(kDescriptorsToSpare) +
           " to spare): raise the hard limit (ulimit -Hn, or LimitNOFILE= in the unit)";
}

size_t http_connection_bound(size_t cameras, size_t descriptorLimit)
{
    const size_t need = cameras * kDescriptorsPerCamera + kDescriptorsToSpare;
    return descriptorLimit > need ? descriptorLimit - need : 0;
}

size_t http_connection_bound(size_t cameras)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    return http_connection_bound(cameras, limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur));
}
