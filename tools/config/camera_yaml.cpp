#include "config/camera_yaml.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "config/password_hash.h"

namespace {

class Reader {
public:
    explicit Reader(const std::string& name) : name(name) {}

    void error(const YAML::Node& node, const std::string& message)
    {
        errors.push_back(name + ":" + std::to_string(node.Mark().line + 1) + ": " + message);
    }

    // Checks that node is a map holding only the given keys.
    bool map_of(const YAML::Node& node, const char* what, const std::set<std::string>& keys)
    {
        if (!node.IsMap()) {
            error(node, std::string(what) + " must be a map of keys");
            return false;
        }
        bool ok = true;
        for (const auto& entry : node) {
            const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
            if (!keys.count(key)) {
                std::string known;
                for (const std::string& k : keys) {
                    known += (known.empty() ? "" : ", ") + k;
                }
                error(entry.first, "unknown key '" + key + "' in " + what + " (keys: " + known + ")");
                ok = false;
            }
        }
        return ok;
    }

    bool scalar(const YAML::Node& node, const std::string& key, std::string& out)
    {
        if (!node.IsScalar()) {
            error(node, key + " must be a single value");
            return false;
        }
        out = node.Scalar();
        return true;
    }

    void field(CameraSettings& camera, const YAML::Node& node, const std::string& key, const char* field)
    {
        std::string value;
        if (scalar(node, key, value)) {
            const std::string problem = set_camera_field(camera, field, value);
            if (!problem.empty()) {
                error(node, problem);
            }
        }
    }

    void hook(HookCommand& out, const YAML::Node& node, const std::string& key)
    {
        HookCommand hook;
        if (node.IsScalar()) {
            CameraSettings scratch;
            const std::string problem = set_camera_field(scratch, "on-file", node.Scalar());
            if (!problem.empty()) {
                error(node, key + " must name a command");
                return;
            }
            hook = scratch.onFile;
        } else if (node.IsSequence()) {
            for (const auto& word : node) {
                std::string text;
                if (!scalar(word, key + "'s words", text)) {
                    return;
                }
                hook.words.push_back(text);
            }
        } else if (node.IsMap() && map_of(node, key.c_str(), {"shell"})) {
            std::string text;
            if (!scalar(node["shell"], "shell", text)) {
                return;
            }
            hook.words = {text};
            hook.shell = true;
        } else {
            if (!node.IsMap()) {
                error(node, key + " must be a command, a list of words or {shell: TEXT}");
            }
            return;
        }
        if (hook.words.empty() || hook.words[0].empty()) {
            error(node, key + " must name a command");
            return;
        }
        out = hook;
    }

    // The keys a camera and the defaults share.
    void common(CameraSettings& camera, const YAML::Node& node)
    {
        for (const auto& entry : node) {
            const std::string key = entry.first.Scalar();
            const YAML::Node& value = entry.second;
            if (key == "segment") {
                field(camera, value, key, "segment");
            } else if (key == "retention" && map_of(value, "retention", {"max_age", "max_size"})) {
                if (value["max_age"]) {
                    field(camera, value["max_age"], "max_age", "max-age");
                }
                if (value["max_size"]) {
                    field(camera, value["max_size"], "max_size", "max-size");
                }
            } else if (key == "hooks" && map_of(value, "hooks", {"on_file", "on_end"})) {
                if (value["on_file"]) {
                    hook(camera.onFile, value["on_file"], "on_file");
                }
                if (value["on_end"]) {
                    hook(camera.onEnd, value["on_end"], "on_end");
                }
            }
        }
    }

    void text(const YAML::Node& node, const std::string& key, std::string& out)
    {
        if (scalar(node, key, out) && out.empty()) {
            error(node, key + " must not be empty");
        }
    }

    void hash(const YAML::Node& node, const std::string& key, std::string& out)
    {
        text(node, key, out);
        if (!out.empty() && !is_strong_password_hash(out)) {
            error(node, key + " must be a bcrypt or yescrypt hash ($2b$..., $y$...), as vdz-record --hash-password "
                              "prints");
        }
    }

    void http(const YAML::Node& node, HttpSettings& out)
    {
        if (!map_of(node, "http", {"names", "tls", "login"})) {
            return;
        }
        if (node["names"]) {
            if (!node["names"].IsSequence()) {
                error(node["names"], "names must be a list of host names");
            } else {
                for (const auto& entry : node["names"]) {
                    std::string host;
                    text(entry, "a name", host);
                    out.names.push_back(host);
                }
            }
        }
        const YAML::Node tls = node["tls"];
        if (tls && map_of(tls, "tls", {"certificate", "key"})) {
            if (!tls["certificate"] || !tls["key"]) {
                error(tls, "tls needs both certificate and key");
            } else {
                text(tls["certificate"], "certificate", out.certificate);
                text(tls["key"], "key", out.key);
            }
        }
        const YAML::Node login = node["login"];
        if (login && map_of(login, "login", {"user", "password_hash", "viewer_token_hash", "metrics_token_hash"})) {
            if (login["user"]) {
                text(login["user"], "user", out.login.user);
            }
            if (login["password_hash"]) {
                hash(login["password_hash"], "password_hash", out.login.passwordHash);
            }
            if (login["viewer_token_hash"]) {
                hash(login["viewer_token_hash"], "viewer_token_hash", out.login.viewerTokenHash);
            }
            if (login["metrics_token_hash"]) {
                hash(login["metrics_token_hash"], "metrics_token_hash", out.login.metricsTokenHash);
            }
            if (login["user"].IsDefined() != login["password_hash"].IsDefined()) {
                error(login, "login needs user and password_hash together");
            } else if (!login["password_hash"] && !login["viewer_token_hash"]) {
                error(login, "login needs user and password_hash, or viewer_token_hash");
            }
        }
        out.from = name;
    }

    void read(const YAML::Node& root, std::vector<CameraSettings>& cameras, HttpSettings* httpSettings)
    {
        if (!root.IsDefined() || root.IsNull()) {
            errors.push_back(name + ":1: empty: expected cameras:");
            return;
        }
        if (!map_of(root, "the file", {"defaults", "cameras", "http"})) {
            return;
        }
        if (root["http"]) {
            HttpSettings ignored;
            http(root["http"], httpSettings != nullptr ? *httpSettings : ignored);
        }
        CameraSettings defaults;
        if (root["defaults"] && map_of(root["defaults"], "defaults", {"segment", "retention", "hooks"})) {
            common(defaults, root["defaults"]);
        }
        const YAML::Node list = root["cameras"];
        if (!list) {
            // A file of the server's settings alone, for cameras given elsewhere, is fine.
            if (!root["http"]) {
                error(root, "no cameras: list");
            }
            return;
        }
        if (!list.IsSequence()) {
            error(list, "cameras must be a list (each camera begins with '- id: ...')");
            return;
        }
        std::map<std::string, int> lines;
        for (const auto& node : list) {
            if (!map_of(node, "a camera", {"id", "input", "input_file", "prefix", "segment", "retention", "hooks"})) {
                continue;
            }
            CameraSettings camera = defaults;
            if (!node["id"]) {
                error(node, "camera without id");
            } else {
                field(camera, node["id"], "id", "id");
            }
            if (!node["input"] && !node["input_file"]) {
                error(node, "camera without input (or input_file)");
            }
            if (node["input"]) {
                field(camera, node["input"], "input", "input");
            }
            if (node["input_file"]) {
                field(camera, node["input_file"], "input_file", "input-file");
            }
            if (node["prefix"]) {
                field(camera, node["prefix"], "prefix", "prefix");
            }
            common(camera, node);
            if (!camera.id.empty()) {
                const int line = node.Mark().line + 1;
                const auto seen = lines.emplace(camera.id, line);
                if (!seen.second) {
                    error(node, "the id '" + camera.id + "' is given twice (first on line " +
                                    std::to_string(seen.first->second) + ")");
                }
            }
            cameras.push_back(camera);
        }
    }

    std::string name;
    std::vector<std::string> errors;
};

}  // namespace

bool is_yaml_path(const std::string& path)
{
    const auto ends = [&](const std::string& end) {
        return path.size() > end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
    };
    return ends(".yaml") || ends(".yml");
}

std::string read_camera_yaml(const std::string& text, const std::string& name, std::vector<CameraSettings>& cameras,
                             HttpSettings* http)
{
    Reader reader(name);
    std::vector<CameraSettings> read;
    HttpSettings settings;
    try {
        reader.read(YAML::Load(text), read, &settings);
    } catch (const YAML::Exception& e) {
        reader.errors.push_back(name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    if (!reader.errors.empty()) {
        std::string all;
        for (const std::string& error : reader.errors) {
            all += (all.empty() ? "" : "\n") + error;
        }
        return all;
    }
    cameras.insert(cameras.end(), read.begin(), read.end());
    if (http != nullptr && !settings.from.empty()) {
        *http = settings;
    }
    return {};
}

std::string read_camera_yaml_file(const std::string& path, std::vector<CameraSettings>& cameras, HttpSettings* http)
{
    std::ifstream file(path);
    if (!file) {
        return path + ": " + std::strerror(errno);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return read_camera_yaml(text.str(), path, cameras, http);
}
