// vdz-record with its status server on a free port, recording cameras of the test camera.
#ifndef VDZ_TESTS_SERVICE_STATUS_FIXTURE_H
#define VDZ_TESTS_SERVICE_STATUS_FIXTURE_H

#include <httplib.h>

#include "recorder_fixture.h"
#include "test_camera.h"

class StatusFixture : public RecorderFixture {
protected:
    // Starts vdz-record --http on cameras a, b, ... (one a path of camera) and returns the
    // status server's port, or -1.
    int start_recorder(const TestCamera& camera, int segment, std::vector<std::string> extra = {},
                       const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> args{"--http", "127.0.0.1:0"};
        for (int i = 0; i < camera.options().paths; ++i) {
            const std::string id(1, static_cast<char>('a' + i));
            args.insert(args.end(), {"--id", id, "--input", camera.url(i), "--prefix", dir.file("rec/" + id),
                                     "--segment", std::to_string(segment)});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return start_recorder_with(std::move(args), environment);
    }

    // Starts vdz-record with args (--http 127.0.0.1:0 among them) and returns the status
    // server's port, or -1.
    int start_recorder_with(std::vector<std::string> args, const std::vector<std::string>& environment = {})
    {
        recorder = record(std::move(args), environment);
        const int at = recorder->waitForLine(recorder_line("-", "http", "status page at http://127.0.0.1:"),
                                                  std::chrono::seconds(10));
        if (at < 0) {
            return -1;
        }
        RecorderLine line;
        parse_recorder_line(recorder->lines()[static_cast<size_t>(at)].text, line);
        const std::string rest = line.rest.substr(line.rest.rfind(':') + 1);
        return std::stoi(rest);
    }

    std::unique_ptr<HostProcess> recorder;
};

#endif
