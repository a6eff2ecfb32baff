// vdz-record: records RTSP cameras into rolling MP4 files through
// vodevidedazod.so, printing every report as it arrives; see usage_text() for the options.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "history/history_index.h"
#include "output/ffmpeg_log.h"
#include "output/output_line.h"
#include "output/url_mask.h"
#include "process/descriptor_limit.h"
#include "process/stop_signals.h"
#include "recording_supervisor.h"
#include "retention/prefix_directory.h"
#include "retention/startup_recovery.h"
#include "status/run_summary.h"
#include "status/status_server.h"
#include "vodevidedazod.h"

namespace {

int fail(int code, const std::string& message)
{
    // A config file may have several errors, one a line: each gets the prefix.
    std::string line;
    std::istringstream lines(mask_url_passwords(message));
    while (std::getline(lines, line)) {
        std::fprintf(stderr, "vdz-record: %s\n", line.c_str());
    }
    return code;
}

// Made before anything is recorded, so that a prefix pointing nowhere is a usage error
// rather than a camera that keeps ending.
std::string make_directories(const std::vector<CameraSettings>& cameras)
{
    for (const CameraSettings& camera : cameras) {
        const std::string error = make_prefix_directory(camera.prefix);
        if (!error.empty()) {
            return error + " (for " + camera.id + ")";
        }
    }
    return {};
}

// From a recording's thread: the line goes to the main thread with the camera's other events.
void queue_failure_line(const char* id, const std::string& reason, const std::string& line)
{
    Event event;
    event.kind = Event::kLogLine;
    event.id = id;
    event.status = reason;
    event.detail = line;
    events().push(std::move(event));
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine options;
    const std::string parseError = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), options);
    if (options.help) {
        std::fputs(usage_text(), stdout);
        return kExitStopped;
    }
    if (!parseError.empty()) {
        return fail(kExitUsage, parseError + " (see vdz-record --help)");
    }
    const std::string dirError = make_directories(options.cameras);
    if (!dirError.empty()) {
        return fail(kExitUsage, dirError);
    }

    // Before the first thread: every later thread inherits the blocked signals.
    const std::string signalError = watch_stop_signals();
    if (!signalError.empty()) {
        return fail(kExitGaveUp, signalError);
    }
    std::vector<std::string> secrets;
    std::vector<std::string> ids;
    for (const CameraSettings& camera : options.cameras) {
        const std::vector<std::string> forms = credential_forms(camera.input);
        secrets.insert(secrets.end(), forms.begin(), forms.end());
        ids.push_back(camera.id);
    }
    int level = 0;
    ffmpeg_log_level(options.logLevel, level);
    install_ffmpeg_log(level, std::move(secrets), queue_failure_line);
    if (init_save_mp4(queue_report) < 0) {
        return fail(kExitGaveUp, "FFmpeg's network initialisation failed");
    }
    // The supervisor takes only "end" for the end: the losses can come as reports too.
    report_save_mp4_losses(1);

    StatusBoard board;
    HistoryIndex history(unix_now());
    std::unique_ptr<StatusServer> server;
    if (options.httpPort >= 0) {
        server = std::make_unique<StatusServer>(board, history);
        const std::string httpError = server->start(options.httpHost, options.httpPort);
        if (!httpError.empty()) {
            return fail(kExitUsage, httpError);
        }
        const bool v6 = options.httpHost.find(':') != std::string::npos;
        print_line("-", "http",
                   "status page at http://" + (v6 ? "[" + options.httpHost + "]" : options.httpHost) + ":" +
                       std::to_string(server->port()) + "/");
    }

    const std::string raised = raise_descriptor_limit();
    if (!raised.empty()) {
        print_line("-", "limit", "descriptors " + raised);
    }
    const std::string shortfall = descriptor_shortfall(options.cameras.size());
    if (!shortfall.empty()) {
        print_line("-", "warning", shortfall);
    }

    // Before recording: files an earlier run left in progress under these prefixes.
    recover_left_files(options.cameras);
    RunSummary summary(ids);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto reread = [&args](std::vector<CameraSettings>& cameras) {
        CommandLine fresh;
        const std::string error = parse_command_line(args, fresh);
        cameras = std::move(fresh.cameras);
        return error;
    };
    RecordingSupervisor supervisor(options, reread, summary, board, history);
    const ExitCode code = supervisor.run();
    summary.print(stdout);
    if (code == kExitNotWaited) {
        // Recordings still run on the library's threads: leave without destructors.
        std::fflush(nullptr);
        ::_exit(code);
    }
    return code;
}
