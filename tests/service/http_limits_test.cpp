// The status server against clients that try to knock it over: more connections than it may
// hold (the cameras keep their descriptors), bodies, piles of headers and ranges, slow
// senders, foreign Host names; the page and /metrics keep answering through all of it.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "raw_http.h"
#include "status_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class HttpLimits : public StatusFixture {
protected:
    // One request on a connection of its own, its response.
    std::string ask(int port, const std::string& request, std::chrono::milliseconds timeout = 5s)
    {
        RawConnection connection(port);
        EXPECT_TRUE(connection.connected());
        connection.send(request);
        return connection.response(timeout);
    }

    static std::string get(const std::string& path, const std::string& extra = "")
    {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    // Milliseconds an answer of 200 to GET path takes on a new connection; -1 if none came.
    long answer_ms(int port, const std::string& path)
    {
        const Clock::time_point start = Clock::now();
        const std::string response = ask(port, get(path), 5s);
        if (status_of(response) != 200) {
            return -1;
        }
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
};

std::string many_headers(size_t count)
{
    std::string headers;
    for (size_t i = 0; i < count; ++i) {
        headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
    }
    return headers;
}

TEST_F(HttpLimits, RefusesBodiesHeaderPilesForeignHostsAndOtherMethods)
{
    TestCamera camera;
    const int port = start_recorder(camera, 1);
    ASSERT_GT(port, 0) << context(*recorder);
    const std::string portText = std::to_string(port);
    const struct {
        const char* what;
        std::string request;
        int status;
        bool closes;  // the server closes the connection after answering
    } cases[] = {
        // Announced only: a body sent with it would be left unread, and the close that
        // follows the answer would reset the connection before the test reads the answer.
        {"a 500 MiB body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 524288000\r\n\r\n", 413, true},
        {"a chunked body", "PUT /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413,
         true},
        {"headers beyond the memory of a connection", get("/", many_headers(5000)), 431, true},
        {"more headers than counted", get("/", many_headers(HttpServer::kMostHeaders + 1)), 431, false},
        {"a method no route takes", "DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, false},
        {"a path no route has", get("/nothing"), 404, false},
        {"a name a web page chose (DNS rebinding)", "GET /api/cameras HTTP/1.1\r\nHost: attacker.example:" + portText +
                                                        "\r\n\r\n", 421, false},
        {"no Host at all", "GET / HTTP/1.0\r\n\r\n", 400, true},
        {"localhost", "GET /metrics HTTP/1.1\r\nHost: localhost:" + portText + "\r\n\r\n", 200, false},
        {"an address", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + portText + "\r\n\r\n", 200, false},
        {"an IPv6 address", "GET /metrics HTTP/1.1\r\nHost: [::1]:" + portText + "\r\n\r\n", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(port);
        ASSERT_TRUE(connection.connected());
        const bool sent = connection.send(c.request);
        const std::string response = connection.response(5s);
        if (c.status == 431 && c.closes && status_of(response) == 0) {
            // Still sending when the server gave up on it: the answer may be lost in the reset.
            EXPECT_TRUE(!sent || connection.closed_by_server(2s));
            continue;
        }
        EXPECT_EQ(status_of(response), c.status) << response.substr(0, 300);
        if (c.status == 405) {
            EXPECT_EQ(header_of(response, "Allow"), "GET, HEAD");
        }
        if (c.closes) {
            EXPECT_TRUE(connection.closed_by_server(2s));
        } else {
            // Kept alive: the next request on the same connection is answered too.
            connection.send(get("/metrics"));
            EXPECT_EQ(status_of(connection.response(5s)), 200);
        }
    }
    // The recording went on meanwhile, and the server is whole.
    ASSERT_TRUE(wait_for_files(*recorder, {"a"}, 2, 30s)) << context(*recorder);
    EXPECT_EQ(status_of(ask(port, get("/"))), 200);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

TEST_F(HttpLimits, RangesAreMergedAndFewAtMost)
{
    TestCamera camera;
    const int port = start_recorder(camera, 1);
    ASSERT_GT(port, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"a"}, 1, 30s)) << context(*recorder);
    const std::string path = files_of(recorder->lines(), "a").front();
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(content.size(), 1000u);
    const std::string url = "/files/a/" + fs::path(path).filename().string();
    const std::string size = std::to_string(content.size());

    std::string overlapping = "bytes=0-";
    for (int i = 0; i < 700; ++i) {
        overlapping += ",0-";
    }
    const struct {
        const char* what;
        std::string range;
        int status;
        std::string contentRange;
        std::string body;  // the whole body, or for a multipart one, what it holds
    } cases[] = {
        {"none", "", 200, "", content},
        {"one", "bytes=100-199", 206, "bytes 100-199/" + size, content.substr(100, 100)},
        {"the last bytes", "bytes=-10", 206, "bytes " + std::to_string(content.size() - 10) + "-" +
                                                  std::to_string(content.size() - 1) + "/" + size,
         content.substr(content.size() - 10)},
        {"overlapping, merged into one", "bytes=0-99,50-149,100-199", 206, "bytes 0-199/" + size, content.substr(0, 200)},
        {"700 of the whole file", overlapping, 416, "bytes */" + size, ""},
        {"beyond the end", "bytes=" + size + "-", 416, "bytes */" + size, ""},
        {"another unit", "lines=1-2", 200, "", content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string response = ask(port, get(url, c.range.empty() ? "" : "Range: " + c.range + "\r\n"), 10s);
        EXPECT_EQ(status_of(response), c.status) << response.substr(0, 300);
        EXPECT_EQ(header_of(response, "Content-Range"), c.contentRange);
        if (c.status != 416) {
            EXPECT_TRUE(body_of(response) == c.body) << body_of(response).size() << " bytes";
        }
    }
    // Two apart: both in one multipart answer, each once.
    const std::string response = ask(port, get(url, "Range: bytes=0-9,100-109\r\n"));
    EXPECT_EQ(status_of(response), 206);
    EXPECT_EQ(header_of(response, "Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    const std::string body = body_of(response);
    EXPECT_NE(body.find("Content-Range: bytes 0-9/" + size + "\r\n\r\n" + content.substr(0, 10)), std::string::npos);
    EXPECT_NE(body.find("Content-Range: bytes 100-109/" + size + "\r\n\r\n" + content.substr(100, 10)), std::string::npos);
    EXPECT_LT(body.size(), 400u);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

// With a descriptor limit of 128 and two cameras, the server may hold 128 - 2 x 2 - 64 = 60
// connections. Three addresses try 50 each: the connections beyond are closed at once, the
// ones held are closed at the request deadline, and the cameras never miss a descriptor.
TEST_F(HttpLimits, IdleConnectionsBeyondTheBoundLeaveTheCamerasRecording)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    std::vector<std::string> args{"/usr/bin/prlimit", "--nofile=128:128", VDZ_RECORD_BINARY, "--http", "127.0.0.1:0"};
    for (const char* id : {"a", "b"}) {
        args.insert(args.end(), {"--id", id, "--input", camera.url(id[0] - 'a'), "--prefix", dir.file(id), "--segment", "1"});
    }
    recorder = std::make_unique<HostProcess>(args);
    const int at = recorder->waitForLine(recorder_line("-", "http", "status page at http://127.0.0.1:"), 10s);
    ASSERT_GE(at, 0) << context(*recorder);
    RecorderLine line;
    parse_recorder_line(recorder->lines()[static_cast<size_t>(at)].text, line);
    const int port = std::stoi(line.rest.substr(line.rest.rfind(':') + 1));
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 1, 30s)) << context(*recorder);
    const size_t filesBefore = reported_files(recorder->lines()).size();

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 50; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port, from));
            idle.back()->send("GET / HTTP/1.1\r\n");  // and never the rest
        }
    }
    const Clock::time_point opened = Clock::now();
    size_t held = 0;
    for (auto& connection : idle) {
        held += connection->connected() && !connection->closed_by_server(50ms) ? 1 : 0;
    }
    EXPECT_LE(held, 60u);
    EXPECT_GE(held, 50u);  // a few may go in the time the bound is checked

    // The cameras record on while the connections are held.
    ASSERT_TRUE(recorder->waitUntil(
        [&](const std::vector<OutputLine>& lines) { return reported_files(lines).size() >= filesBefore + 4; }, 20s))
        << context(*recorder);
    // Every one held is closed at the request deadline, and the page answers again.
    for (auto& connection : idle) {
        EXPECT_TRUE(connection->closed_by_server(std::chrono::seconds(HttpServer::kRequestSeconds + 3)));
    }
    EXPECT_LT(Clock::now() - opened, std::chrono::seconds(HttpServer::kRequestSeconds + 4));
    idle.clear();
    // A connection cut at its deadline holds its descriptor, and its place, until the server's
    // thread has seen the cut and closed it: on a loaded machine a moment after the client.
    long answered = -1;
    for (int i = 0; i < 6 && answered < 0; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(500ms);
        }
        answered = answer_ms(port, "/metrics");
    }
    EXPECT_GE(answered, 0);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
    for (const std::string& text : {recorder->stdoutText(), recorder->stderrText()}) {
        EXPECT_EQ(text.find("Too many open files"), std::string::npos) << context(*recorder);
    }
    EXPECT_EQ(count_words(recorder->lines(), "a", "restart") + count_words(recorder->lines(), "b", "restart"), 0u);
}

// Four clients sending a byte every 3 s and six tabs of the page asking every 2 s: a new
// request for / or /metrics is still answered within a second (with a wide margin: a loaded
// machine answers in a few milliseconds), and the slow clients are cut at the deadline.
TEST_F(HttpLimits, SlowClientsAndOpenTabsDoNotStarveThePage)
{
    TestCamera camera;
    const int port = start_recorder(camera, 1);
    ASSERT_GT(port, 0) << context(*recorder);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
    }
    std::atomic<bool> done{false};
    std::atomic<int> slowCut{0};
    std::thread trickle([&] {
        const std::string request = get("/metrics");
        for (size_t at = 0; at < request.size() && !done; ++at) {
            for (auto& connection : slow) {
                connection->send(request.substr(at, 1));
            }
            for (int wait = 0; wait < 30 && !done; ++wait) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    std::vector<std::thread> tabs;
    std::atomic<int> tabFailures{0};
    for (int i = 0; i < 6; ++i) {
        tabs.emplace_back([&] {
            RawConnection tab(port);
            while (!done) {
                tab.send(get("/api/cameras?window=600"));
                if (status_of(tab.response(5s)) != 200) {
                    ++tabFailures;
                }
                std::this_thread::sleep_for(2s);
            }
        });
    }
    std::vector<long> times;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(HttpServer::kRequestSeconds + 2)) {
        for (const char* path : {"/", "/metrics"}) {
            times.push_back(answer_ms(port, path));
        }
        std::this_thread::sleep_for(500ms);
    }
    for (auto& connection : slow) {
        slowCut += connection->closed_by_server(3s) ? 1 : 0;
    }
    done = true;
    trickle.join();
    for (std::thread& tab : tabs) {
        tab.join();
    }
    for (const long ms : times) {
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, 1000);
    }
    EXPECT_EQ(slowCut, 4);
    EXPECT_EQ(tabFailures, 0);
    recorder->signal(SIGINT);
    EXPECT_EQ(recorder->wait(20s), 0) << context(*recorder);
}

}  // namespace
