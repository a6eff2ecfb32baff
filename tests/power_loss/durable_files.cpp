// A program that puts files on the disk through the library's durability writer, for the
// write log to see its rounds:
//
//   durable_files FOLDER N
//
// N threads each create a file, write 4096 bytes and settle it, all at once, marking the log
// "settle <name>" before and "settled <name>" after. Then the first file gets 4096 bytes more
// without being settled ("changed <name>"), and after two round intervals the log is marked
// "end". Exits 0, or 1 when a call failed.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "finish/durability_writer.h"

namespace {

void (*mark)(const char*) = nullptr;

void say(const std::string& text)
{
    if (mark) {
        mark(text.c_str());
    }
}

bool append(int fd)
{
    const std::string bytes(4096, 'x');
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: durable_files FOLDER N\n");
        return 2;
    }
    mark = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "vdz_power_mark"));
    const std::string folder = argv[1];
    const int count = std::atoi(argv[2]);
    std::vector<std::shared_ptr<DurableFile>> files(static_cast<size_t>(count));
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "file" + std::to_string(i);
            const std::string path = folder + "/" + name;
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            files[static_cast<size_t>(i)] = fd < 0 ? nullptr : DurableFile::adopt(fd, path, true);
            const std::shared_ptr<DurableFile>& file = files[static_cast<size_t>(i)];
            ++ready;
            while (ready < count) {
                std::this_thread::yield();
            }
            if (!file || !append(file->fd())) {
                failed = true;
                return;
            }
            file->changed();
            say("settle " + name);
            if (file->settle() != 0) {
                failed = true;
            }
            say("settled " + name);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (failed || !append(files.front()->fd())) {
        return 1;
    }
    files.front()->changed();
    say("changed file0");
    std::this_thread::sleep_for(2 * kRoundInterval + std::chrono::milliseconds(200));
    say("end");
    return 0;
}
