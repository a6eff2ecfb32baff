// Reads one clip the way the status server serves it: plan, then 64-KiB reads from the first
// byte to the last, written nowhere. Prints one JSON line: the time to plan, to the first
// bytes, to the end, the clip's size, the resident memory before the clip and the peak.
//
//   clip_read PREFIX START END
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vodevidedazod.h"

namespace {

// A field of /proc/self/status in KiB: VmRSS now, VmHWM the peak.
long status_kib(const char* field)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(field);
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = std::atol(line + n + 1);
        }
    }
    if (status) {
        std::fclose(status);
    }
    return kib;
}

double since(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PREFIX START END\n", argv[0]);
        return 2;
    }
    std::vector<char> buffer(64 * 1024);
    const long rssBefore = status_kib("VmRSS");
    const auto begun = std::chrono::steady_clock::now();
    SaveMP4Clip* clip = nullptr;
    const int planned = open_save_mp4_clip(argv[1], nullptr, 0, std::atof(argv[2]), std::atof(argv[3]), &clip);
    const double plan = since(begun);
    if (planned != 0) {
        std::fprintf(stderr, "no clip: %d\n", planned);
        close_save_mp4_clip(clip);
        return 1;
    }
    const int64_t size = save_mp4_clip_size(clip);
    double first = 0;
    for (int64_t at = 0; at < size;) {
        const int64_t n = read_save_mp4_clip(clip, at, buffer.data(), buffer.size());
        if (n <= 0) {
            std::fprintf(stderr, "read failed at %lld: %lld\n", static_cast<long long>(at), static_cast<long long>(n));
            return 1;
        }
        if (at == 0) {
            first = since(begun);
        }
        at += n;
    }
    const double total = since(begun);
    std::printf("{\"plan_s\": %.4f, \"first_bytes_s\": %.4f, \"total_s\": %.3f, \"bytes\": %lld, "
                "\"files\": %zu, \"rss_before_kib\": %ld, \"rss_peak_kib\": %ld}\n",
                plan, first, total, static_cast<long long>(size),
                [clip] {
                    size_t n = 0;
                    while (save_mp4_clip_file(clip, n)) {
                        ++n;
                    }
                    return n;
                }(),
                rssBefore, status_kib("VmHWM"));
    close_save_mp4_clip(clip);
    return 0;
}
