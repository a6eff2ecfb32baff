#include "process/reach_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr auto kEvery = std::chrono::seconds(1);
constexpr int kAnswerMs = 1000;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct Attempt {
    std::string id;
    int fd = -1;
    bool tls = false;
    bool sent = false;
    bool answered = false;
};

int connect_to(const CameraEndpoint& endpoint)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0 || !found) {
        return -1;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

bool camera_endpoint(const std::string& url, CameraEndpoint& endpoint)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const std::string name = lower(url.substr(0, scheme));
    if (name != "rtsp" && name != "rtsps") {
        return false;
    }
    endpoint.tls = name == "rtsps";
    std::string rest = url.substr(scheme + 3);
    // The last @ before the path ends the user and password, which may hold any character.
    const size_t pathStart = rest.find_first_of("/?#", rest.rfind('@') == std::string::npos ? 0 : rest.rfind('@'));
    std::string authority = rest.substr(0, pathStart);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        endpoint.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            port = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.rfind(':');
        endpoint.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    endpoint.port = port.empty() ? (endpoint.tls ? "322" : "554") : port;
    return !endpoint.host.empty() &&
           std::all_of(endpoint.port.begin(), endpoint.port.end(), [](unsigned char c) { return std::isdigit(c); });
}

ReachProbe::ReachProbe(std::function<void(const std::string& id)> answered) : answered(std::move(answered))
{
    thread = std::thread([this] { run(); });
}

ReachProbe::~ReachProbe()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    changed.notify_all();
    thread.join();
}

void ReachProbe::watch(const std::string& id, const std::string& input)
{
    CameraEndpoint endpoint;
    if (!camera_endpoint(input, endpoint)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        targets[id] = endpoint;
    }
    changed.notify_all();
}

void ReachProbe::forget(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    targets.erase(id);
}

void ReachProbe::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!ending) {
        if (targets.empty()) {
            changed.wait(lock);
            continue;
        }
        const std::map<std::string, CameraEndpoint> now = targets;
        lock.unlock();
        const auto next = std::chrono::steady_clock::now() + kEvery;
        const std::map<std::string, bool> answers = ask(now);
        lock.lock();
        for (const auto& answer : answers) {
            // Still watched: not started or forgotten while it was asked.
            const auto target = targets.find(answer.first);
            if (answer.second && target != targets.end()) {
                targets.erase(target);
                lock.unlock();
                answered(answer.first);
                lock.lock();
            }
        }
        changed.wait_until(lock, next, [this] { return ending; });
    }
}

std::map<std::string, bool> ReachProbe::ask(const std::map<std::string, CameraEndpoint>& asked)
{
    std::vector<Attempt> attempts;
    for (const auto& target : asked) {
        Attempt attempt;
        attempt.id = target.first;
        attempt.tls = target.second.tls;
        attempt.fd = connect_to(target.second);
        attempts.push_back(attempt);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<Attempt*> of;
        for (Attempt& attempt : attempts) {
            if (attempt.fd >= 0 && !attempt.answered) {
                polled.push_back({attempt.fd, static_cast<short>(attempt.sent ? POLLIN : POLLOUT), 0});
                of.push_back(&attempt);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (polled.empty() || left.count() <= 0 || ::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) {
            break;
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            Attempt& attempt = *of[i];
            if (polled[i].revents == 0) {
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (!attempt.sent && (::getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)) {
                ::close(attempt.fd);
                attempt.fd = -1;
            } else if (!attempt.sent && attempt.tls) {
                attempt.answered = true;  // a TLS handshake is the recording's to make
            } else if (!attempt.sent) {
                static const char kOptions[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: vdz-record probe\r\n\r\n";
                attempt.sent = ::send(attempt.fd, kOptions, sizeof kOptions - 1, MSG_NOSIGNAL) > 0;
                if (!attempt.sent) {
                    ::close(attempt.fd);
                    attempt.fd = -1;
                }
            } else {
                char reply[16] = {};
                const ssize_t n = ::recv(attempt.fd, reply, sizeof reply - 1, 0);
                attempt.answered = n >= 5 && std::strncmp(reply, "RTSP/", 5) == 0;
                if (!attempt.answered) {
                    ::close(attempt.fd);
                    attempt.fd = -1;
                }
            }
        }
    }
    std::map<std::string, bool> answers;
    for (Attempt& attempt : attempts) {
        answers[attempt.id] = attempt.answered;
        if (attempt.fd >= 0) {
            ::close(attempt.fd);
        }
    }
    return answers;
}
