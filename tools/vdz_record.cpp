// vdz-record: records RTSP cameras into rolling MP4 files through
// vodevidedazod.so, printing every report as it arrives; see usage_text() for the options.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "history/history_index.h"
#include "http/host_names.h"
#include "config/password_hash.h"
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

// --hash-password: one line from stdin, not echoed when typed at a terminal.
int print_password_hash()
{
    termios saved{};
    const bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSAFLUSH, &quiet);
        std::fputs("password: ", stderr);
    }
    std::string secret;
    std::getline(std::cin, secret);
    if (terminal) {
        ::tcsetattr(0, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        return fail(kExitUsage, "--hash-password reads the password from stdin, and got none");
    }
    const std::string hash = hash_password(secret);
    if (hash.empty()) {
        return fail(kExitGaveUp, "this system's libcrypt cannot make a bcrypt hash");
    }
    std::printf("%s\n", hash.c_str());
    return kExitStopped;
}

std::string read_whole_file(const std::string& path, std::string& text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return path + ": " + std::strerror(errno);
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return {};
}

// The status server's settings: the command line's address, the config's names and log-in,
// the TLS key pair read in.
std::string http_server_settings(const CommandLine& options, const StatusBoard& board, HttpServerSettings& out)
{
    out.host = options.httpHost;
    out.port = options.httpPort;
    out.names = options.http.names;
    out.login = options.http.login;
    if (!options.http.certificate.empty()) {
        std::string error = read_whole_file(options.http.certificate, out.certificatePem);
        if (error.empty()) {
            error = read_whole_file(options.http.key, out.keyPem);
        }
        if (!error.empty()) {
            return "http: tls: " + error;
        }
    }
    out.connectionBound = [&board] { return http_connection_bound(board.camera_count()); };
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    // Recordings are no business of other users: files 0640 and folders 0750 at most, whatever
    // umask the command was started with (a stricter one stays).
    ::umask(::umask(0) | 027);
    CommandLine options;
    const std::string parseError = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), options);
    if (options.help) {
        std::fputs(usage_text(), stdout);
        return kExitStopped;
    }
    if (options.hashPassword) {
        return print_password_hash();
    }
    if (!parseError.empty()) {
        return fail(kExitUsage, parseError + " (see vdz-record --help)");
    }
    for (const std::string& warning : options.warnings) {
        print_line("-", "warning", warning);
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

    // Before the status server, whose connections get what the limit leaves after the cameras.
    const std::string raised = raise_descriptor_limit();
    if (!raised.empty()) {
        print_line("-", "limit", "descriptors " + raised);
    }
    const std::string shortfall = descriptor_shortfall(options.cameras.size());
    if (!shortfall.empty()) {
        print_line("-", "warning", shortfall);
    }

    StatusBoard board;
    HistoryIndex history(unix_now());
    std::unique_ptr<StatusServer> server;
    if (options.httpPort >= 0) {
        HttpServerSettings settings;
        std::string httpError = http_server_settings(options, board, settings);
        if (httpError.empty()) {
            server = std::make_unique<StatusServer>(board, history, std::move(settings));
            httpError = server->start();
        }
        if (!httpError.empty()) {
            return fail(kExitUsage, httpError);
        }
        const bool v6 = options.httpHost.find(':') != std::string::npos;
        const bool tls = !options.http.certificate.empty();
        print_line("-", "http",
                   std::string("status page at ") + (tls ? "https" : "http") + "://" +
                       (v6 ? "[" + options.httpHost + "]" : options.httpHost) + ":" + std::to_string(server->port()) +
                       "/" + (options.http.login.configured() ? " (log-in required)" : ""));
        if (!tls && !is_loopback_address(options.httpHost)) {
            print_line("-", "warning",
                       "--http " + options.httpHost + " without TLS: the log-in and the video cross the network "
                       "in clear (give tls: in the config's http: section)");
        }
    }

    // Before recording: files an earlier run left in progress under these prefixes.
    recover_left_files(options.cameras);
    RunSummary summary(ids);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto reread = [&args](std::vector<CameraSettings>& cameras) {
        CommandLine fresh;
        const std::string error = parse_command_line(args, fresh);
        for (const std::string& warning : fresh.warnings) {
            print_line("-", "warning", warning);
        }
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
