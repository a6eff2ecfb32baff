#include "media/background_sync.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "media/durable_file.h"

namespace {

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
            // A file that retention or the host removed meanwhile has nothing left to keep.
            if (sync_file(path) == 0) {
                sync_directory_of(path);
            }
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
