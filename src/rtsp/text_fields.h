// Small text and byte helpers for what RTSP servers send: header values, SDP fields,
// base64 and hex in fmtp parameters.
#ifndef VDZ_RTSP_TEXT_FIELDS_H
#define VDZ_RTSP_TEXT_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp {

std::string_view trimmed(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
std::string lowered(std::string_view text);

// A decimal number that fits in `max`, with nothing else in the text.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

// Standard base64 (padding optional, no white space); nullopt on a character outside it.
std::optional<std::vector<uint8_t>> base64_decoded(std::string_view text);
std::string base64_encoded(std::string_view bytes);
// Hex digits in pairs; nullopt on an odd count or a character that is no digit.
std::optional<std::vector<uint8_t>> hex_decoded(std::string_view text);
std::string hex_encoded(const uint8_t* data, size_t size);

// Splits "a=1; b=2;c" at `separator`, each piece trimmed, empty pieces left out.
std::vector<std::string_view> split_fields(std::string_view text, char separator);

}  // namespace rtsp

#endif
