// A host behind a disk much slower than its camera (this process runs with the slow-disk shim
// preloaded, see CMakeLists.txt): the queue drops whole GOPs. With loss reports off the drops
// are only printed, as for every host before them; switched on, each episode is also
// reported as "dropped" with the recording's id and the count printed, and so are the packets
// the stop leaves unwritten.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

// This process's standard output, read back while the test runs (and passed on): the
// library prints its losses there.
class StdoutTap {
public:
    StdoutTap()
    {
        std::fflush(stdout);
        original = ::dup(1);
        int fds[2];
        if (original < 0 || ::pipe2(fds, O_CLOEXEC) != 0 || ::dup2(fds[1], 1) < 0) {
            std::abort();
        }
        ::close(fds[1]);
        readEnd = fds[0];
        reader = std::thread([this] { read(); });
    }
    ~StdoutTap()
    {
        std::fflush(stdout);
        ::dup2(original, 1);  // the pipe's last write end: the reader sees its end
        reader.join();
        ::close(readEnd);
        ::close(original);
    }
    size_t count(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count_in(part);
    }
    bool waitFor(const std::string& part, size_t n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grew.wait_for(lock, timeout, [&] { return count_in(part) >= n; });
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    void read()
    {
        char buffer[4096];
        for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) {
            if (::write(original, buffer, static_cast<size_t>(n)) < 0) {
                // what the test shows of it is lost; the tap goes on
            }
            std::lock_guard<std::mutex> lock(mutex);
            seen.append(buffer, static_cast<size_t>(n));
            grew.notify_all();
        }
    }
    size_t count_in(const std::string& part) const
    {
        size_t n = 0;
        for (size_t at = seen.find(part); at != std::string::npos; at = seen.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    int original = -1;
    int readEnd = -1;
    mutable std::mutex mutex;
    mutable std::condition_variable grew;
    std::string seen;
    std::thread reader;
};

std::vector<std::string> details(const std::string& id, const std::string& status)
{
    std::vector<std::string> out;
    for (const Report& report : reports().of(id)) {
        if (report.status == status) {
            out.push_back(report.detail);
        }
    }
    return out;
}

// A report's detail split at the end of its leading count: {"225", " packets, ..."}.
std::pair<std::string, std::string> split_count(const std::string& detail)
{
    const size_t end = std::min(detail.find_first_not_of("0123456789"), detail.size());
    return {detail.substr(0, end), detail.substr(end)};
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(DroppedReports, AreMadeWithTheIdAndTheCountPrintedOnlyOnceSwitchedOn)
{
    ASSERT_NE(std::getenv("VDZ_SLOW_WRITE_BYTES_PER_S"), nullptr) << "run through ctest, with the slow disk";
    TestCameraOptions options;
    options.bitrateKbps = 200;  // about 25 KB/s, a few times what the disk writes
    TestCamera camera(options);
    TempDir dir;
    StdoutTap printed;  // after the camera started: its output is its own
    ASSERT_EQ(library().init_save_mp4(log_report), 0);
    const std::string id = "slow-7";
    const std::string fellBehind = "Writing fell behind";
    library().new_save_mp4(id.c_str(), camera.url().c_str(), dir.file("slow").c_str(), 2);

    // Off: the first episode (some 35 s in) is printed, not reported.
    ASSERT_TRUE(printed.waitFor(fellBehind, 1, 180s)) << printed.text();
    std::this_thread::sleep_for(500ms);  // a report would follow the line at once
    EXPECT_TRUE(details(id, "dropped").empty());

    // On: the next episode is printed and reported, with the count printed.
    library().report_save_mp4_losses(1);
    const size_t printedBefore = printed.count(fellBehind);
    ASSERT_TRUE(reports().waitFor(id, "dropped", 1, 120s)) << printed.text();
    // (The lines reach the tap through a pipe: a moment after the report, maybe.)
    EXPECT_TRUE(printed.waitFor(fellBehind, printedBefore + 1, 10s)) << printed.text();
    const std::string episode = details(id, "dropped").front();
    const auto [packets, rest] = split_count(episode);
    const std::string start = " packets, ";
    const std::string end = " s of video: writing fell behind";
    ASSERT_TRUE(!packets.empty() && rest.rfind(start, 0) == 0 && ends_with(rest, end)) << episode;
    EXPECT_GT(std::stoll(packets), 0);
    const std::string seconds = rest.substr(start.size(), rest.size() - start.size() - end.size());
    const std::string line = "dropped " + packets + " packets, " + seconds + " s of video\n";
    EXPECT_TRUE(printed.waitFor(line, 1, 10s)) << line << "not in\n" << printed.text();

    // The stop, behind a backlog of some 30 s: what it leaves unwritten is reported too.
    library().stop_save_mp4(id.c_str());
    ASSERT_TRUE(reports().waitFor(id, "end", 1, 120s));
    const std::vector<Report> all = reports().of(id);
    ASSERT_GE(all.size(), 2u);
    const Report& lastLoss = all[all.size() - 2];
    EXPECT_EQ(lastLoss.status, "dropped");
    const auto [left, what] = split_count(lastLoss.detail);
    ASSERT_FALSE(left.empty()) << lastLoss.detail;
    EXPECT_EQ(what, " packets not written: the stop came first");
    const std::string unwritten = "Recording stopped with " + left + " packets not written\n";
    EXPECT_TRUE(printed.waitFor(unwritten, 1, 10s)) << unwritten << "not in\n" << printed.text();
    library().report_save_mp4_losses(0);
}

}  // namespace
