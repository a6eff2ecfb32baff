// The media fixtures made at build time (fixtures/make_fixtures.sh), and what tests need to
// know about the build they run in.
#ifndef VDZ_TESTS_FIXTURES_H
#define VDZ_TESTS_FIXTURES_H

#include <string>

inline std::string fixture(const std::string& name)
{
    return std::string(VDZ_FIXTURE_DIR) + "/" + name;
}

// Sanitizer builds run slower and cannot be loaded by every host (Python, the installed package).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#endif
