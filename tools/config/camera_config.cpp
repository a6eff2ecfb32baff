#include "config/camera_config.h"

#include "config/camera_yaml.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

std::string read_camera_config(std::istream& text, const std::string& name, std::vector<CameraSettings>& cameras)
{
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        const std::string where = name + ":" + std::to_string(number) + ": ";
        std::istringstream fields(line);
        std::string field;
        if (!(fields >> field) || field[0] == '#') {
            continue;
        }
        CameraSettings camera;
        std::set<std::string> seen;
        do {
            const size_t equals = field.find('=');
            if (equals == std::string::npos || equals == 0) {
                return where + "expected key=value, got a field without '='";
            }
            const std::string key = field.substr(0, equals);
            if (!is_camera_field(key)) {
                return where + "unknown key '" + key + "' (keys: " + camera_field_names() + ")";
            }
            if (!seen.insert(key).second) {
                return where + "'" + key + "' is given twice";
            }
            const std::string error = set_camera_field(camera, key, field.substr(equals + 1));
            if (!error.empty()) {
                return where + error;
            }
        } while (fields >> field);
        if (!seen.count("id")) {
            return where + "no id= on this line";
        }
        if (!seen.count("input") && !seen.count("input-file")) {
            return where + "no input= (or input-file=) on this line";
        }
        cameras.push_back(camera);
    }
    if (text.bad()) {
        return name + ": read error";
    }
    return {};
}

std::string read_camera_config_file(const std::string& path, std::vector<CameraSettings>& cameras,
                                    HttpSettings* http)
{
    if (is_yaml_path(path)) {
        return read_camera_yaml_file(path, cameras, http);
    }
    std::ifstream file(path);
    if (!file) {
        return path + ": " + std::strerror(errno);
    }
    return read_camera_config(file, path, cameras);
}
