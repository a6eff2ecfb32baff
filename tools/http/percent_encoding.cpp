/*
 * Turns %XX escapes into bytes and back. Both decoders share escape_at to recognise an escape; on
 * a broken one the lenient decoder copies the percent sign, the strict one fails.
 */
#include "http/percent_encoding.h"

#include <cctype>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool escape_at(const std::string& text, size_t i)
{
    return text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
}

}  // namespace

std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (escape_at(text, i)) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits, so the text is decoded once only: "%252F" becomes "%2F", not
            // "/".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool percent_decode_strictly(const std::string& text, bool plusIsSpace, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (!escape_at(text, i)) {
                return false;
            }
            c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        // Tested after decoding, so that a raw NUL and %00 are both refused; out then holds the
        // part decoded so far.
        if (c == '\0') {
            return false;
        }
        out += c;
    }
    return true;
}

std::string percent_encoded_segment(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since isalnum must not get a negative value and the shift needs 0 to 255: byte
    // 0xC3 gives %C3.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
