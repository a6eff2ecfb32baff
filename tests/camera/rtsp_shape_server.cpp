// rtsp_shape_server: an RTSP server of the tests' own, for the stream shapes that GStreamer's
// server cannot make. It serves an H.264 and an H.265 elementary stream (made at build time
// by the test camera, frame marker drawn) as live streams paced by the clock, looping, each
// packetized here into RTP interleaved on the RTSP connection (RTP over UDP is refused with
// 461, so clients fall back to TCP). Each client's session plays from the stream's first
// picture, so every session of a path sends the same packets.
//
// Paths, for CODEC h264 or h265:
//   /CODEC               the stream as it is
//   /CODEC/join-mid-fu   the first packet a client gets is the second part of the first
//                        picture's fragmented slice: a client joining a live stream mid-picture
//   /CODEC/endless-fu    from the first keyframe at or after --endless-after seconds, a
//                        fragmented slice that never ends: its first part, then everything
//                        the stream sends after it as middle parts of that one unit, with the
//                        pictures' timestamps and marker bits, and never an end part
//
// Prints "READY <port>" once it listens. Exit codes: 0 after SIGINT/SIGTERM or the end of
// stdin with --exit-with-stdin, 2 for bad arguments, 3 when the port cannot be bound, 1 for
// anything else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elementary_stream.h"
#include "rtp_packetizer.h"
#include "rtsp_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitBadArguments = 2;
constexpr int kExitBindFailed = 3;
constexpr size_t kMaxClients = 32;
constexpr size_t kMaxRequestBytes = 16 << 10;  // head and body of one request
constexpr size_t kMaxQueuedBytes = 8 << 20;    // to one client; past it, its pictures wait
constexpr size_t kMaxPayload = 1400;
constexpr uint32_t kVideoClock = 90000;
constexpr uint32_t kFirstTimestamp = 0x5a5a0000;  // the same in every session, for comparisons
constexpr uint16_t kFirstSequence = 1000;
constexpr int kMaxCatchUpFrames = 50;  // a server that was held up sends late frames at once, this many at most

volatile sig_atomic_t quitting = 0;

void onQuitSignal(int)
{
    quitting = 1;
}

enum class Shape { Plain, JoinMidFu, EndlessFu };

struct Options {
    int port = 0;
    int fps = 25;
    double endlessAfter = 0;
    std::string h264Path, h265Path;
    bool exitWithStdin = false;
};

struct Request {
    std::string method, url;
    std::map<std::string, std::string> headers;  // names in lower case
};

// One connection and its session. Replies and RTP share `out`, so they reach the client whole and
// in the order they were queued. Destroying a Client does not close `fd`; main closes it before it
// erases the entry.
struct Client {
    int fd = -1;
    std::string in, out;
    bool closing = false;  // closed once `out` is sent
    // The session, once SETUP made one.
    std::string session;
    // Points into the Server that main holds for the whole run. It is null until SETUP, so a
    // picture may be built from it only once `playing` is set, which PLAY does only after a SETUP.
    const ElementaryStream* stream = nullptr;
    Shape shape = Shape::Plain;
    std::string base;  // the presentation URL, ending in '/'
    uint8_t channel = 0;
    bool playing = false;
    Clock::time_point start;
    // Grows past the stream's length: the picture is this modulo the unit count, while the due
    // time and timestamp use it whole, so looping does not send time backwards.
    uint64_t frame = 0;  // the next picture to send, counted from the session's first
    uint16_t sequence = kFirstSequence;
    uint32_t ssrc = 0;
    // Once set it stays set for the session, and every later NAL unit goes out as middle parts
    // under endlessHeader.
    bool endless = false;  // the unit that never ends has begun
    NalUnit endlessHeader;
};

struct Server {
    Options options;
    ElementaryStream h264, h265;
    int listenFd = -1;
    std::vector<std::unique_ptr<Client>> clients;
    unsigned sessions = 0;
};

std::string base64(const NalUnit& data)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become four characters; bytes that are missing at the end count as zero and show
    // as '='. The single byte 0x67 gives "Zw==".
    for (size_t i = 0; i < data.size(); i += 3) {
        const uint32_t a = data[i], b = i + 1 < data.size() ? data[i + 1] : 0, c = i + 2 < data.size() ? data[i + 2] : 0;
        const uint32_t word = (a << 16) | (b << 8) | c;
        out += table[(word >> 18) & 63];
        out += table[(word >> 12) & 63];
        out += i + 1 < data.size() ? table[(word >> 6) & 63] : '=';
        out += i + 2 < data.size() ? table[word & 63] : '=';
    }
    return out;
}

// The path of an rtsp:// URL, without query; empty if it is no rtsp URL.
std::string pathOf(const std::string& url)
{
    const std::string scheme = "rtsp://";
    if (url.size() < scheme.size() || lowered(url.substr(0, scheme.size())) != scheme) {
        return {};
    }
    const size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos) {
        return "/";
    }
    return url.substr(slash, url.find('?', slash) - slash);
}

// Which stream and shape a path asks for; false for none of ours.
bool resolve(const Server& server, std::string path, const ElementaryStream*& stream, Shape& shape)
{
    // Trailing slashes go because DESCRIBE hands out a base URL ending in one, which a client may
    // then use for PLAY. The caller must not pass an empty path: substr(1) would throw.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t second = path.find('/', 1);
    const std::string codec = path.substr(1, second == std::string::npos ? std::string::npos : second - 1);
    const std::string rest = second == std::string::npos ? std::string() : path.substr(second + 1);
    if (codec == "h264") {
        stream = &server.h264;
    } else if (codec == "h265") {
        stream = &server.h265;
    } else {
        return false;
    }
    if (rest.empty()) {
        shape = Shape::Plain;
    } else if (rest == "join-mid-fu") {
        shape = Shape::JoinMidFu;
    } else if (rest == "endless-fu") {
        shape = Shape::EndlessFu;
    } else {
        return false;
    }
    return true;
}

// Appends a response to `out`; flush sends it later. `headers` must hold whole lines, each ending
// in CRLF, because the blank line or Content-Length follows directly. The CSeq is echoed so that
// the client can match the answer to its request.
void reply(Client& client, const Request& request, int status, const char* reason, const std::string& headers = {},
           const std::string& body = {})
{
    const auto cseq = request.headers.find("cseq");
    client.out += "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
    if (cseq != request.headers.end()) {
        client.out += "CSeq: " + cseq->second + "\r\n";
    }
    client.out += "Server: vdz-shape-server\r\n" + headers;
    if (!body.empty()) {
        client.out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    client.out += "\r\n" + body;
}

std::string describeSdp(const ElementaryStream& stream)
{
    std::string fmtp;
    if (stream.h265) {
        fmtp = "sprop-vps=" + base64(stream.vps) + ";sprop-sps=" + base64(stream.sps) + ";sprop-pps=" + base64(stream.pps);
    } else {
        // The three bytes after the SPS's NAL header are the profile, constraint and level bytes:
        // 67 64 00 1f gives 64001f. The fixed value serves when the SPS is too short to hold them.
        char profile[8] = "42e01e";
        if (stream.sps.size() >= 4) {
            std::snprintf(profile, sizeof profile, "%02x%02x%02x", stream.sps[1], stream.sps[2], stream.sps[3]);
        }
        // Mode 1 is what allows the FU-A fragments that packetize_nal makes.
        fmtp = std::string("packetization-mode=1;profile-level-id=") + profile +
               ";sprop-parameter-sets=" + base64(stream.sps) + "," + base64(stream.pps);
    }
    return "v=0\r\n"
           "o=- 1 1 IN IP4 127.0.0.1\r\n"
           "s=vdz shape server\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n"
           "a=control:*\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 " +
           std::string(stream.h265 ? "H265" : "H264") + "/90000\r\n" + "a=fmtp:96 " + fmtp + "\r\n" +
           "a=control:track0\r\n";
}

uint32_t timestampOf(const Server& server, uint64_t frame)
{
    // Multiplying before dividing keeps rates that do not divide 90000 from drifting: at 7 fps
    // picture 7 is exactly 90000 ticks after the first. At 25 fps pictures are 3600 apart. The
    // cast wraps the sum at 2^32, as RTP timestamps do.
    return static_cast<uint32_t>(kFirstTimestamp + frame * kVideoClock / static_cast<uint64_t>(server.options.fps));
}

// Answers one request by appending to `out` and moving the session on: SETUP fills in the session
// fields, PLAY starts the clock, and TEARDOWN marks the connection for closing. Methods that need
// no stream are answered first, so their URL is not looked at, and an OPTIONS for "*" succeeds.
void handleRequest(Server& server, Client& client, const Request& request)
{
    const std::string& method = request.method;
    if (method == "OPTIONS") {
        reply(client, request, 200, "OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
        return;
    }
    if (method == "GET_PARAMETER" || method == "SET_PARAMETER") {
        reply(client, request, 200, "OK", client.session.empty() ? "" : "Session: " + client.session + "\r\n");
        return;
    }
    if (method == "TEARDOWN") {
        reply(client, request, 200, "OK");
        client.closing = true;
        return;
    }
    if (method != "DESCRIBE" && method != "SETUP" && method != "PLAY") {
        reply(client, request, 501, "Not Implemented");
        return;
    }
    std::string path = pathOf(request.url);
    if (method == "SETUP") {
        // The SDP names a single track, so SETUP must end in exactly /track0:
        // /h264/endless-fu/track0 becomes /h264/endless-fu, which resolve understands.
        const size_t track = path.rfind("/track0");
        if (track == std::string::npos || track + 7 != path.size()) {
            reply(client, request, 404, "Not Found");
            return;
        }
        path.erase(track);
    }
    const ElementaryStream* stream = nullptr;
    Shape shape = Shape::Plain;
    if (path.empty() || !resolve(server, path, stream, shape)) {
        reply(client, request, 404, "Not Found");
        return;
    }
    if (method == "DESCRIBE") {
        // The SDP's relative "track0" is resolved against this base, and without the final slash
        // it would replace the last path segment instead of following it.
        std::string base = request.url.substr(0, request.url.find('?'));
        if (base.back() != '/') {
            base += '/';
        }
        reply(client, request, 200, "OK", "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n",
              describeSdp(*stream));
        return;
    }
    if (method == "SETUP") {
        const auto transport = request.headers.find("transport");
        if (transport == request.headers.end() || transport->second.find("TCP") == std::string::npos) {
            reply(client, request, 461, "Unsupported Transport");
            return;
        }
        // A connection holds one session at most; a second SETUP would otherwise change stream,
        // channel and shape under a running one.
        if (!client.session.empty()) {
            reply(client, request, 459, "Aggregate Operation Not Allowed");
            return;
        }
        // Channels 0 and 1 serve when the client proposes none. Only the first number is needed,
        // and its limit of 254 leaves room for first + 1, the RTCP channel, in one byte:
        // "interleaved=2-3" is answered with 2-3.
        int first = 0, second = 1;
        const size_t interleaved = transport->second.find("interleaved=");
        if (interleaved != std::string::npos &&
            (std::sscanf(transport->second.c_str() + interleaved + 12, "%d-%d", &first, &second) < 1 || first < 0 ||
             first > 254)) {
            reply(client, request, 461, "Unsupported Transport");
            return;
        }
        char ssrc[16];
        // The SSRC uses the count before it is raised and the name the count after, so the first
        // session is vdz1 with SSRC 12345678.
        client.ssrc = 0x12345678u + server.sessions;
        std::snprintf(ssrc, sizeof ssrc, "%08X", client.ssrc);
        client.session = "vdz" + std::to_string(++server.sessions);
        client.stream = stream;
        client.shape = shape;
        client.channel = static_cast<uint8_t>(first);
        client.base = request.url.substr(0, request.url.rfind("/track0") + 1);
        reply(client, request, 200, "OK",
              "Session: " + client.session + ";timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
                  std::to_string(first) + "-" + std::to_string(first + 1) + ";ssrc=" + ssrc + "\r\n");
        return;
    }
    // PLAY
    if (client.session.empty() || client.stream != stream) {
        reply(client, request, 455, "Method Not Valid in This State");
        return;
    }
    // A repeated PLAY keeps the first start time; a new one would move every due time while
    // `frame` stayed where it was, and the pictures would stall.
    if (!client.playing) {
        client.playing = true;
        client.start = Clock::now();
    }
    // On the first PLAY this goes into `out` before the main loop queues a picture, so the client
    // knows sequence 1000 and its timestamp before any RTP arrives.
    reply(client, request, 200, "OK",
          "Session: " + client.session + "\r\nRange: npt=0.000-\r\nRTP-Info: url=" + client.base +
              "track0;seq=" + std::to_string(client.sequence) + ";rtptime=" + std::to_string(timestampOf(server, 0)) +
              "\r\n");
}

// Takes whole requests (and the client's interleaved RTCP, which is skipped) from `in`.
// False when the client sends something that is neither, or more than a request may hold.
bool takeRequests(Server& server, Client& client)
{
    while (!client.in.empty() && !client.closing) {
        if (client.in[0] == '$') {
            if (client.in.size() < 4) {
                return true;
            }
            // The casts stop a negative char from spreading its sign: length bytes 00 C8 mean 200,
            // and 204 bytes go with the four of the prefix.
            const size_t length = (static_cast<uint8_t>(client.in[2]) << 8) | static_cast<uint8_t>(client.in[3]);
            if (client.in.size() < 4 + length) {
                return true;
            }
            client.in.erase(0, 4 + length);
            continue;
        }
        const size_t headEnd = client.in.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            return client.in.size() <= kMaxRequestBytes;
        }
        Request request;
        size_t lineEnd = client.in.find("\r\n");
        const std::string line = client.in.substr(0, lineEnd);
        const size_t space1 = line.find(' '), space2 = line.rfind(' ');
        if (space1 == std::string::npos || space2 <= space1 || line.compare(space2 + 1, 5, "RTSP/") != 0) {
            return false;
        }
        request.method = line.substr(0, space1);
        request.url = line.substr(space1 + 1, space2 - space1 - 1);
        // headEnd is itself the CRLF that closes the last header line, so the loop ends there; a
        // head with no header lines has lineEnd equal to headEnd at once.
        while (lineEnd < headEnd) {
            const size_t next = client.in.find("\r\n", lineEnd + 2);
            const std::string header = client.in.substr(lineEnd + 2, next - lineEnd - 2);
            const size_t colon = header.find(':');
            if (colon != std::string::npos) {
                request.headers[lowered(trimmed(header.substr(0, colon)))] = trimmed(header.substr(colon + 1));
            }
            lineEnd = next;
        }
        size_t body = 0;
        const auto length = request.headers.find("content-length");
        if (length != request.headers.end()) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(length->second.c_str(), &end, 10);
            if (end == length->second.c_str() || value > kMaxRequestBytes) {
                return false;
            }
            body = value;
        }
        if (headEnd + 4 + body > kMaxRequestBytes) {
            return false;
        }
        if (client.in.size() < headEnd + 4 + body) {
            return true;
        }
        // `request` holds copies, so its text can leave the buffer first. The body is dropped
        // unread.
        client.in.erase(0, headEnd + 4 + body);
        handleRequest(server, client, request);
    }
    return true;
}

// Queues one packet: '$', channel and 16-bit length, then the 12-byte RTP header and the payload.
// The length leaves out the four bytes of this prefix: a payload of 1400 gives 1412, sent as 05
// 84. With payload type 96 the marker bit makes the second RTP byte E0. The sequence number wraps
// from 65535 to 0 by its type, as RTP wants.
void queueRtp(Client& client, uint32_t timestamp, bool marker, const RtpPayload& payload)
{
    const size_t length = 12 + payload.size();
    const uint8_t head[16] = {'$', client.channel, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                              static_cast<uint8_t>(client.sequence >> 8), static_cast<uint8_t>(client.sequence),
                              static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                              static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                              static_cast<uint8_t>(client.ssrc >> 24), static_cast<uint8_t>(client.ssrc >> 16),
                              static_cast<uint8_t>(client.ssrc >> 8), static_cast<uint8_t>(client.ssrc)};
    client.out.append(reinterpret_cast<const char*>(head), sizeof head);
    client.out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    client.sequence++;
}

// Bytes as middle parts of the unit that never ends.
void addMiddles(std::vector<RtpPayload>& payloads, const Client& client, const uint8_t* data, size_t size)
{
    // 3 is the size of the H.265 fragment header; H.264 needs only 2, so its middle parts stay one
    // byte under kMaxPayload.
    const size_t room = kMaxPayload - 3;
    for (size_t at = 0; at < size; at += room) {
        payloads.push_back(
            fragment_middle(client.endlessHeader, client.stream->h265, data + at, std::min(room, size - at)));
    }
}

// The RTP payloads of the client's next picture, in its shape.
std::vector<RtpPayload> nextPicture(const Server& server, Client& client)
{
    const ElementaryStream& stream = *client.stream;
    const AccessUnit& unit = stream.units[client.frame % stream.units.size()];
    const size_t header = nal_header_size(stream.h265);
    // The start time is counted in pictures: 10 seconds at 25 fps is picture 250, and the first
    // keyframe from there on qualifies. If none of its slices is fragmented, no start part exists
    // and a later keyframe gets its turn.
    const bool endlessStarts = client.shape == Shape::EndlessFu && !client.endless && unit.key &&
                               static_cast<double>(client.frame) >= server.options.endlessAfter * server.options.fps;
    std::vector<RtpPayload> payloads;
    for (const NalUnit& nal : unit.nals) {
        if (client.endless) {
            // Each unit's own header is dropped, since inside the open unit these bytes are only
            // more slice data. The loader keeps no unit without a body, so the size does not go
            // below zero.
            addMiddles(payloads, client, nal.data() + header, nal.size() - header);
            continue;
        }
        const std::vector<FragmentedPayload> parts = packetize_nal(nal, stream.h265, kMaxPayload);
        for (const FragmentedPayload& part : parts) {
            if (endlessStarts && part.start && is_slice(nal_type(nal, stream.h265), stream.h265)) {
                payloads.push_back(part.payload);
                client.endless = true;
                client.endlessHeader.assign(nal.begin(), nal.begin() + static_cast<long>(header));
                // The start part holds `sent` bytes of the body. For H.264 that is 1400 - 2 =
                // 1398, so with the 1-byte header the rest begins at 1399; it goes as middle
                // parts, the last one too, and no end flag is set.
                const size_t sent = part.payload.size() - (stream.h265 ? 3 : 2);
                addMiddles(payloads, client, nal.data() + header + sent, nal.size() - header - sent);
                // Leaves only this unit's parts; the units after it take the `endless` branch
                // above.
                break;
            }
            payloads.push_back(part.payload);
        }
    }
    if (client.shape == Shape::JoinMidFu && client.frame == 0) {
        // Joined after the first part of the picture's first fragmented slice had gone by.
        const auto started = std::find_if(payloads.begin(), payloads.end(), [&](const RtpPayload& p) {
            const int type = stream.h265 ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
            const uint8_t fu = p[stream.h265 ? 2 : 1];
            return type == (stream.h265 ? 49 : 28) && (fu & 0x80) &&
                   is_slice(stream.h265 ? fu & 0x3F : fu & 0x1F, stream.h265);
        });
        // Everything up to and including the start part goes, parameter sets too. Numbering
        // happens later in queueRtp, so the client sees no gap in the sequence. With no fragmented
        // slice the whole first picture is left out.
        payloads.erase(payloads.begin(), started == payloads.end() ? started : started + 1);
    }
    return payloads;
}

// Queues every picture that is due; returns when the next one is.
Clock::time_point sendDue(Server& server, Client& client, Clock::time_point now)
{
    const auto period = std::chrono::duration<double>(1.0 / server.options.fps);
    // Computed from the start rather than from the last picture, so late wakeups do not add up: at
    // 25 fps picture 100 is due 4 seconds in.
    auto due = [&](uint64_t frame) {
        return client.start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(frame));
    };
    // The queue limit is tested before each picture, so `out` can pass it by one picture. Pictures
    // held back are sent later, not skipped, since `frame` stands still.
    for (int sent = 0; sent < kMaxCatchUpFrames && due(client.frame) <= now && client.out.size() <= kMaxQueuedBytes;
         sent++) {
        const std::vector<RtpPayload> payloads = nextPicture(server, client);
        const uint32_t timestamp = timestampOf(server, client.frame);
        for (size_t i = 0; i < payloads.size(); i++) {
            queueRtp(client, timestamp, i + 1 == payloads.size(), payloads[i]);
        }
        client.frame++;
    }
    return due(client.frame);
}

// Sends what the client can take now; false once the connection is gone.
bool flush(Client& client)
{
    while (!client.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; MSG_DONTWAIT keeps one
        // slow client from holding up the others.
        const ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        client.out.erase(0, static_cast<size_t>(n));
    }
    // Reached with `out` empty, so a closing client is dropped only after its last reply was
    // handed to the kernel.
    return !client.closing;
}

// Reads what the client sent and answers it; false once the client is to be dropped.
bool receive(Server& server, Client& client)
{
    char buffer[1 << 14];
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
        return false;
    }
    client.in.append(buffer, static_cast<size_t>(n));
    if (!takeRequests(server, client)) {
        // What is left cannot be split into requests any more, so it is thrown away. True is still
        // returned, so that flush sends the 400 and then drops the client.
        client.in.clear();
        client.out += "RTSP/1.0 400 Bad Request\r\n\r\n";
        client.closing = true;
    }
    return true;
}

void acceptClient(Server& server)
{
    const int fd = ::accept4(server.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // Accepting and closing takes the connection off the queue; left there it would keep the
    // listening socket readable, and poll would return at once on each pass.
    if (server.clients.size() >= kMaxClients) {
        ::close(fd);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    server.clients.push_back(std::move(client));
}

int listenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    // With --port 0 the kernel picks the port, so READY must report this one and not the option.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

int badArgument(const std::string& message)
{
    std::fprintf(stderr, "rtsp_shape_server: %s\n", message.c_str());
    return kExitBadArguments;
}

// Returns 0, or the exit code for arguments it cannot take.
int parseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--exit-with-stdin") {
            options.exitWithStdin = true;
            continue;
        }
        if (i + 1 >= argc) {
            return badArgument("unknown argument or missing value: " + arg);
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        if (arg == "--port") {
            const long port = std::strtol(value.c_str(), &end, 10);
            if (*end || port < 0 || port > 65535) {
                return badArgument("--port must be 0..65535");
            }
            options.port = static_cast<int>(port);
        } else if (arg == "--fps") {
            const long fps = std::strtol(value.c_str(), &end, 10);
            if (*end || fps < 1 || fps > 240) {
                return badArgument("--fps must be 1..240");
            }
            options.fps = static_cast<int>(fps);
        } else if (arg == "--endless-after") {
            options.endlessAfter = std::strtod(value.c_str(), &end);
            // Written as a negation so that "nan", which strtod accepts and which fails this
            // comparison, is refused.
            if (*end || !(options.endlessAfter >= 0) || options.endlessAfter > 86400) {
                return badArgument("--endless-after must be 0..86400 seconds");
            }
        } else if (arg == "--h264") {
            options.h264Path = value;
        } else if (arg == "--h265") {
            options.h265Path = value;
        } else {
            return badArgument("unknown argument " + arg);
        }
    }
    if (options.h264Path.empty() || options.h265Path.empty()) {
        return badArgument("--h264 FILE and --h265 FILE are needed");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Server server;
    if (const int status = parseArguments(argc, argv, server.options)) {
        return status;
    }
    std::string error;
    if (!load_elementary_stream(server.options.h264Path, false, server.h264, error) ||
        !load_elementary_stream(server.options.h265Path, true, server.h265, error)) {
        std::fprintf(stderr, "rtsp_shape_server: %s\n", error.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction quit {};
    quit.sa_handler = onQuitSignal;
    sigaction(SIGINT, &quit, nullptr);
    sigaction(SIGTERM, &quit, nullptr);

    server.listenFd = listenOn(server.options.port);
    if (server.listenFd < 0) {
        std::fprintf(stderr, "rtsp_shape_server: cannot listen on 127.0.0.1:%d: %s\n", server.options.port,
                     std::strerror(errno));
        return kExitBindFailed;
    }
    std::printf("READY %d\n", boundPort(server.listenFd));
    // stdout into a pipe is fully buffered; without the flush the parent would wait for READY
    // while the loop runs.
    std::fflush(stdout);

    // Each pass queues due pictures, polls, reads and flushes the clients, drops the finished ones
    // and accepts last. `clients` must not change between building `descriptors` and the end of
    // the loop that fills `keep`, because descriptor firstClient + i belongs to client i.
    while (!quitting) {
        const Clock::time_point now = Clock::now();
        // The cap of 100 ms also bounds how long a signal that lands between the `quitting` test
        // and poll goes unnoticed.
        Clock::time_point wake = now + std::chrono::milliseconds(100);
        for (auto& client : server.clients) {
            if (client->playing && !client->closing) {
                wake = std::min(wake, sendDue(server, *client, now));
            }
        }
        std::vector<pollfd> descriptors = {{server.listenFd, POLLIN, 0}};
        if (server.options.exitWithStdin) {
            descriptors.push_back({STDIN_FILENO, POLLIN, 0});
        }
        const size_t firstClient = descriptors.size();
        for (auto& client : server.clients) {
            // POLLOUT is asked for only while something is queued: an idle socket is writable
            // nearly all the time and would make poll return at once.
            descriptors.push_back(
                {client->fd, static_cast<short>(POLLIN | (client->out.empty() ? 0 : POLLOUT)), 0});
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        // A due time already past gives a negative wait, which poll would take as no timeout at
        // all, hence the 0.
        if (::poll(descriptors.data(), descriptors.size(), static_cast<int>(std::max<long long>(0, wait))) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("rtsp_shape_server: poll");
            return 1;
        }
        // stdin sits at index 1 only with this option, which is why the option is tested first.
        // Its content is read and ignored; only end of file or a real error matters.
        if (server.options.exitWithStdin && descriptors[1].revents) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                break;  // the parent went away: do not outlive it
            }
        }
        std::vector<bool> keep(server.clients.size(), true);
        for (size_t i = 0; i < server.clients.size(); i++) {
            Client& client = *server.clients[i];
            const short events = descriptors[firstClient + i].revents;
            if (events & POLLIN) {
                keep[i] = receive(server, client);
            }
            // An error or hang-up with data still to read waits: receive takes the data first.
            if (keep[i] && (events & (POLLERR | POLLHUP)) && !(events & POLLIN)) {
                keep[i] = false;
            }
            if (keep[i]) {
                keep[i] = flush(client);
            }
        }
        // Goes backwards, so an erase moves only clients already looked at and `keep` still
        // matches the rest.
        for (size_t i = server.clients.size(); i-- > 0;) {
            if (!keep[i]) {
                ::close(server.clients[i]->fd);
                server.clients.erase(server.clients.begin() + static_cast<long>(i));
            }
        }
        if (descriptors[0].revents & POLLIN) {
            acceptClient(server);
        }
    }
    for (auto& client : server.clients) {
        ::close(client->fd);
    }
    ::close(server.listenFd);
    return 0;
}
