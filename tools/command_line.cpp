#include "command_line.h"

#include <algorithm>
#include <set>

#include "config/camera_config.h"
#include "config/input_file.h"
#include "config/value_parsers.h"
#include "http/host_names.h"
#include "output/ffmpeg_log.h"
#include "output/url_mask.h"

namespace {

constexpr double kMaxDurationSeconds = 1e9;  // 31 years: far from overflowing a clock

// Camera options may come in any order; an option that the current camera already has
// begins the next camera.
class CameraGroups {
public:
    std::string add(const std::string& field, const std::string& value)
    {
        if (!open || seen.count(field)) {
            fromCommandLine.push_back(cameras.size());
            cameras.emplace_back();
            seen.clear();
            open = true;
        }
        seen.insert(field);
        return set_camera_field(cameras.back(), field, value);
    }
    void close() { open = false; }

    std::vector<CameraSettings> cameras;
    std::vector<size_t> fromCommandLine;  // indexes of the cameras given as options

private:
    bool open = false;
    std::set<std::string> seen;
};

// Every user of the machine reads a command line in ps, and files that are world-readable.
std::vector<std::string> secret_warnings(const std::vector<CameraSettings>& cameras,
                                         const std::vector<size_t>& fromCommandLine,
                                         const std::vector<std::pair<std::string, size_t>>& configFiles)
{
    std::vector<std::string> warnings;
    const auto add = [&warnings](const std::string& warning) {
        if (!warning.empty() && std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
            warnings.push_back(warning);
        }
    };
    for (size_t i = 0; i < cameras.size(); ++i) {
        const CameraSettings& camera = cameras[i];
        if (!input_has_secret(camera.input)) {
            continue;
        }
        if (!camera.inputFile.empty()) {
            add(readable_secret_warning(camera.inputFile));
        } else if (std::find(fromCommandLine.begin(), fromCommandLine.end(), i) != fromCommandLine.end()) {
            add("the password in --input of camera '" + camera.id +
                "' shows to every user of this machine (ps): give it in --input-file FILE or in a config file "
                "only the command can read");
        } else {
            // The config file it came from: the last one read before it.
            for (auto file = configFiles.rbegin(); file != configFiles.rend(); ++file) {
                if (file->second <= i) {
                    add(readable_secret_warning(file->first));
                    break;
                }
            }
        }
    }
    return warnings;
}

}  // namespace

std::string parse_command_line(const std::vector<std::string>& args, CommandLine& out)
{
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return {};
        }
    }
    if (args.size() == 1 && args[0] == "--hash-password") {
        out.hashPassword = true;
        return {};
    }
    CameraGroups groups;
    bool hookShell = false;
    std::vector<std::pair<std::string, size_t>> configFiles;  // path, index of its first camera
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-restart") {
            out.restart = false;
            continue;
        }
        if (arg == "--hook-shell") {
            hookShell = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            return "unexpected argument '" + mask_url_passwords(arg) + "'";
        }
        const std::string name = arg.substr(2);
        const bool known = is_camera_field(name) || name == "config" || name == "duration" ||
                           name == "stop-timeout" || name == "log-level" || name == "min-free" ||
                           name == "hook-timeout" || name == "hook-jobs" || name == "http";
        if (!known) {
            return "unknown option " + mask_url_passwords(arg);
        }
        if (i + 1 >= args.size()) {
            return arg + " needs a value";
        }
        const std::string& value = args[++i];
        std::string error;
        if (is_camera_field(name)) {
            error = groups.add(name, value);
        } else if (name == "config") {
            groups.close();
            configFiles.emplace_back(value, groups.cameras.size());
            HttpSettings http;
            error = read_camera_config_file(value, groups.cameras, &http);
            if (error.empty() && !http.from.empty()) {
                if (!out.http.from.empty()) {
                    error = "http: is given in " + out.http.from + " and in " + value + ": give it once";
                }
                out.http = http;
            }
        } else if (name == "duration") {
            if (!parse_positive_number(value, out.durationSeconds) || out.durationSeconds > kMaxDurationSeconds) {
                error = "--duration needs a positive number of seconds, got '" + value + "'";
            }
        } else if (name == "stop-timeout") {
            double seconds = 0;
            if (!parse_positive_whole(value, 3600, seconds)) {
                error = "--stop-timeout needs a whole number of seconds from 1 to 3600, got '" + value + "'";
            } else {
                out.stopTimeoutSeconds = static_cast<int>(seconds);
            }
        } else if (name == "hook-timeout" || name == "hook-jobs") {
            double number = 0;
            const double most = name == "hook-jobs" ? 64 : 86400;
            if (!parse_positive_whole(value, most, number)) {
                error = "--" + name + " needs a whole number from 1 to " + std::to_string(static_cast<int>(most)) +
                        ", got '" + value + "'";
            } else if (name == "hook-jobs") {
                out.hookJobs = static_cast<unsigned>(number);
            } else {
                out.hookTimeoutSeconds = static_cast<int>(number);
            }
        } else if (name == "http") {
            if (!parse_http_address(value, out.httpHost, out.httpPort)) {
                error = "--http needs [ADDRESS:]PORT such as 8080 or 127.0.0.1:8080, got '" + value + "'";
            }
        } else if (name == "min-free") {
            if (!parse_free_space_floor(value, out.minFree)) {
                error = "--min-free needs a share of the disk such as 5% or a size such as 20G, got '" + value + "'";
            }
        } else {
            int level = 0;
            if (!ffmpeg_log_level(value, level)) {
                error = "unknown --log-level '" + value + "'";
            }
            out.logLevel = value;
        }
        if (!error.empty()) {
            return error;
        }
    }
    if (hookShell) {
        for (const size_t index : groups.fromCommandLine) {
            for (HookCommand* hook : {&groups.cameras[index].onFile, &groups.cameras[index].onEnd}) {
                if (!hook->empty()) {
                    hook->words = {hook->text()};
                    hook->shell = true;
                }
            }
        }
    }
    if (out.httpPort >= 0 && !is_loopback_address(out.httpHost) && !out.http.login.configured()) {
        return "--http " + out.httpHost + ":" + std::to_string(out.httpPort) +
               " lets other machines in: give it a log-in (login: in the http: section of a YAML config, "
               "see docs/vdz-record.md), or serve 127.0.0.1 only";
    }
    out.cameras = std::move(groups.cameras);
    const std::string error = complete_cameras(out.cameras);
    if (error.empty()) {
        out.warnings = secret_warnings(out.cameras, groups.fromCommandLine, configFiles);
    }
    return error;
}

const char* usage_text()
{
    return "usage: vdz-record [--id ID] --input URL [--prefix PREFIX] [--segment SECONDS] ...\n"
           "       vdz-record --config FILE [options]\n"
           "\n"
           "Records RTSP cameras into PREFIX_<unix time>.mp4 files of about SECONDS each, cut\n"
           "at the first keyframe after that, until Ctrl-C or SIGTERM (or for --duration\n"
           "seconds). Prints one line per event: time, id, what happened, and for a closed\n"
           "file its path, duration and size as read back from the file.\n"
           "\n"
           "A camera:\n"
           "  --id ID              name of the recording in the lines printed; no spaces.\n"
           "                       Needed when there are several cameras (default: camera)\n"
           "  --input URL          the camera's RTSP address, rtsp://... or rtsps://..., e.g.\n"
           "                       rtsp://192.0.2.10/stream1. Any other input ends its\n"
           "                       recording at once: \"Input address is not an RTSP address\".\n"
           "                       A password here shows in ps to every user: use --input-file\n"
           "  --input-file FILE    the input from the first line of FILE (chmod 600 FILE), e.g.\n"
           "                       rtsp://user:password@192.0.2.10/stream1. Passwords are never\n"
           "                       printed (percent-encode / ? # @ in one)\n"
           "  --prefix PREFIX      path prefix of the files (default: recordings/ID); the\n"
           "                       directory is created if missing\n"
           "  --segment SECONDS    length of one file, 1 to 86400 (default: 60)\n"
           "  --max-age DURATION   delete the camera's closed files older than this: 7d, 36h,\n"
           "                       90m, or seconds (default: keep)\n"
           "  --max-size SIZE      delete its oldest closed files while they take more than\n"
           "                       this: 500G, 20G, 700M, or bytes (default: no limit)\n"
           "  --on-file COMMAND    run COMMAND for every closed file, split at spaces and run\n"
           "                       without a shell; it finds VDZ_EVENT=file, VDZ_ID, VDZ_PATH,\n"
           "                       VDZ_START (unix time), VDZ_DURATION (s), VDZ_SIZE (bytes)\n"
           "                       and VDZ_PLAYABLE (1 or 0) in its environment\n"
           "  --on-end COMMAND     run COMMAND when a recording ends: VDZ_EVENT=end, VDZ_ID,\n"
           "                       VDZ_RAN (s), VDZ_HOW (stopped, failed, removed, changed),\n"
           "                       VDZ_RESTARTS\n"
           "  Give these again for the next camera: an option the current camera already has\n"
           "  begins a new one, e.g. --id a --input URL1 --id b --input URL2.\n"
           "\n"
           "  --config FILE        cameras from FILE. FILE.yaml (or .yml) holds defaults: and\n"
           "                       cameras: (see docs/vdz-record.md); any other name holds\n"
           "                       one camera a line, as key=value fields (id and input\n"
           "                       required):\n"
           "                         # comment\n"
           "                         id=door input=rtsp://192.0.2.10/stream1 prefix=rec/door segment=60\n"
           "                       May be combined with cameras on the command line.\n"
           "\n"
           "Options:\n"
           "  --duration SECONDS   stop every recording after this long (default: run until\n"
           "                       Ctrl-C or SIGTERM)\n"
           "  --no-restart         do not restart a recording that ended on its own (camera\n"
           "                       gone, stream broken, output not writable). By default it\n"
           "                       is restarted after 1 s, doubling up to 30 s while it keeps\n"
           "                       failing, back to 1 s once a recording has run a minute\n"
           "  --stop-timeout SECONDS\n"
           "                       on stopping, how long to wait for every recording to end\n"
           "                       before exiting anyway (default: 30)\n"
           "  --hook-shell         run the --on-file and --on-end commands with /bin/sh -c\n"
           "  --hook-jobs N        hooks running at once, 1 to 64 (default: 4); more wait\n"
           "  --hook-timeout SECONDS\n"
           "                       a hook still running after this long is killed, with\n"
           "                       whatever it started (default: 60)\n"
           "  --min-free SPACE     when the free space of a recording disk falls below this\n"
           "                       (5% of the disk, or 20G), delete the oldest closed files of\n"
           "                       the cameras on it, whichever camera made them\n"
           "  --http [ADDRESS:]PORT\n"
           "                       serve the status page (/), /api/cameras, /api/history,\n"
           "                       /api/files, /metrics and the recorded files on ADDRESS\n"
           "                       (default 127.0.0.1: this machine only; 0.0.0.0 for every\n"
           "                       network, which needs a log-in and should have TLS: the\n"
           "                       http: section of a YAML config). Off by default\n"
           "  --hash-password      print the hash of the password (or token) read from stdin,\n"
           "                       for the config's http: login:, and exit\n"
           "  --log-level LEVEL    FFmpeg's messages on stderr, each about a camera after its\n"
           "                       id: quiet, panic, fatal, error, warning, info, verbose,\n"
           "                       debug, trace (default: warning)\n"
           "  -h, --help           this text\n"
           "\n"
           "Ctrl-C or SIGTERM stops every recording; the command waits for each to close its\n"
           "file and end. A second one exits at once: the files being written then play up to\n"
           "their last complete fragment (about a second before the exit), and the next start\n"
           "on the same prefixes finishes them into classic MP4. SIGHUP rereads the config\n"
           "files: added cameras start, removed ones stop, changed ones restart, the others go\n"
           "on untouched; a config with an error is refused whole and the cameras go on as\n"
           "they were.\n"
           "\n"
           "Exit status:\n"
           "  0  stopped by the user or --duration, every recording ended\n"
           "  1  gave up: every recording ended on its own and none is restarted (--no-restart)\n"
           "  2  bad command line or config file, or an output directory that cannot be made\n"
           "  3  stopped, but exited before every recording ended (second signal, --stop-timeout)\n";
}
