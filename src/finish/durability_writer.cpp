/*
 * Batches the syncs of many open files into rounds, normally run by one background thread.
 * Adopting a file enters it in the writer's list; later writes and renames merely mark its entry.
 * A round takes the marked entries, syncs their data, then the directories of those whose name
 * changed, and records failures in the entries. Rounds start when the interval has passed or on
 * request; settle() requests one and blocks until a round begun after its call has completed. One
 * mutex guards the list, marks and counters, and is released while the disk works.
 */
#include "finish/durability_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

// Shared by the DurableFile and a round working on it, so the descriptor closes when the last of
// them lets go, not in the middle of a sync.
struct DurableFile::Entry {
    int fd = -1;
    std::string directory;
    // Guarded by the writer's mutex.
    bool dirty = false;  // bytes written since its last round
    bool named = false;  // its directory entry changed since its last round
    int error = 0;       // the first failed sync, -errno

    ~Entry()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

namespace {

using Entry = DurableFile::Entry;
using Clock = std::chrono::steady_clock;

// rec/a.mp4 gives "rec", a.mp4 gives "." and /a.mp4 gives "/", since an empty string would not
// open as a directory.
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int sync_directory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const int synced = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return synced;
}

// The syncs of a large round go on a few threads: each sync of a file whose size the first
// commit carried still waits for its own cache flush, and flushes asked for together are
// one for the disk.
constexpr size_t kSyncThreads = 4;
constexpr size_t kFilesPerSyncThread = 32;

int sync_data(int fd)
{
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            return -errno;
        }
    }
    return 0;
}

// What one round makes durable, and what it found.
struct Round {
    std::vector<std::shared_ptr<Entry>> files;
    std::vector<bool> named;
    std::vector<int> errors;

    void run()
    {
        errors.assign(files.size(), 0);
        // Every write-out under way first, so the syncs below mostly wait for one journal
        // commit that carries them all.
        for (const auto& file : files) {
            ::sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        syncFiles();
        // Keyed by directory, so ten new files in one folder cost a single directory sync. A
        // file's own error takes precedence over its directory's.
        std::map<std::string, int> directories;
        for (size_t i = 0; i < files.size(); ++i) {
            if (named[i]) {
                directories.emplace(files[i]->directory, 0);
            }
        }
        for (auto& directory : directories) {
            directory.second = sync_directory(directory.first);
        }
        for (size_t i = 0; i < files.size(); ++i) {
            if (named[i] && errors[i] == 0) {
                errors[i] = directories[files[i]->directory];
            }
        }
    }

    void syncFiles()
    {
        // Each thread draws its next index from this counter, so no two write the same element of
        // errors and no lock is needed.
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < files.size();) {
                errors[i] = sync_data(files[i]->fd);
            }
        };
        std::vector<std::thread> helpers;
        // Rounded up and capped: 32 files take one thread, 33 two, 200 four. The calling thread is
        // one of them, so helpers count from 1.
        const size_t wanted = std::min(kSyncThreads, (files.size() + kFilesPerSyncThread - 1) / kFilesPerSyncThread);
        for (size_t t = 1; t < wanted; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (...) {
                break;  // fewer threads: the rest on this one
            }
        }
        work();
        for (std::thread& helper : helpers) {
            helper.join();
        }
    }
};

class DurabilityWriter {
public:
    void add(const std::shared_ptr<Entry>& entry, bool created)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
        // A new file's name is durable only once its directory is synced, so a round is requested
        // at once.
        if (created) {
            entry->named = true;
            requested = true;
        }
        start();
        wake.notify_one();
    }

    void changed(Entry& entry, bool name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entry.dirty = true;
        entry.named = entry.named || name;
    }

    int settle(const std::shared_ptr<Entry>& entry)
    {
        std::unique_lock<std::mutex> lock(mutex);
        entry->dirty = true;
        start();
        if (!running) {
            // No thread to run rounds: this one runs its own.
            Round round{{entry}, {entry->named}, {}};
            entry->dirty = entry->named = false;
            lock.unlock();
            round.run();
            lock.lock();
            note(round);
            return entry->error;
        }
        // A round already running took its files before this call's mark and may miss its writes,
        // so the one after it is awaited: with round 5 running, started is 5 and the target 6.
        const uint64_t target = started + 1;
        requested = true;
        wake.notify_one();
        done.wait(lock, [&] { return completed >= target; });
        return entry->error;
    }

private:
    void start()
    {
        if (running || triedToStart) {
            return;
        }
        // Tried once: after a failure running stays false, and each settle() runs a round of its
        // own.
        triedToStart = true;
        try {
            // Detached and never destroyed: it may still run while the process exits.
            std::thread([this] { run(); }).detach();
            running = true;
        } catch (...) {
        }
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "vdz-durable");
        std::unique_lock<std::mutex> lock(mutex);
        Clock::time_point tick = Clock::now() + kRoundInterval;
        for (;;) {
            // With no files there is nothing to tick for, so the thread sleeps until one is added;
            // the old deadline is stale by then and starts afresh.
            if (entries.empty() && !requested) {
                wake.wait(lock, [&] { return requested || !entries.empty(); });
                tick = Clock::now() + kRoundInterval;
            }
            wake.wait_until(lock, tick, [&] { return requested; });
            const Clock::time_point now = Clock::now();
            if (!requested && now < tick) {
                continue;
            }
            if (now >= tick) {
                tick = now + kRoundInterval;
            }
            // Reset under the same lock as take(), so a request made while this round runs brings
            // on another.
            requested = false;
            Round round = take();
            const uint64_t number = ++started;
            lock.unlock();
            round.run();
            lock.lock();
            note(round);
            completed = number;
            done.notify_all();
        }
    }

    // The files written or renamed since their last round; forgets the ones gone.
    Round take()
    {
        Round round;
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            // The locked pointer keeps the entry alive for the round. Survivors move down over
            // expired slots: A, gone, C becomes A, C with kept at 2.
            std::shared_ptr<Entry> entry = entries[i].lock();
            if (!entry) {
                continue;
            }
            entries[kept++] = entries[i];
            if (entry->dirty || entry->named) {
                round.named.push_back(entry->named);
                // Cleared before the syncs begin, so a write made during the round marks the entry
                // again for the next one.
                entry->dirty = entry->named = false;
                round.files.push_back(std::move(entry));
            }
        }
        entries.resize(kept);
        return round;
    }

    void note(const Round& round)
    {
        for (size_t i = 0; i < round.files.size(); ++i) {
            Entry& entry = *round.files[i];
            // The first failure sticks and settle() keeps returning it: on Linux a repeated sync
            // can succeed although the data of the failed one never reached the disk.
            if (round.errors[i] != 0 && entry.error == 0) {
                entry.error = round.errors[i];
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::weak_ptr<Entry>> entries;
    bool requested = false;
    bool running = false;
    bool triedToStart = false;
    uint64_t started = 0;
    uint64_t completed = 0;
};

DurabilityWriter& writer()
{
    static DurabilityWriter* const instance = new DurabilityWriter;
    return *instance;
}

}  // namespace

std::shared_ptr<DurableFile> DurableFile::adopt(int fd, const std::string& path, bool created)
{
    std::shared_ptr<Entry> entry;
    std::shared_ptr<DurableFile> file;
    try {
        entry = std::make_shared<Entry>();
        entry->fd = fd;
        // The entry owns the descriptor now; without this the handler would close it a second time
        // when a later allocation fails.
        fd = -1;
        entry->directory = directory_of(path);
        file.reset(new DurableFile(entry, path));
        writer().add(entry, created);
    } catch (const std::bad_alloc&) {
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    return file;
}

DurableFile::DurableFile(std::shared_ptr<Entry> entry, std::string path)
    : entry(std::move(entry)), filePath(std::move(path))
{
}

DurableFile::~DurableFile() = default;

int DurableFile::fd() const
{
    return entry->fd;
}

bool DurableFile::stillNamed() const
{
    // Device and inode together identify the file, so a path that was deleted, or replaced by a
    // rename, gives false.
    struct stat named, held;
    return ::stat(filePath.c_str(), &named) == 0 && ::fstat(entry->fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

void DurableFile::changed()
{
    writer().changed(*entry, false);
}

void DurableFile::renamed()
{
    writer().changed(*entry, true);
}

int DurableFile::settle()
{
    return writer().settle(entry);
}

int settle_path(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const std::shared_ptr<DurableFile> file = DurableFile::adopt(fd, path, false);
    if (!file) {
        return -ENOMEM;
    }
    // Marks the directory too, which adopt() leaves out when created is false, so the round covers
    // both data and name.
    file->renamed();
    return file->settle();
}
