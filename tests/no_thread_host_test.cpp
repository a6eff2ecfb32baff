// A host process that cannot start one more thread: new_save_mp4 must still end the
// recording with its single "end" and leave nothing registered. In a binary of its own,
// since it takes the process's address space away.
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"

namespace {

using namespace std::chrono_literals;

// Sanitizers' shadow memory needs an unlimited address space: kSanitized builds skip.

// Caps the address space a little above what is mapped now: no room for a thread's stack.
class AddressSpaceCap {
public:
    AddressSpaceCap()
    {
        getrlimit(RLIMIT_AS, &previous);
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        rlimit cap = previous;
        cap.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (2u << 20);
        applied = setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &previous); }
    bool applied = false;

private:
    rlimit previous{};
};

TEST(NoThreadHost, GetsOneEndOnItsOwnThreadAndCanStartTheIdAgainLater)
{
    if (kSanitized) {
        GTEST_SKIP() << "not with sanitizers";
    }
    const Library& lib = library();
    ASSERT_EQ(lib.init_save_mp4(log_report), 0);
    // Threads the process needs anyway are started before the cap.
    std::this_thread::sleep_for(10ms);
    {
        const AddressSpaceCap cap;
        ASSERT_TRUE(cap.applied);
        lib.new_save_mp4("no-thread", "rtsp://127.0.0.1:1/none", "/tmp/none", 1);
        lib.stop_save_mp4("no-thread");
    }
    const std::vector<Report> got = reports().of("no-thread");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "end");
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());

    // Nothing was left registered: the id starts afresh, and ends once more on its own.
    lib.new_save_mp4("no-thread", "rtsp://127.0.0.1:1/none", "/tmp/none", 1);
    ASSERT_TRUE(reports().waitFor("no-thread", "end", 2, 20s));
    EXPECT_NE(reports().of("no-thread")[1].thread, std::this_thread::get_id());
}

}  // namespace
