// The system's Chromium driven with puppeteer-core (tests/browser/page_driver.js), for tests
// of the status page in a real browser: the script answers commands as JSON over HTTP.
#ifndef VDZ_TESTS_SERVICE_PAGE_DRIVER_H
#define VDZ_TESTS_SERVICE_PAGE_DRIVER_H

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "temp_dir.h"

class PageDriver {
public:
    // Starts the browser with a new empty profile; throws std::runtime_error when it cannot.
    PageDriver();
    ~PageDriver();  // closes the browser

    void open(const std::string& url);
    // Runs script in the page (a function body: "return ..."), giving its value.
    nlohmann::json eval(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Until script returns something truthy (then that), or null after timeoutMs.
    nlohmann::json wait(const std::string& script, int timeoutMs, const nlohmann::json& args = nlohmann::json::array());
    void click(double x, double y);
    void wheel(double x, double y, double dy);
    void drag(double x1, double y1, double x2, double y2);
    // The whole page as PNG, written into the test's output folder; returns its path.
    std::string screenshot(const std::string& name);
    // The page's console lines and errors since the last call.
    std::string messages();

private:
    nlohmann::json command(nlohmann::json body, bool throwOnError = true);

    TempDir profile;
    std::unique_ptr<HostProcess> driver;
    int port = 0;
};

#endif
