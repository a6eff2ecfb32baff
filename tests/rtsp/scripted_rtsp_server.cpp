#include "scripted_rtsp_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>

namespace {

std::string lowered(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

ScriptedRtspServer::Request parse_request(const std::string& text)
{
    ScriptedRtspServer::Request request;
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            const size_t space = line.find(' ');
            const size_t second = line.find(' ', space + 1);
            request.method = line.substr(0, space);
            request.url = line.substr(space + 1, second - space - 1);
            first = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            request.headers[lowered(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
        }
    }
    if (const std::string* cseq = request.header("cseq")) {
        request.cseq = std::atoi(cseq->c_str());
    }
    return request;
}

}  // namespace

const std::string* ScriptedRtspServer::Request::header(const std::string& name) const
{
    const auto found = headers.find(lowered(name));
    return found == headers.end() ? nullptr : &found->second;
}

bool ScriptedRtspServer::Peer::send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

ScriptedRtspServer::ScriptedRtspServer(Handler handler, Streamer streamer)
    : handler(std::move(handler)), streamer(std::move(streamer))
{
}

std::string ScriptedRtspServer::url(const std::string& path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(listener.port()) + path;
}

std::vector<std::string> ScriptedRtspServer::methods() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

std::string ScriptedRtspServer::answer(const Request& request, int status, const std::string& headers,
                                       const std::string& body)
{
    std::string out = "RTSP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Status") + "\r\n";
    if (request.cseq >= 0) {
        out += "CSeq: " + std::to_string(request.cseq) + "\r\n";
    }
    out += headers;
    if (!body.empty()) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n" + body;
    return out;
}

std::string ScriptedRtspServer::rtp_frame(uint8_t channel, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                                          bool marker, const std::string& payload)
{
    const size_t length = 12 + payload.size();
    std::string out = {'$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length & 0xff),
                       static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | payloadType),
                       static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xff),
                       static_cast<char>(timestamp >> 24), static_cast<char>(timestamp >> 16),
                       static_cast<char>(timestamp >> 8), static_cast<char>(timestamp), 0, 0, 0, 1};
    return out + payload;
}

void ScriptedRtspServer::converse(int fd)
{
    Peer peer(fd);
    std::string pending;
    while (!listener.stopping() && !peer.closing) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {listener.stop_fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, peer.streaming ? 0 : 100);
        if (fds[1].revents) {
            return;
        }
        if (ready > 0 && fds[0].revents) {
            char chunk[4096];
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return;
            }
            pending.append(chunk, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                const Request request = parse_request(pending.substr(0, end));
                pending.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(request.method);
                }
                handler(request, peer);
            }
            continue;
        }
        if (peer.streaming && streamer && !streamer(peer)) {
            peer.streaming = false;
        }
    }
}
