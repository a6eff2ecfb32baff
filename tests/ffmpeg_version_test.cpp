// The FFmpeg the library runs with is the one it was built against.
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "vodevidedazod.h"

namespace {

// Every libavformat the process has mapped, by file name.
std::set<std::string> mapped_libavformat()
{
    std::set<std::string> names;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto at = line.find("libavformat.so");
        if (at != std::string::npos) {
            names.insert(line.substr(line.find('/')));
        }
    }
    return names;
}

TEST(FfmpegVersion, TheLibraryRunsWithTheLibavformatItWasBuiltAgainst)
{
    InputWrapper input;
    init_input(&input, "");  // a call into the library, so it is surely loaded
    close_input(&input);

    EXPECT_EQ(static_cast<int>(avformat_version() >> 16), LIBAVFORMAT_VERSION_MAJOR);
    const std::set<std::string> mapped = mapped_libavformat();
    ASSERT_EQ(mapped.size(), 1u) << "more than one libavformat loaded";
    EXPECT_NE(mapped.begin()->find("libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)),
              std::string::npos)
        << *mapped.begin();
#ifdef VDZ_EXPECT_AVFORMAT_MAJOR
    EXPECT_EQ(LIBAVFORMAT_VERSION_MAJOR, VDZ_EXPECT_AVFORMAT_MAJOR);
#endif
}

}  // namespace
