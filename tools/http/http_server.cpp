/*
 * Serves the routes over libmicrohttpd, whose threads call the static functions of Impl.
 * accept_policy admits a connection and notify_connection records it; request_began keeps the raw
 * target, answer is called first with the headers and again to produce the reply, and
 * request_ended frees the request. A reply passes through screen, the route's handler, body_of and
 * send, which leaves the bytes to read_body and free_body. One mutex guards the connection tables,
 * shared with the thread in keep_deadlines that cuts connections whose request is late; the text
 * held for replies is counted in an atomic total.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "http/byte_ranges.h"
#include "http/host_names.h"
#include "http/login_gate.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlockSize = 16 * 1024;

// One connection as the deadline keeper sees it.
struct Connection {
    int fd = -1;
    std::string address;
    Clock::time_point waitingSince;  // for a request: since the connection began or the last answer ended
    // True from the arrival of the headers until request_ended; keep_deadlines leaves the
    // connection alone meanwhile, however long the answer takes.
    bool inRequest = false;
    bool cut = false;
};

// A request from its first line on: the target as sent, before the server decodes anything.
struct Request {
    std::string target;
    // Tells the first call of answer() for this request, which has only the headers, from the
    // next.
    bool headersSeen = false;
    // Set before a reply is attempted, so that later calls for the same request cannot run the
    // handler again.
    bool answered = false;
};

// A response's bytes: pieces of text and of a source, one after the other.
struct Piece {
    std::string text;
    std::shared_ptr<ByteSource> source;  // when set, length bytes of it from offset
    uint64_t offset = 0;
    uint64_t length = 0;
    // A text piece leaves length at 0, so its size comes from the string itself.
    uint64_t size() const { return source ? length : text.size(); }
};

// Lives on the heap: send() fills it, then the libmicrohttpd response owns it until free_body is
// called.
struct Body {
    std::vector<Piece> pieces;
    std::atomic<size_t>* budget = nullptr;  // the text bytes are counted there while the body lives
    // Must equal what was added to the budget, because free_body subtracts exactly this number.
    size_t textBytes = 0;
    uint64_t size() const
    {
        uint64_t total = 0;
        for (const Piece& piece : pieces) {
            total += piece.size();
        }
        return total;
    }
};

// The port is left out, so that the connections of one client share one key in perAddress; a null
// address or another family gives an empty text.
std::string address_text(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string header(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value == nullptr ? std::string() : std::string(value);
}

// Needed besides header(), which returns an empty string both for a missing field and for an empty
// one.
bool has_header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

// Called by libmicrohttpd with a position in the whole body; it finds the piece holding that
// position and fills the buffer from it alone, so a call may return less than asked. With pieces
// of 100 and 50 bytes, position 120 lies 20 bytes into the second, and at most 30 bytes are
// returned.
ssize_t read_body(void* context, uint64_t position, char* buffer, size_t most)
{
    Body& body = *static_cast<Body*>(context);
    uint64_t start = 0;
    for (Piece& piece : body.pieces) {
        const uint64_t size = piece.size();
        if (position < start + size) {
            const uint64_t within = position - start;
            const size_t length = static_cast<size_t>(std::min<uint64_t>(most, size - within));
            if (!piece.source) {
                std::memcpy(buffer, piece.text.data() + within, length);
                return static_cast<ssize_t>(length);
            }
            // Returning 0 would ask libmicrohttpd to call again later, so a read of 0 is turned
            // into an error just like a negative one.
            const long got = piece.source->read(piece.offset + within, buffer, length);
            // Shortened under us (retention deleted it, say): the response ends, cut short.
            return got > 0 ? static_cast<ssize_t>(got) : MHD_CONTENT_READER_END_WITH_ERROR;
        }
        start += size;
    }
    return MHD_CONTENT_READER_END_OF_STREAM;
}

// Runs when the last reference to the response is gone, or straight from send() when no response
// could be made; the text bytes go back to the budget here.
void free_body(void* context)
{
    Body* body = static_cast<Body*>(context);
    if (body->budget != nullptr) {
        body->budget->fetch_sub(body->textBytes);
    }
    delete body;
}

std::string range_text(const ByteRange& range, uint64_t size)
{
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace

struct HttpServer::Impl {
    std::vector<HttpRoute> routes;
    HttpServerSettings settings;
    // Declared after settings, because it is built from settings.login and members are initialised
    // in order of declaration.
    LoginGate gate;
    MHD_Daemon* daemon = nullptr;
    int boundPort = 0;
    // Text bytes of the replies now alive, over all connections; bytes read from a source are not
    // counted.
    std::atomic<size_t> bodyBytes{0};

    std::mutex mutex;  // guards what follows
    std::map<MHD_Connection*, Connection> connections;
    std::map<std::string, size_t> perAddress;
    // Let in by the accept policy, not yet begun: the server's threads accept side by side,
    // and each counts the others' too. One the server dropped in between goes after a second.
    std::vector<std::pair<std::string, Clock::time_point>> admitted;
    bool stopping = false;
    std::condition_variable wake;
    std::thread deadlineKeeper;

    // The parameters hide the members of the same name and settings has been moved from, so the
    // gate must be given this->settings.
    Impl(std::vector<HttpRoute> routes, HttpServerSettings settings)
        : routes(std::move(routes)), settings(std::move(settings)), gate(this->settings.login)
    {
    }

    // Asked anew for each new connection, so the bound may change while the server runs, but it
    // never exceeds kMostConnections.
    size_t bound() const
    {
        const size_t wanted = settings.connectionBound ? settings.connectionBound() : kMostConnections;
        return std::min(wanted, kMostConnections);
    }

    // Closes the connections whose request has not come whole in time. shutdown() rather
    // than close(): the descriptor stays the server's until it notices, under this mutex,
    // which its close notice takes too, so no descriptor reused meanwhile is touched.
    void keep_deadlines()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            // The mutex is released while waiting. Looking every 250 ms means that a late
            // connection is cut up to about a quarter of a second after its limit.
            wake.wait_for(lock, std::chrono::milliseconds(250));
            const Clock::time_point now = Clock::now();
            for (auto& entry : connections) {
                Connection& connection = entry.second;
                if (!connection.inRequest && !connection.cut &&
                    now - connection.waitingSince > std::chrono::seconds(kRequestSeconds)) {
                    ::shutdown(connection.fd, SHUT_RDWR);
                    // The entry stays until the close notice removes it; the flag keeps the next
                    // rounds from shutting it down again.
                    connection.cut = true;
                }
            }
        }
    }

    // Runs before the connection has a handle, so an admitted one is only noted by address;
    // notify_connection turns the note into an entry. Refused are connections past the total bound
    // and those that would give one address more than half of it.
    static MHD_Result accept_policy(void* self, const sockaddr* address, socklen_t)
    {
        Impl& impl = *static_cast<Impl*>(self);
        const size_t most = impl.bound();  // asked outside the lock: it may take locks of its own
        const std::string from = address_text(address);
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(impl.mutex);
        auto& admitted = impl.admitted;
        admitted.erase(std::remove_if(admitted.begin(), admitted.end(),
                                      [&](const auto& entry) { return now - entry.second > std::chrono::seconds(1); }),
                       admitted.end());
        if (impl.connections.size() + admitted.size() >= most) {
            return MHD_NO;
        }
        const auto found = impl.perAddress.find(from);
        const size_t fromThere = (found == impl.perAddress.end() ? 0 : found->second) +
                                 static_cast<size_t>(std::count_if(admitted.begin(), admitted.end(),
                                                                   [&](const auto& entry) { return entry.first == from; }));
        // A bound of 10 leaves 5 to one address; for a bound of 1 the half rounds down to 0, so
        // max keeps one connection possible.
        if (fromThere >= std::max<size_t>(1, most / 2)) {
            return MHD_NO;
        }
        admitted.emplace_back(from, now);
        return MHD_YES;
    }

    static void notify_connection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        Impl& impl = *static_cast<Impl*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            Connection entry;
            const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            entry.fd = fd != nullptr ? fd->connect_fd : -1;
            entry.address = client != nullptr ? address_text(client->client_addr) : std::string();
            entry.waitingSince = Clock::now();
            // The note is removed and the entry added under one lock, so accept_policy cannot
            // count the connection as admitted and as open at once.
            std::lock_guard<std::mutex> lock(impl.mutex);
            auto& admitted = impl.admitted;
            const auto mine = std::find_if(admitted.begin(), admitted.end(),
                                           [&](const auto& admission) { return admission.first == entry.address; });
            // Just one note is taken away, as the address may have others waiting; there may be
            // none if it has expired.
            if (mine != admitted.end()) {
                admitted.erase(mine);
            }
            ++impl.perAddress[entry.address];
            impl.connections[connection] = entry;
        } else {
            std::lock_guard<std::mutex> lock(impl.mutex);
            const auto found = impl.connections.find(connection);
            if (found == impl.connections.end()) {
                return;
            }
            const auto count = impl.perAddress.find(found->second.address);
            if (count != impl.perAddress.end() && --count->second == 0) {
                impl.perAddress.erase(count);
            }
            impl.connections.erase(found);
        }
    }

    // What it returns arrives as *context in answer() and request_ended(). An exception must not
    // pass into the C library, so a failure becomes a null pointer, which answer() refuses.
    static void* request_began(void*, const char* uri, MHD_Connection*)
    {
        try {
            return new Request{uri == nullptr ? "" : uri};
        } catch (...) {
            return nullptr;
        }
    }

    // On a connection kept open, this starts the time allowed for the next request; without the
    // new waitingSince, the time spent on the last answer would count against it.
    static void request_ended(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
    {
        Impl& impl = *static_cast<Impl*>(self);
        delete static_cast<Request*>(*context);
        *context = nullptr;
        std::lock_guard<std::mutex> lock(impl.mutex);
        const auto found = impl.connections.find(connection);
        if (found != impl.connections.end()) {
            found->second.inRequest = false;
            found->second.waitingSince = Clock::now();
        }
    }

    void set_in_request(MHD_Connection* connection)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = connections.find(connection);
        if (found != connections.end()) {
            found->second.inRequest = true;
        }
    }

    std::string client_address(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        return client != nullptr ? address_text(client->client_addr) : std::string();
    }

    // What to answer before any handler runs; status 0 when the request may go on.
    HttpResponse screen(MHD_Connection* connection, const std::string& method, const HttpRoute* route)
    {
        if (static_cast<size_t>(MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr)) >
            kMostHeaders) {
            return HttpResponse::text(431, "too many header fields\n");
        }
        if (!has_header(connection, "Host")) {
            return HttpResponse::text(400, "no Host header\n");
        }
        const std::string host = header(connection, "Host");
        // The name is checked before the log-in, so a request under a foreign name never reaches
        // gate.check; a Host that is present but empty is refused here as well.
        if (!host_header_allowed(host, settings.names)) {
            // No name of the request's own reaches the answer: a web page may have chosen it.
            return HttpResponse::text(421, "this server does not answer for that host name (names it answers: "
                                           "its IP addresses, localhost, and http: names: in its config)\n");
        }
        if (route == nullptr) {
            return HttpResponse::text(404, "not found\n");
        }
        if (method != "GET" && method != "HEAD") {
            HttpResponse refused = HttpResponse::text(405, "only GET and HEAD\n");
            refused.headers.emplace_back("Allow", "GET, HEAD");
            return refused;
        }
        // The access demanded comes from the matched route, which is why the 404 must come first:
        // route is not null from there on.
        if (settings.login.configured()) {
            const LoginGate::Verdict verdict =
                gate.check(header(connection, "Authorization"), route->access, client_address(connection));
            if (verdict.kind == LoginGate::Verdict::kAskForLogin) {
                HttpResponse ask = HttpResponse::text(401, "log-in needed\n");
                ask.headers.emplace_back("WWW-Authenticate", gate.challenge());
                return ask;
            }
            if (verdict.kind == LoginGate::Verdict::kNotAllowed) {
                return HttpResponse::text(403, "this token opens /metrics only\n");
            }
            if (verdict.kind == LoginGate::Verdict::kWait) {
                HttpResponse wait = HttpResponse::text(
                    429, "too many failed log-ins from this address: try again in " +
                             std::to_string(verdict.retryAfterSeconds) + " s\n");
                wait.headers.emplace_back("Retry-After", std::to_string(verdict.retryAfterSeconds));
                return wait;
            }
        }
        return HttpResponse::text(0, {});
    }

    // The pieces of the answer: the whole source, its ranges, or the text.
    std::unique_ptr<Body> body_of(HttpResponse& response, const std::string& rangeHeader)
    {
        // The response is changed along the way (status, headers, content type), so send() must
        // read these only after this call.
        auto body = std::make_unique<Body>();
        if (!response.source) {
            body->pieces.push_back(Piece{std::move(response.body), nullptr, 0, 0});
            return body;
        }
        const uint64_t size = response.source->size();
        response.headers.emplace_back("Accept-Ranges", "bytes");
        // Ranges apply to a 200 alone; with another status the whole source is sent.
        const RangeChoice choice = response.status == 200 ? choose_ranges(rangeHeader, size) : RangeChoice();
        if (choice.kind == RangeChoice::kUnsatisfiable) {
            response.status = 416;
            response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            response.contentType = "text/plain; charset=utf-8";
            body->pieces.push_back(Piece{"range not satisfiable\n", nullptr, 0, 0});
            return body;
        }
        if (choice.kind == RangeChoice::kWhole) {
            body->pieces.push_back(Piece{{}, response.source, 0, size});
            return body;
        }
        response.status = 206;
        if (choice.ranges.size() == 1) {
            response.headers.emplace_back("Content-Range", range_text(choice.ranges[0], size));
            body->pieces.push_back(Piece{{}, response.source, choice.ranges[0].first, choice.ranges[0].length()});
            return body;
        }
        // Ranges 0-99 and 200-299 give five pieces: a heading, 100 bytes, a heading, 100 bytes and
        // the closing boundary.
        static const std::string boundary = "vdz-record-byte-ranges";
        for (const ByteRange& range : choice.ranges) {
            body->pieces.push_back(Piece{"\r\n--" + boundary + "\r\nContent-Type: " + response.contentType +
                                             "\r\nContent-Range: " + range_text(range, size) + "\r\n\r\n",
                                         nullptr, 0, 0});
            body->pieces.push_back(Piece{{}, response.source, range.first, range.length()});
        }
        body->pieces.push_back(Piece{"\r\n--" + boundary + "--\r\n", nullptr, 0, 0});
        // Set last, as the part headings above need the content type of the source.
        response.contentType = "multipart/byteranges; boundary=" + boundary;
        return body;
    }

    MHD_Result send(MHD_Connection* connection, HttpResponse response)
    {
        std::unique_ptr<Body> body = body_of(response, header(connection, "Range"));
        for (const Piece& piece : body->pieces) {
            body->textBytes += piece.text.size();
        }
        // fetch_add returns the total before the addition, so textBytes is added again for the
        // comparison. Reserving first and giving back on failure keeps two threads from both
        // fitting into the same remaining space.
        if (bodyBytes.fetch_add(body->textBytes) + body->textBytes > kMostBodyBytes) {
            bodyBytes.fetch_sub(body->textBytes);
            response = HttpResponse::text(503, "busy: too many answers waiting to be read\n");
            response.headers.emplace_back("Retry-After", "1");
            // The first body is deleted by its unique_ptr with budget still null, so its bytes,
            // already given back, are not subtracted twice. The short 503 text is counted without
            // a check.
            body = body_of(response, {});
            body->textBytes = body->pieces[0].text.size();
            bodyBytes.fetch_add(body->textBytes);
        }
        body->budget = &bodyBytes;
        Body* owned = body.release();
        // Ownership passes to the response, which will call free_body; the release() before it
        // keeps the unique_ptr from deleting the body too.
        MHD_Response* reply = MHD_create_response_from_callback(owned->size(), kBlockSize, read_body, owned, free_body);
        if (reply == nullptr) {
            free_body(owned);
            return MHD_NO;  // out of memory: the connection is closed
        }
        MHD_add_response_header(reply, "Content-Type", response.contentType.c_str());
        MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(reply, "X-Frame-Options", "DENY");
        for (const auto& field : response.headers) {
            MHD_add_response_header(reply, field.first.c_str(), field.second.c_str());
        }
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
        // Gives up this function's own reference: a queued response lives on until it has been
        // sent, one that could not be queued is freed here, body included.
        MHD_destroy_response(reply);
        return queued;
    }

    static MHD_Result answer(void* self, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char*, size_t* uploadSize, void** context)
    {
        Impl& impl = *static_cast<Impl*>(self);
        Request* request = static_cast<Request*>(*context);
        if (request == nullptr) {
            return MHD_NO;  // no memory for it when it began
        }
        if (request->answered) {
            *uploadSize = 0;  // a body after the answer: dropped, and the connection closed
            return MHD_YES;
        }
        if (!request->headersSeen) {
            // The first call, with the headers: a body is refused before it is read (the
            // connection then closes); any other answer waits for the second call, as an
            // answer queued now would close the connection too.
            request->headersSeen = true;
            // The headers are whole, so the deadline for the request no longer applies.
            impl.set_in_request(connection);
            if (has_header(connection, "Transfer-Encoding") ||
                (has_header(connection, "Content-Length") && header(connection, "Content-Length") != "0")) {
                request->answered = true;
                HttpResponse refused = HttpResponse::text(413, "no request takes a body\n");
                refused.headers.emplace_back("Connection", "close");
                return impl.send(connection, std::move(refused));
            }
            return MHD_YES;
        }
        request->answered = true;
        try {
            const size_t question = request->target.find('?');
            HttpRequest asked;
            asked.path = request->target.substr(0, question);
            if (question != std::string::npos) {
                asked.query = parse_query(request->target.substr(question + 1));
            }
            // Matched before screen(), which needs the route for its 404 and for the access it
            // demands.
            const HttpRoute* route = match_route(impl.routes, asked.path, asked.captures);
            HttpResponse refusal = impl.screen(connection, method, route);
            if (refusal.status != 0) {
                return impl.send(connection, std::move(refusal));
            }
            return impl.send(connection, route->handler(asked));
        } catch (const std::exception&) {
            return impl.send(connection, HttpResponse::text(500, "internal error\n"));
        }
    }
};

HttpServer::HttpServer(std::vector<HttpRoute> routes, HttpServerSettings settings)
    : impl(std::make_unique<Impl>(std::move(routes), std::move(settings)))
{
}

HttpServer::~HttpServer()
{
    // The daemon goes first, since its threads and close notices use impl. The keeper is stopped
    // afterwards under the mutex, so the flag cannot change between its test and its wait, and the
    // wake-up is not lost.
    if (impl->daemon != nullptr) {
        MHD_stop_daemon(impl->daemon);
    }
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->stopping = true;
        impl->wake.notify_all();
    }
    if (impl->deadlineKeeper.joinable()) {
        impl->deadlineKeeper.join();
    }
}

// 0 until start() has succeeded; with a configured port of 0, the one the system chose.
int HttpServer::port() const
{
    return impl->boundPort;
}

// Returns an empty string on success, otherwise a message to print. The host is resolved, the
// first address found is used, the daemon is started with its callbacks, and the deadline thread
// comes last.
std::string HttpServer::start()
{
    const HttpServerSettings& settings = impl->settings;
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(settings.host.c_str(), std::to_string(settings.port).c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        return "cannot listen on " + where + ": " + ::gai_strerror(resolved);
    }
    // Copied because the list is freed next, while MHD_start_daemon still needs the address.
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof address));
    ::freeaddrinfo(found);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (address.ss_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    const bool tls = !settings.certificatePem.empty() && !settings.keyPem.empty();
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    // The connection time-out set here counts idle time and restarts when bytes arrive; a request
    // sent slowly but steadily is ended by keep_deadlines instead.
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, kThreads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(kMostConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kStallSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::notify_connection), impl.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::request_began), impl.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::request_ended), impl.get()},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings.certificatePem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(settings.keyPem.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    // Cleared so that a stale error is not printed as the reason.
    errno = 0;
    impl->daemon = MHD_start_daemon(flags, 0, &Impl::accept_policy, impl.get(), &Impl::answer, impl.get(),
                                    MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (impl->daemon == nullptr) {
        const int error = errno;
        return "cannot listen on " + where + (tls ? " with TLS (is the certificate and key pair sound?)" : "") +
               (error != 0 ? std::string(": ") + std::strerror(error) : "");
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
    impl->boundPort = info != nullptr ? info->port : settings.port;
    // Started last, so a failed start leaves no thread behind and the destructor finds nothing to
    // join.
    impl->deadlineKeeper = std::thread([this] { impl->keep_deadlines(); });
    return {};
}
