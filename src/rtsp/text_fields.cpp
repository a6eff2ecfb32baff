/*
 * Small text helpers for the RTSP and SDP parsers: trimming, splitting, comparing without regard
 * to case, and reading decimal, base64 and hex. Decoders return nullopt for the whole input at the
 * first bad character, never a partial result. Functions that return a string_view point into the
 * text they were given, so that text must outlive the result.
 */
#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

// ASCII only and independent of the locale; bytes above 0x7f pass unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The standard alphabet only: `-` and `_` of the URL variant, blanks and `=` all give -1.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text that is all blanks must stop here, as there is no first character to cut from.
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

// Digits only: a sign, a blank or empty text gives nullopt, while leading zeros are accepted.
// `max` must be at least 9, since `max - digit` is unsigned.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max)
{
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value can neither pass `max` nor overflow. With max
        // 65535 and value 6553, digit 5 gives a bound of 6553 and passes; digit 6 gives 6552 and
        // is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::vector<uint8_t>> base64_decoded(std::string_view text)
{
    // Padding is optional and its length is not checked; empty text decodes to an empty vector,
    // not to nullopt.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = base64_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        // `count` is the number of low bits not yet written out. Older bits above them may remain,
        // and the cast to uint8_t drops them. "TWFu" leaves 6, 4, 2 and 0 bits after its four
        // characters and yields "Man".
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    // Leftovers of 2 or 4 bits are normal after three or two closing characters and are ignored.
    if (count >= 6) {
        return std::nullopt;  // one lone character cannot end base64
    }
    return out;
}

std::string base64_encoded(std::string_view bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into their
        // neighbours' bits.
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    // One or two bytes remain, filled up with zero bits and padded to four characters: "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    if (i < bytes.size()) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        }
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> hex_decoded(std::string_view text)
{
    // Each byte needs two digits, which also makes `text[i + 1]` below stay in range. Either case
    // is accepted, and empty text gives an empty vector.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

std::string hex_encoded(const uint8_t* data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::vector<std::string_view> split_fields(std::string_view text, char separator)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t at = text.find(separator);
        const std::string_view piece = trimmed(text.substr(0, at));
        // Empty pieces are dropped, so doubled or trailing separators do no harm: "a;; b;" gives
        // "a" and "b". A piece's index therefore counts only the fields that are not empty.
        if (!piece.empty()) {
            out.push_back(piece);
        }
        if (at == std::string_view::npos) {
            break;
        }
        text.remove_prefix(at + 1);
    }
    return out;
}

}  // namespace rtsp
