// Headless Chromium driven through chromedriver's WebDriver protocol (plain HTTP and JSON),
// for tests of the status page in a real browser.
#ifndef VDZ_TESTS_SERVICE_WEB_DRIVER_H
#define VDZ_TESTS_SERVICE_WEB_DRIVER_H

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "temp_dir.h"

class WebDriver {
public:
    // Starts chromedriver and a browser session; throws std::runtime_error when it cannot.
    WebDriver(const std::string& chromedriver, const std::string& chromium);
    ~WebDriver();  // ends the session and chromedriver

    void navigate(const std::string& url);
    // Runs script in the page (a function body: "return ..."), giving its value.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The same for a script that ends by calling its last argument with the value.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The WebDriver id of the first element matching css, or empty.
    std::string find(const std::string& css);
    void click(const std::string& element);
    // The page as PNG bytes.
    std::string screenshot();

private:
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

    TempDir profile;
    std::unique_ptr<HostProcess> driver;
    int port = 0;
    std::string session;
};

#endif
