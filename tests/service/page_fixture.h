// vdz-record with its status server, and the system's Chromium on its page (page_driver.h).
#ifndef VDZ_TESTS_SERVICE_PAGE_FIXTURE_H
#define VDZ_TESTS_SERVICE_PAGE_FIXTURE_H

#include <string>

#include "page_driver.h"
#include "status_fixture.h"

class PageFixture : public StatusFixture {
protected:
    std::string page(int port, const std::string& query = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + query;
    }

    // Where the page draws an instant on a camera's track, in page pixels.
    static nlohmann::json track_point(PageDriver& browser, const std::string& id, double t)
    {
        return browser.eval(
            "const box = document.querySelector('.track[data-camera=\"' + args[0] + '\"]').getBoundingClientRect();"
            "return {x: box.left + (args[1] - viewFrom()) / view.span * box.width, y: box.top + box.height / 2,"
            " left: box.left, width: box.width};",
            {id, t});
    }

    static bool waited(const nlohmann::json& value) { return !value.is_null() && value != false; }

    PageDriver browser;
};

#endif
