#include "media/shared_reading.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "media/camera_reader_choice.h"
#include "media/rtsp_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

// Up to kMaxThreads, a new thread once every thread reads kCamerasPerThread cameras.
constexpr size_t kMaxThreads = 4;
constexpr size_t kCamerasPerThread = 32;
// How often a thread looks for cameras whose keep-alive or stall time is due: the stall rule
// is seconds, so a tenth of one is precise enough.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// Reads of one camera per wake-up while its connection holds more than the socket shows.
constexpr int kMaxBufferedReads = 16;
constexpr int kEventsPerWait = 256;

struct Reader {
    RtspCamera* camera;
    PacketSink* sink;
};

}  // namespace

class ReadingThread {
public:
    ReadingThread() : epollFd(epoll_create1(EPOLL_CLOEXEC))
    {
        if (epollFd < 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
        try {
            // Never joined: it serves the process until it exits.
            std::thread([this] { run(); }).detach();
        } catch (...) {
            close(epollFd);
            throw;
        }
    }

    size_t load() const { return count.load(std::memory_order_relaxed); }

    uint64_t add(const Reader& reader)
    {
        std::lock_guard<std::mutex> lock(busy);
        const uint64_t id = ++lastId;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, reader.camera->socket(), &event) < 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
        readers.emplace(id, reader);
        count.fetch_add(1, std::memory_order_relaxed);
        return id;
    }

    // Waits for the thread to be out of the camera's work; nothing if reading ended already.
    void remove(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(busy);
        const auto found = readers.find(id);
        if (found != readers.end()) {
            forget(found);
        }
    }

private:
    using Readers = std::unordered_map<uint64_t, Reader>;

    void forget(Readers::iterator reader)
    {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, reader->second.camera->socket(), nullptr);
        readers.erase(reader);
        count.fetch_sub(1, std::memory_order_relaxed);
    }

    void end(Readers::iterator reader, const std::string& why)
    {
        PacketSink* sink = reader->second.sink;
        forget(reader);
        sink->ended(why);
    }

    // A readable socket: what the camera sent, and what TLS holds beyond it.
    void read(Readers::iterator reader)
    {
        RtspCamera& camera = *reader->second.camera;
        PacketSink& sink = *reader->second.sink;
        // The sink outlives the work: its recording waits for `busy` to take it off.
        const SinkWork work(sink);
        try {
            bool going = camera.read_ready(sink);
            for (int i = 0; going && i < kMaxBufferedReads && camera.has_buffered_input(); ++i) {
                going = camera.read_ready(sink);
            }
            if (!going) {
                end(reader, camera.error());
            }
        } catch (const std::exception& e) {
            end(reader, e.what());
        }
    }

    void sweep(Clock::time_point now)
    {
        for (auto reader = readers.begin(); reader != readers.end();) {
            const auto next = std::next(reader);
            RtspCamera& camera = *reader->second.camera;
            if (camera.deadline() <= now) {
                const SinkWork work(*reader->second.sink);
                if (!camera.keep_up()) {
                    end(reader, camera.error());
                }
            }
            reader = next;
        }
    }

    void run()
    {
        epoll_event events[kEventsPerWait];
        Clock::time_point nextSweep = Clock::now() + kSweepInterval;
        for (;;) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - Clock::now()).count();
            const int ready = epoll_wait(epollFd, events, kEventsPerWait, static_cast<int>(std::max<int64_t>(wait, 0)));
            if (ready < 0 && errno != EINTR) {
                continue;  // EBADF and EINVAL cannot happen; a transient failure is retried
            }
            std::lock_guard<std::mutex> lock(busy);
            for (int i = 0; i < ready; ++i) {
                // A camera taken off since the wait began is passed over.
                const auto reader = readers.find(events[i].data.u64);
                if (reader != readers.end()) {
                    read(reader);
                }
            }
            const Clock::time_point now = Clock::now();
            if (now >= nextSweep) {
                sweep(now);
                nextSweep = now + kSweepInterval;
            }
        }
    }

    const int epollFd;
    std::mutex busy;  // held while the thread works on cameras, and to change the set
    Readers readers;
    uint64_t lastId = 0;
    std::atomic<size_t> count{0};
};

namespace {

// The process's reading threads, never destroyed: they may be at work when the process exits.
class ReadingThreads {
public:
    static ReadingThreads& get()
    {
        static ReadingThreads* threads = new ReadingThreads();
        return *threads;
    }

    ReadingThread& pick()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ReadingThread* least = nullptr;
        for (ReadingThread* thread : threads) {
            if (!least || thread->load() < least->load()) {
                least = thread;
            }
        }
        if (!least || (least->load() >= kCamerasPerThread && threads.size() < kMaxThreads)) {
            threads.reserve(threads.size() + 1);
            least = new ReadingThread();
            threads.push_back(least);
        }
        return *least;
    }

private:
    std::mutex mutex;
    std::vector<ReadingThread*> threads;
};

}  // namespace

bool reads_on_shared_threads(const InputWrapper& input)
{
    return RtspCamera::of(input) && chosen_camera_threads() == CameraThreads::Shared;
}

SharedReading::SharedReading(InputWrapper& input, PacketSink& sink)
{
    RtspCamera* camera = RtspCamera::of(input);
    if (!camera) {
        throw std::invalid_argument("not a camera of the reader of our own");
    }
    if (!camera->hand_over_probed(sink)) {
        sink.ended(camera->error());  // it ended while it was probed
        return;
    }
    thread = &ReadingThreads::get().pick();
    id = thread->add({camera, &sink});
}

SharedReading::~SharedReading()
{
    if (thread) {
        thread->remove(id);
    }
}
