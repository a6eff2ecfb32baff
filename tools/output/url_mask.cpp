#include "output/url_mask.h"

#include <cctype>
#include <cstring>

extern "C" {
#include <libavutil/base64.h>
}

namespace {

const char kMask[] = "***";

// The user:password part of the URL starting at text[from] (just after "://"), as the
// offsets of the password; false when there is none.
bool find_password(const std::string& text, size_t from, size_t& begin, size_t& end)
{
    size_t authorityEnd = from;
    while (authorityEnd < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[authorityEnd]);
        if (c == '/' || c == '?' || c == '#' || std::isspace(c) || c == '\'' || c == '"') {
            break;
        }
        ++authorityEnd;
    }
    // FFmpeg, too, takes the last @ before the path: an unescaped @ in a password works.
    const size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < from || at >= authorityEnd) {
        return false;
    }
    const size_t colon = text.find(':', from);
    if (colon == std::string::npos || colon >= at) {
        return false;
    }
    begin = colon + 1;
    end = at;
    return true;
}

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

std::string percent_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string base64(const std::string& data)
{
    std::string out(AV_BASE64_SIZE(data.size()), '\0');
    av_base64_encode(&out[0], static_cast<int>(out.size()), reinterpret_cast<const uint8_t*>(data.data()),
                     static_cast<int>(data.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

std::string mask_url_passwords(const std::string& text)
{
    std::string out = text;
    size_t scheme = out.find("://");
    while (scheme != std::string::npos) {
        const size_t from = scheme + 3;
        size_t begin = 0;
        size_t end = 0;
        if (find_password(out, from, begin, end)) {
            out.replace(begin, end - begin, kMask);
        }
        scheme = out.find("://", from);
    }
    return out;
}

std::vector<std::string> credential_forms(const std::string& url)
{
    const size_t scheme = url.find("://");
    size_t begin = 0;
    size_t end = 0;
    if (scheme == std::string::npos || !find_password(url, scheme + 3, begin, end) || begin == end) {
        return {};
    }
    const std::string userinfo = url.substr(scheme + 3, end - scheme - 3);
    std::vector<std::string> forms{base64(userinfo)};
    const std::string decoded = percent_decode(userinfo);
    if (decoded != userinfo) {
        forms.push_back(base64(decoded));
    }
    return forms;
}

std::string mask_secrets(const std::string& text, const std::vector<std::string>& secrets)
{
    std::string out = mask_url_passwords(text);
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + sizeof kMask - 1)) {
            out.replace(at, secret.size(), kMask);
        }
    }
    return out;
}
