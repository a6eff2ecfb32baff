// vdz-record started by a service test, with helpers to wait for what it prints.
#ifndef VDZ_TESTS_SERVICE_RECORDER_FIXTURE_H
#define VDZ_TESTS_SERVICE_RECORDER_FIXTURE_H

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "recorder_output.h"
#include "temp_dir.h"

// Runs vdz-record as a child process for a test: write() puts a config into a temporary folder,
// record() starts the command, and files_of() and context() turn its output into paths to check
// and text for failure messages. GoogleTest makes a new fixture for each test, so no two share a
// folder.
class RecorderFixture : public testing::Test {
protected:
    // environment: NAME=VALUE settings for the command, through env(1).
    static std::unique_ptr<HostProcess> record(std::vector<std::string> args,
                                               const std::vector<std::string>& environment = {})
    {
        args.insert(args.begin(), VDZ_RECORD_BINARY);
        if (!environment.empty()) {
            // Inserted from the back forwards, giving env, the settings, the binary, then its
            // arguments.
            args.insert(args.begin(), environment.begin(), environment.end());
            args.insert(args.begin(), "/usr/bin/env");
        }
        return std::make_unique<HostProcess>(args);
    }

    static std::string context(const HostProcess& recorder)
    {
        const std::string err = recorder.stderrText();
        // Of 5000 bytes, the last 3000 are shown.
        return "stdout:\n" + recorder.stdoutText() + "stderr (end):\n" +
               err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    }


    static std::vector<std::string> files_of(const std::vector<OutputLine>& lines, const std::string& id)
    {
        std::vector<std::string> paths;
        for (const ReportedFile& file : reported_files(lines)) {
            if (file.id == id) {
                paths.push_back(file.path);
            }
        }
        return paths;
    }

    // The stream is closed when the statement ends, so the text is in the file before a SIGHUP
    // follows.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir.file(name)) << text; }

    TempDir dir;
};

#endif
