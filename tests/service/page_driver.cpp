/*
 * Starts the browser script as a child process and turns each method into one JSON command, posted
 * to it on 127.0.0.1. The constructor must first read the port from the script's output; after
 * that all calls go through command(), which unpacks the answer's value or its error. The
 * destructor asks the script to quit before it signals the process.
 */
#include "page_driver.h"

#include <signal.h>

#include <stdexcept>

#include <httplib.h>

PageDriver::PageDriver()
{
    driver = std::make_unique<HostProcess>(
        std::vector<std::string>{VDZ_NODE, VDZ_PAGE_DRIVER, VDZ_CHROMIUM, profile.path().string()});
    // The script prints its port when it is ready: from "READY 41234", substr(6) leaves "41234".
    const int at = driver->waitForLine([](const std::string& line) { return starts_with(line, "READY "); },
                                       std::chrono::seconds(60));
    if (at < 0) {
        throw std::runtime_error("the page driver did not start: " + driver->stdoutText() + driver->stderrText());
    }
    port = std::stoi(driver->lines()[static_cast<size_t>(at)].text.substr(6));
}

PageDriver::~PageDriver()
{
    // Even with throwOnError false, command() throws when no answer comes, and an exception must
    // not leave a destructor.
    try {
        command({{"op", "quit"}}, false);
    } catch (...) {
    }
    driver->signal(SIGTERM);
    driver->wait(std::chrono::seconds(10));
}

nlohmann::json PageDriver::command(nlohmann::json body, bool throwOnError)
{
    httplib::Client client("127.0.0.1", port);
    // Longer than httplib's default, because wait() is answered only when its script is done; a
    // timeoutMs near 120000 would run into this limit and throw.
    client.set_read_timeout(120, 0);
    const auto response = client.Post("/", body.dump(), "application/json");
    if (!response) {
        throw std::runtime_error("the page driver did not answer " + body.dump());
    }
    const nlohmann::json answer = nlohmann::json::parse(response->body);
    if (answer.contains("error")) {
        if (throwOnError) {
            throw std::runtime_error(body.value("op", "") + ": " + answer["error"].get<std::string>());
        }
        // Becomes JSON null, which callers of wait() test for.
        return nullptr;
    }
    return answer["value"];
}

void PageDriver::open(const std::string& url)
{
    command({{"op", "goto"}, {"url", url}});
}

nlohmann::json PageDriver::eval(const std::string& script, const nlohmann::json& args)
{
    return command({{"op", "eval"}, {"script", script}, {"args", args}});
}

nlohmann::json PageDriver::wait(const std::string& script, int timeoutMs, const nlohmann::json& args)
{
    // Any error in the answer gives null, not just a time-out; a missing answer still throws.
    return command({{"op", "wait"}, {"script", script}, {"timeout", timeoutMs}, {"args", args}}, false);
}

void PageDriver::click(double x, double y)
{
    command({{"op", "click"}, {"x", x}, {"y", y}});
}

void PageDriver::wheel(double x, double y, double dy)
{
    command({{"op", "wheel"}, {"x", x}, {"y", y}, {"dy", dy}});
}

void PageDriver::drag(double x1, double y1, double x2, double y2)
{
    command({{"op", "drag"}, {"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}});
}

std::string PageDriver::screenshot(const std::string& name)
{
    // The script writes the file itself, so it is given the full path.
    const std::string path = std::string(VDZ_ARTIFACT_DIR) + "/" + name;
    command({{"op", "screenshot"}, {"path", path}});
    return path;
}

std::string PageDriver::messages()
{
    return command({{"op", "messages"}}).dump();
}
