#include "finish/background_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// The data to the disk now, waited for, but no fsync: an fsync forces a journal commit, and a
// stream of them (one per closed file, hundreds of recordings) stalls every writer of the
// filesystem behind it. The file's size and name follow with the filesystem's own commit.
void write_out(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;  // removed meanwhile by retention or the host: nothing left to keep
    }
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::close(fd);
}

class BackgroundSync {
public:
    void add(const std::string& path)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            paths.push_back(path);
            if (!started) {
                // Detached and never destroyed: it may still run while the process exits.
                started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !paths.empty(); });
            const std::string path = std::move(paths.front());
            paths.pop_front();
            lock.unlock();
            write_out(path);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> paths;
    bool started = false;
};

}  // namespace

void sync_in_background(const std::string& path)
{
    static BackgroundSync* const sync = new BackgroundSync;
    try {
        sync->add(path);
    } catch (...) {
        // No thread or no memory: the kernel's writeback still takes the data.
    }
}
