// Which addresses reach only this machine, and which Host headers the server answers: a page
// of any web site opened on this machine (or the viewer's) may send requests to the server
// under a name of its own that it pointed at the server's address (DNS rebinding); the
// browser sends that name as the Host, and the server refuses it.
#ifndef VDZ_TOOLS_HTTP_HOST_NAMES_H
#define VDZ_TOOLS_HTTP_HOST_NAMES_H

#include <string>
#include <vector>

// Whether a listening address takes connections from this machine only: 127.0.0.0/8, ::1,
// ::ffff:127.x.x.x, localhost. Every other address, 0.0.0.0 and :: among them, is open to
// other machines.
bool is_loopback_address(const std::string& host);

// Whether the server answers a request with this Host header (with or without a port):
// an IP address (what a person types; no web site can send one as its own name), localhost
// and names below .localhost, and the names configured, in any case.
bool host_header_allowed(const std::string& header, const std::vector<std::string>& names);

#endif
