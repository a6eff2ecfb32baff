/*
 * Classifies host texts without a DNS lookup: addresses are parsed by inet_pton, names are
 * compared without regard to case. One check tells whether a listening address is loopback; the
 * other strips port and brackets from a Host header and accepts an IP address, localhost or a
 * configured name. Text that fits none of these is refused.
 */
#include "http/host_names.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>

namespace {

bool is_ipv4(const std::string& text, in_addr& address)
{
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& text, in6_addr& address)
{
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && strcasecmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

}  // namespace

bool is_loopback_address(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    if (is_ipv4(host, v4)) {
        // s_addr is in network byte order, so ntohl must come first for the top byte to be the
        // address's first number.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    if (is_ipv6(host, v6)) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            return v6.s6_addr[12] == 127;
        }
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return strcasecmp(host.c_str(), "localhost") == 0;
}

bool host_header_allowed(const std::string& header, const std::vector<std::string>& names)
{
    std::string host = header;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        in6_addr v6{};
        const std::string rest = host.substr(close + 1);
        return is_ipv6(host.substr(1, close - 1), v6) &&
               (rest.empty() || (rest[0] == ':' && rest.find_first_not_of("0123456789", 1) == std::string::npos));
    }
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // An IPv6 address without brackets fails here: in "::1" the first colon is followed by
        // another, not by digits. A colon with no digits after it passes.
        if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
            return false;
        }
        host.resize(colon);
    }
    if (!host.empty() && host.back() == '.') {
        host.pop_back();  // "example.net." is "example.net"
    }
    if (host.empty()) {
        return false;
    }
    in_addr v4{};
    if (is_ipv4(host, v4)) {
        return true;
    }
    if (strcasecmp(host.c_str(), "localhost") == 0 || ends_with(host, ".localhost")) {
        return true;
    }
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return strcasecmp(name.c_str(), host.c_str()) == 0; });
}
