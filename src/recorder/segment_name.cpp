#include "recorder/segment_name.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "media/media_message.h"

SegmentName reserve_segment_name(const std::string& prefix, std::time_t now)
{
    const std::string base = prefix + "_" + std::to_string(static_cast<long long>(now));
    SegmentName name;
    for (unsigned n = 0;; ++n) {
        name.path = n == 0 ? base + ".mp4" : base + "_" + std::to_string(n) + ".mp4";
        // O_EXCL makes the claim atomic, also against another recorder with the same prefix.
        const int fd = ::open(name.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            name.reserved = true;
            name.fd = fd;
            return name;
        }
        if (errno != EEXIST) {
            // Missing directory, no permission, name too long, no descriptor: no name is
            // claimed, so none is given, and nothing is written.
            media_message_if_out_of_descriptors(-errno);
            media_message("Could not create output file '%s'\n", name.path.c_str());
            name.path.clear();
            return name;
        }
    }
}
