#include "output/output_line.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "output/url_mask.h"

namespace {

// 2024-05-01T12:00:00.123, local time.
std::string clock_text()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03lld", ms);
    return text;
}

// Whether stdout is systemd's journal ($JOURNAL_STREAM names it), which stamps each line
// with its own time and reads a <N> in front as the line's priority.
bool stdout_is_journal()
{
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        unsigned long long device = 0;
        unsigned long long inode = 0;
        struct stat out {};
        return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && ::fstat(1, &out) == 0 &&
               out.st_dev == device && out.st_ino == inode;
    }();
    return journal;
}

}  // namespace

void print_line(const std::string& id, const char* word, const std::string& text)
{
    const bool worrying = std::strcmp(word, "warning") == 0 || std::strcmp(word, "gave-up") == 0 ||
                          std::strcmp(word, "exit") == 0;
    const std::string start = stdout_is_journal() ? (worrying ? "<4>" : "<6>") : clock_text() + " ";
    // Masked here as well, whatever the caller did: no line may show a password.
    const std::string line =
        mask_url_passwords(start + id + " " + word + (text.empty() ? "" : " " + text)) + "\n";
    // The library writes its own messages to stdout too; one call keeps a line whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void print_log_line(const std::string& id, const std::string& text)
{
    const std::string line = mask_url_passwords((stdout_is_journal() ? "" : clock_text() + " ") + id + " " + text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string seconds_text(std::chrono::steady_clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}
