// The one-line config file of cameras (--config FILE, any name but *.yaml and *.yml, which
// are read by camera_yaml.h): one camera a line, as key=value fields
// separated by spaces or tabs, with the keys of the command line's camera options:
//
//   # id        input                                    prefix               segment
//   id=door     input=rtsp://user:pw@192.0.2.10/stream1  prefix=rec/door      segment=60
//   id=yard     input=rtsp://192.0.2.11/h264
//
// Blank lines and lines whose first non-blank character is # are skipped. Values cannot
// contain spaces (percent-encode them in URLs). Relative prefixes are taken from the
// current directory, as on the command line.
#ifndef VDZ_TOOLS_CONFIG_CAMERA_CONFIG_H
#define VDZ_TOOLS_CONFIG_CAMERA_CONFIG_H

#include <istream>
#include <string>
#include <vector>

#include "config/camera_settings.h"
#include "config/http_settings.h"

// Appends the cameras of the text to cameras; returns "NAME:LINE: what is wrong" on the
// first bad line, empty on success.
std::string read_camera_config(std::istream& text, const std::string& name, std::vector<CameraSettings>& cameras);

// The same for a file, or the YAML reader for *.yaml and *.yml (with its http: section, for
// http when given); a file that cannot be read is an error too. A YAML file may return
// several errors, one a line.
std::string read_camera_config_file(const std::string& path, std::vector<CameraSettings>& cameras,
                                    HttpSettings* http = nullptr);

#endif
