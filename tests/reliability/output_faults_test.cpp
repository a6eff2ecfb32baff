// Output folders that fail: missing from the start, removed or made read-only while a file is
// written, a disk that fills up or is full from the start. Each must end the recording once,
// within a bound, without a run of new files, and leave only reported files that play.
// Mounts happen in a private mount namespace (see private_mounts.h); where there is none,
// those cases skip.
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library.h"
#include "private_mounts.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// NearlyFullTmpfs leaves room for a file's header but not its first packets.
enum class Disk { Folder, Missing, SmallTmpfs, FullTmpfs, NearlyFullTmpfs };
enum class Fault { AtStart, RemoveFolder, MakeReadOnly, FillsUp };

// What the host must find afterwards, besides one "end" within the bound and nothing left on
// disk that was not reported.
struct Expected {
    bool folderRemains;       // the output folder is there at the end
    int filesLost;            // files begun and not reported, at most (exactly, when exact)
    bool exact;
    int reportedAfterFault;   // "file" reports after the fault; -1: any number
    int minFrames;            // video frames in the reported files, at least
};

struct OutputFault {
    const char* name;
    Disk disk;
    Fault fault;
    int bitrateKbps;
    int32_t segmentSeconds;
    std::chrono::seconds bound;  // from the fault to "end"; generous over what was measured
    Expected expected;
};

void PrintTo(const OutputFault& c, std::ostream* os) { *os << c.name; }

constexpr long kTmpfsBytes = 640 * 1024;

// Every file begun and not reported failed; at most a couple of those before giving up.
const OutputFault kFaults[] = {
    {"FolderMissingAtStart", Disk::Missing, Fault::AtStart, 500, 2, 10s, {false, 2, false, -1, 0}},
    // The open file is already unlinked: it can only be lost, and must not be reported; what
    // was reported before went with the folder.
    {"FolderRemovedWhileRecording", Disk::Folder, Fault::RemoveFolder, 500, 2, 10s, {false, 1, true, 0, 0}},
    // The file open at the fault is finished through its open descriptor and reported.
    {"ReadOnlyWhileRecording", Disk::Folder, Fault::MakeReadOnly, 500, 2, 10s, {true, 2, false, 1, 26}},
    {"DiskFillsUpWhileRecording", Disk::SmallTmpfs, Fault::FillsUp, 1000, 1, 10s, {true, 2, false, -1, 0}},
    {"DiskFullAtStart", Disk::FullTmpfs, Fault::AtStart, 1000, 1, 10s, {true, 2, false, -1, 0}},
    {"DiskNearlyFullAtStart", Disk::NearlyFullTmpfs, Fault::AtStart, 1000, 1, 10s, {true, 2, false, -1, 0}},
};

bool needs_mounts(const OutputFault& c)
{
    return c.disk == Disk::SmallTmpfs || c.disk == Disk::FullTmpfs || c.disk == Disk::NearlyFullTmpfs ||
           c.fault == Fault::MakeReadOnly;
}

// Counts the files created in a folder, to tell a bounded number of attempts from a loop. The
// temporary copy a closed file is finished through is not a file of its own.
class CreationCounter {
public:
    explicit CreationCounter(const std::string& dir)
        : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watch(fd >= 0 ? ::inotify_add_watch(fd, dir.c_str(), IN_CREATE) : -1)
    {
    }
    ~CreationCounter()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool ok() const { return watch >= 0; }
    // Creations since the last call (the folder's own removal ends the count).
    int created()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return count;
            }
            for (ssize_t at = 0; at < n;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                const bool temporary = name.size() > std::strlen(VDZ_FINISHING_SUFFIX) &&
                                       name.compare(name.size() - std::strlen(VDZ_FINISHING_SUFFIX),
                                                    std::string::npos, VDZ_FINISHING_SUFFIX) == 0;
                count += (event->mask & IN_CREATE) != 0 && !temporary;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd;
    int watch;
    int count = 0;
};

bool disk_full(const std::string& dir, unsigned long roomBytes = 0)
{
    struct statvfs info {};
    return ::statvfs(dir.c_str(), &info) == 0 && info.f_bavail * info.f_frsize <= roomBytes;
}

// Less than one of the 256-KB blocks FFmpeg writes files in: the next block fails.
// The disk is full only for a moment, since the failed file is removed.
constexpr unsigned long kNearlyFull = 256 * 1024;

// Fills the disk with one file, then gives back the given number of bytes.
void fill(const std::string& path, long leaveFree)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::vector<char> block(4096, 0);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size > static_cast<uintmax_t>(leaveFree) ? size - leaveFree : 0);
}

class OutputFaults : public testing::TestWithParam<OutputFault> {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }
};

TEST_P(OutputFaults, EndOnceWithinTheBoundWithoutARunOfNewFiles)
{
    const OutputFault& c = GetParam();
    if (needs_mounts(c) && !private_mounts_unavailable().empty()) {
        GTEST_SKIP() << "needs a private mount namespace: " << private_mounts_unavailable();
    }
    TestCameraOptions options;
    options.marker = true;
    options.bitrateKbps = c.bitrateKbps;
    TestCamera camera(options);
    TempDir dir;
    const std::string out = dir.file("out");
    if (c.disk != Disk::Missing) {
        std::filesystem::create_directory(out);
    }
    std::string why;
    std::unique_ptr<ScopedMount> tmpfs;
    if (c.disk == Disk::SmallTmpfs || c.disk == Disk::FullTmpfs || c.disk == Disk::NearlyFullTmpfs) {
        tmpfs = ScopedMount::tmpfs(out, kTmpfsBytes, &why);
        ASSERT_TRUE(tmpfs) << why;
    }
    std::vector<std::string> others;  // files there before the recording
    uintmax_t fillerBytes = 0;
    if (c.disk == Disk::FullTmpfs || c.disk == Disk::NearlyFullTmpfs) {
        fill(out + "/filler", c.disk == Disk::FullTmpfs ? 0 : 16 * 1024);
        ASSERT_EQ(disk_full(out), c.disk == Disk::FullTmpfs);
        others.push_back(out + "/filler");
        fillerBytes = std::filesystem::file_size(out + "/filler");
    }
    CreationCounter counter(out);
    ASSERT_TRUE(counter.ok() || c.disk == Disk::Missing);

    const std::string id = std::string("output-") + c.name;
    auto faultAt = Clock::now();
    library().new_save_mp4(id.c_str(), camera.url().c_str(), (out + "/rec").c_str(), c.segmentSeconds);
    std::unique_ptr<ScopedMount> readOnly;
    size_t reportsBeforeFault = 0;
    if (c.fault == Fault::RemoveFolder || c.fault == Fault::MakeReadOnly) {
        // In the middle of a file, well clear of the cut: between the moment a file's name is
        // taken and the moment it is opened, a disk turning read-only would leave the empty
        // file behind, and nothing could remove it.
        ASSERT_TRUE(reports().waitFor(id, "file", 1, 20s));
        std::this_thread::sleep_for(500ms);
        faultAt = Clock::now();
        reportsBeforeFault = reports().of(id).size();
        if (c.fault == Fault::RemoveFolder) {
            std::filesystem::remove_all(out);
        } else {
            readOnly = ScopedMount::readOnly(out, &why);
            ASSERT_TRUE(readOnly) << why;
        }
    } else if (c.fault == Fault::FillsUp) {
        const auto deadline = Clock::now() + 30s;
        while (!disk_full(out, kNearlyFull) && reports().count(id, "end") == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(disk_full(out, kNearlyFull)) << "the recording ended before the disk filled up";
        faultAt = Clock::now();
    }
    ASSERT_TRUE(reports().waitFor(id, "end", 1, 60s)) << "no end: files keep coming";
    const Report end = reports().of(id).back();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(end.at - faultAt);
    std::cout << "[ bound    ] " << c.name << ": end " << took.count() << " ms after the fault\n";
    RecordProperty("end_ms", static_cast<int>(took.count()));
    EXPECT_LE(took, c.bound);

    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(end_problems(reports(), id), "");
    const std::vector<Report> got = reports().of(id);
    std::vector<std::string> reportedAfter;
    for (size_t i = reportsBeforeFault; i < got.size(); ++i) {
        if (got[i].status == "file") {
            reportedAfter.push_back(got[i].detail);
        }
    }
    const std::vector<std::string> files = reports().files(id);
    const Expected& want = c.expected;
    if (want.reportedAfterFault >= 0) {
        EXPECT_EQ(static_cast<int>(reportedAfter.size()), want.reportedAfterFault);
    }
    const int lost = counter.created() - static_cast<int>(files.size());
    if (want.exact) {
        EXPECT_EQ(lost, want.filesLost) << "files begun and not reported";
    } else {
        EXPECT_LE(lost, want.filesLost) << "files begun and not reported";
    }
    EXPECT_EQ(std::filesystem::exists(out), want.folderRemains);

    // What is still on disk is exactly the reported files (and what was there before), and
    // each of them plays.
    std::vector<std::string> kept;
    for (const std::string& f : files) {
        if (std::filesystem::exists(f)) {
            kept.push_back(f);
        }
    }
    if (want.folderRemains) {
        EXPECT_EQ(kept, files) << "a reported file is gone";
    }
    // A file finished at its cut on a disk that turned read-only, or without room left for its
    // rewritten copy, keeps the form it was written in; it is reported as it is.
    const bool rewritable = c.fault != Fault::MakeReadOnly && c.fault != Fault::FillsUp;
    const RecordingCheck check = check_recording(kept, true, rewritable);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    EXPECT_GE(check.frames, want.minFrames);
    std::vector<std::string> expected = kept;
    std::vector<std::string> present;
    if (std::filesystem::exists(out)) {
        expected.insert(expected.end(), others.begin(), others.end());
        for (const auto& entry : std::filesystem::directory_iterator(out)) {
            present.push_back(entry.path().string());
        }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, expected) << "files left that were never reported";
    for (const std::string& other : others) {
        EXPECT_EQ(std::filesystem::file_size(other), fillerBytes) << "a file that was there was touched";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<OutputFault>& info) { return info.param.name; });

}  // namespace

int main(int argc, char** argv)
{
    enter_private_mount_namespace(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
