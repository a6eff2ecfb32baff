// The values of the command line and the config files as text: every parser in one place, and
// the short forms the messages print back ("7d", "20G"), which the parsers read again.
#ifndef VDZ_TOOLS_CONFIG_VALUE_PARSERS_H
#define VDZ_TOOLS_CONFIG_VALUE_PARSERS_H

#include <cstdint>
#include <string>

// Plain digits from 1 to most ("60"): a camera's segment.
bool parse_whole_seconds(const std::string& text, int most, int& seconds);

// "on" or "off" (also "yes"/"no", "true"/"false", as YAML writes them): a camera's audio.
bool parse_on_off(const std::string& text, bool& on);

// Any positive number ("2.5", "1e3"): --duration.
bool parse_positive_number(const std::string& text, double& value);
// A positive number without a fraction, at most most ("30", "30.0"): --stop-timeout, --hook-jobs,
// --hook-timeout.
bool parse_positive_whole(const std::string& text, double most, double& value);

// "7d", "36h", "90m", "45s" or plain seconds; false when it is none of these or not positive.
bool parse_duration(const std::string& text, int64_t& seconds);
// "500G", "20G", "1.5T", "700M", "64K" (binary units) or plain bytes; false when not positive.
bool parse_size(const std::string& text, uint64_t& bytes);
// A SHA-256 fingerprint: 32 bytes in hex pairs, colons or spaces between them allowed; kept
// as given, for the library reads it the same way.
bool parse_sha256_fingerprint(const std::string& text, std::string& fingerprint);

// --min-free: the free space below which the oldest closed files go, whichever camera made them.
struct FreeSpaceFloor {
    double percent = 0;  // of the filesystem's size; or
    uint64_t bytes = 0;  // an absolute amount
    bool set() const { return percent > 0 || bytes > 0; }
    std::string text() const;
};

// "5%", "0.5%", "20G", "700M"; false when it is none of these.
bool parse_free_space_floor(const std::string& text, FreeSpaceFloor& floor);

// --http: "8080" (loopback), "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080"; port 0 takes a
// free one.
bool parse_http_address(const std::string& text, std::string& host, int& port);

// "7d", "36h", "90m", "45s"; "500G", "700M", "123" (bytes): the shortest exact form.
std::string duration_text(int64_t seconds);
std::string size_text(uint64_t bytes);

#endif
