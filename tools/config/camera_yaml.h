// The YAML config file of cameras (--config FILE.yaml):
//
//   defaults:                 # for every camera that does not say otherwise
//     segment: 60
//     retention: {max_age: 7d, max_size: 500G}
//     hooks:
//       on_file: /usr/local/bin/upload --bucket cams        # argv split at spaces, no shell
//       on_end: [/usr/local/bin/notify, "camera ended"]      # argv as listed
//   cameras:
//     - id: door
//       input: rtsp://user:password@192.0.2.10/stream1
//       prefix: recordings/door
//       retention: {max_size: 20G}
//       hooks:
//         on_file: {shell: 'cp "$VDZ_PATH" /mnt/backup/'}    # run with /bin/sh -c
//     - id: yard
//       input_file: /etc/vodevidedazod/yard.input              # the input from this file
//   http: {...}               # the status server's log-in, TLS and names: config/http_settings.h
//
// Every error found is returned, as "FILE:LINE: what is wrong", one a line; a file with
// any error gives no camera.
#ifndef VDZ_TOOLS_CONFIG_CAMERA_YAML_H
#define VDZ_TOOLS_CONFIG_CAMERA_YAML_H

#include <string>
#include <vector>

#include "config/camera_settings.h"
#include "config/http_settings.h"

bool is_yaml_path(const std::string& path);

// Parses YAML text; name is the file name the errors begin with. http, when given, gets the
// http: section, if the file has one.
std::string read_camera_yaml(const std::string& text, const std::string& name, std::vector<CameraSettings>& cameras,
                             HttpSettings* http = nullptr);
std::string read_camera_yaml_file(const std::string& path, std::vector<CameraSettings>& cameras,
                                  HttpSettings* http = nullptr);

#endif
