/*
 * Runs chromedriver as a child process on a loopback port and controls a browser session through
 * it. The constructor picks the port, starts the process, polls until it answers and then opens
 * the session, whose id goes into the path of the later requests. Apart from that polling,
 * requests go through call(), which turns a missing, malformed or non-200 answer into
 * std::runtime_error and otherwise returns the answer's "value".
 */
#include "web_driver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <httplib.h>

extern "C" {
#include <libavutil/base64.h>
}

namespace {

// A port nobody listens on now: chromedriver needs one given.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0, left by the zeroed address, makes the kernel pick a free port, which getsockname
    // then reads back.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

WebDriver::WebDriver(const std::string& chromedriver, const std::string& chromium)
{
    port = free_port();
    driver = std::make_unique<HostProcess>(std::vector<std::string>{chromedriver, "--port=" + std::to_string(port)});
    httplib::Client client("127.0.0.1", port);
    bool ready = false;
    // Up to 100 tries with pauses of 100 ms give chromedriver about ten seconds to start. A
    // refused connection yields an empty result, so that is tested before its status is read.
    for (int i = 0; i < 100 && !ready; ++i) {
        const auto status = client.Get("/status");
        ready = status && status->status == 200;
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!ready) {
        throw std::runtime_error("chromedriver did not answer: " + driver->stderrText());
    }
    nlohmann::json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--autoplay-policy=no-user-gesture-required", "--window-size=1280,900",
                           "--user-data-dir=" + profile.path().string()};
    if (::geteuid() == 0) {
        args.push_back("--no-sandbox");  // Chromium refuses to run as root otherwise
    }
    const nlohmann::json created = call(
        "POST", "/session",
        {{"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}});
    session = created.at("sessionId").get<std::string>();
}

WebDriver::~WebDriver()
{
    // An exception leaving a destructor would end the test program, and call() throws when
    // chromedriver is gone. The session is deleted first because chromedriver must still be
    // running to close the browser.
    try {
        if (!session.empty()) {
            call("DELETE", "/session/" + session);
        }
    } catch (...) {
    }
    driver.reset();
}

nlohmann::json WebDriver::call(const std::string& method, const std::string& path, const nlohmann::json& body)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    // Methods other than GET and DELETE are sent as POST; a null body becomes "{}", since
    // WebDriver expects a JSON object there.
    httplib::Result result = method == "GET"      ? client.Get(path.c_str())
                             : method == "DELETE" ? client.Delete(path.c_str())
                                                  : client.Post(path.c_str(), body.is_null() ? "{}" : body.dump(),
                                                                "application/json");
    if (!result) {
        throw std::runtime_error(method + " " + path + ": no answer from chromedriver");
    }
    // With exceptions off, parse gives a discarded value for bad JSON, so the error below can show
    // the raw reply.
    const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
    if (answer.is_discarded() || result->status != 200) {
        throw std::runtime_error(method + " " + path + ": " + std::to_string(result->status) + " " + result->body);
    }
    return answer.at("value");
}

void WebDriver::navigate(const std::string& url)
{
    call("POST", "/session/" + session + "/url", {{"url", url}});
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args)
{
    return call("POST", "/session/" + session + "/execute/sync", {{"script", script}, {"args", args}});
}

nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args)
{
    return call("POST", "/session/" + session + "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriver::find(const std::string& css)
{
    // The plural /elements answers an empty array when nothing matches; /element would answer with
    // an error status, and call() would throw.
    const nlohmann::json found =
        call("POST", "/session/" + session + "/elements", {{"using", "css selector"}, {"value", css}});
    if (!found.is_array() || found.empty()) {
        return {};
    }
    return found.front().begin().value().get<std::string>();  // {"element-6066-...": id}
}

void WebDriver::click(const std::string& element)
{
    call("POST", "/session/" + session + "/element/" + element + "/click", nlohmann::json::object());
}

std::string WebDriver::screenshot()
{
    const std::string encoded = call("GET", "/session/" + session + "/screenshot").get<std::string>();
    std::string png(encoded.size(), '\0');
    // Base64 turns 4 characters into at most 3 bytes, so a buffer as long as the text is large
    // enough. The result is the byte count, or negative on bad input, which gives an empty string.
    const int n = av_base64_decode(reinterpret_cast<uint8_t*>(&png[0]), encoded.c_str(), static_cast<int>(png.size()));
    png.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return png;
}
