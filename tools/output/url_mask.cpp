#include "output/url_mask.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

extern "C" {
#include <libavutil/base64.h>
}

#include "http/percent_encoding.h"

namespace {

const char kMask[] = "***";

// Shorter secrets would mask ordinary words and numbers everywhere in FFmpeg's lines.
constexpr size_t kShortestSecret = 4;

// Query keys whose values are credentials, compared without regard to case.
const char* const kSecretKeys[] = {"user", "username", "password", "pass", "passwd", "pwd", "token", "auth"};

// Where a URL ends in a line: a URL holds no blank, and quotes surround one in messages.
bool ends_url(unsigned char c)
{
    return std::isspace(c) || c == '\'' || c == '"' || c == '<' || c == '>' || c == '`';
}

size_t url_end(const std::string& text, size_t from)
{
    while (from < text.size() && !ends_url(static_cast<unsigned char>(text[from]))) {
        ++from;
    }
    return from;
}

// The password of the URL whose authority starts at text[from] (just after "://"), as its
// offsets; false when there is none. It runs to the last @ of the URL, whatever it holds: a
// password with an unescaped / ? # or @ is still hidden whole (and a URL without one whose
// path holds ':' then '@' loses a little of its path to the mask instead).
bool find_password(const std::string& text, size_t from, size_t& begin, size_t& end)
{
    const size_t stop = url_end(text, from);
    if (stop == from) {
        return false;
    }
    const size_t at = text.rfind('@', stop - 1);
    if (at == std::string::npos || at < from) {
        return false;
    }
    const size_t colon = text.find(':', from);
    if (colon == std::string::npos || colon >= at) {
        return false;
    }
    // The user is the authority's first part: a '/' before the ':' puts it in the path.
    if (text.find_first_of("/?#", from) < colon) {
        return false;
    }
    begin = colon + 1;
    end = at;
    return true;
}

bool is_secret_key(const std::string& text, size_t begin, size_t end)
{
    for (const char* key : kSecretKeys) {
        const size_t length = std::strlen(key);
        if (end - begin == length && strncasecmp(text.c_str() + begin, key, length) == 0) {
            return true;
        }
    }
    return false;
}

// Calls found(begin, end) for the value of every ?key= or &key= whose key names a credential.
template <typename Found>
void for_each_query_secret(const std::string& text, Found found)
{
    for (size_t at = text.find_first_of("?&"); at != std::string::npos; at = text.find_first_of("?&", at + 1)) {
        const size_t key = at + 1;
        const size_t equals = text.find('=', key);
        if (equals == std::string::npos || !is_secret_key(text, key, equals)) {
            continue;
        }
        size_t end = equals + 1;
        while (end < text.size() && text[end] != '&' && text[end] != '#' &&
               !ends_url(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        found(equals + 1, end);
    }
}

std::string base64(const std::string& data)
{
    std::string out(AV_BASE64_SIZE(data.size()), '\0');
    av_base64_encode(&out[0], static_cast<int>(out.size()), reinterpret_cast<const uint8_t*>(data.data()),
                     static_cast<int>(data.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A secret as written and as decoded: FFmpeg may print either.
void add_secret(std::vector<std::string>& forms, const std::string& secret)
{
    for (const std::string& form : {secret, percent_decoded(secret)}) {
        if (form.size() >= kShortestSecret && std::find(forms.begin(), forms.end(), form) == forms.end()) {
            forms.push_back(form);
        }
    }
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
    // From the end, so that the offsets found stay right as values are replaced.
    std::vector<std::pair<size_t, size_t>> values;
    for_each_query_secret(out, [&](size_t begin, size_t end) {
        if (end > begin) {
            values.emplace_back(begin, end);
        }
    });
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        out.replace(value->first, value->second - value->first, kMask);
    }
    return out;
}

std::vector<std::string> credential_forms(const std::string& url)
{
    std::vector<std::string> forms;
    const size_t scheme = url.find("://");
    size_t begin = 0;
    size_t end = 0;
    if (scheme != std::string::npos && find_password(url, scheme + 3, begin, end) && begin < end) {
        // An HTTP basic authorization holds base64 of user:password, decoded or not.
        const std::string userinfo = url.substr(scheme + 3, end - scheme - 3);
        forms.push_back(base64(userinfo));
        const std::string decoded = percent_decoded(userinfo);
        if (decoded != userinfo) {
            forms.push_back(base64(decoded));
        }
        add_secret(forms, url.substr(begin, end - begin));
    }
    for_each_query_secret(url, [&](size_t from, size_t to) { add_secret(forms, url.substr(from, to - from)); });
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
