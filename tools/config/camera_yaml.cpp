#include "config/camera_yaml.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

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
            if (key == "segment" || key == "audio") {
                field(camera, value, key, key.c_str());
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

    void read(const YAML::Node& root, std::vector<CameraSettings>& cameras)
    {
        if (!root.IsDefined() || root.IsNull()) {
            errors.push_back(name + ":1: empty: expected cameras:");
            return;
        }
        if (!map_of(root, "the file", {"defaults", "cameras"})) {
            return;
        }
        CameraSettings defaults;
        if (root["defaults"] && map_of(root["defaults"], "defaults", {"segment", "audio", "retention", "hooks"})) {
            common(defaults, root["defaults"]);
        }
        const YAML::Node list = root["cameras"];
        if (!list) {
            error(root, "no cameras: list");
            return;
        }
        if (!list.IsSequence()) {
            error(list, "cameras must be a list (each camera begins with '- id: ...')");
            return;
        }
        std::map<std::string, int> lines;
        for (const auto& node : list) {
            if (!map_of(node, "a camera", {"id", "input", "prefix", "segment", "audio", "retention", "hooks"})) {
                continue;
            }
            CameraSettings camera = defaults;
            for (const char* required : {"id", "input"}) {
                if (!node[required]) {
                    error(node, std::string("camera without ") + required);
                } else {
                    field(camera, node[required], required, required);
                }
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

std::string read_camera_yaml(const std::string& text, const std::string& name, std::vector<CameraSettings>& cameras)
{
    Reader reader(name);
    std::vector<CameraSettings> read;
    try {
        reader.read(YAML::Load(text), read);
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
    return {};
}

std::string read_camera_yaml_file(const std::string& path, std::vector<CameraSettings>& cameras)
{
    std::ifstream file(path);
    if (!file) {
        return path + ": " + std::strerror(errno);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return read_camera_yaml(text.str(), path, cameras);
}
