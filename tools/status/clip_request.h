// GET /api/clip?camera=ID&start=T&end=T: a camera's footage over [start, end) as one MP4
// download, made by the library from the camera's files as they lie, its size known before
// the first byte so that ranges can be answered (by the server: http/byte_ranges.h); the files it reads are kept from retention
// until it is done. With several camera= (or format=json) it answers with a link to each
// camera's clip of the same range, with its size, times and gaps (JSON), for the page to show
// and download one by one. Times are RFC 3339 or Unix seconds.
#ifndef VDZ_TOOLS_STATUS_CLIP_REQUEST_H
#define VDZ_TOOLS_STATUS_CLIP_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http_route.h"
#include "retention/files_in_use.h"

struct SaveMP4Clip;

// A clip being served: its bytes, and the hold on its files, until the response is done.
class ServedClip final : public ByteSource {
public:
    ServedClip(SaveMP4Clip* clip, std::shared_ptr<void> hold);
    ~ServedClip() override;
    ServedClip(const ServedClip&) = delete;
    ServedClip& operator=(const ServedClip&) = delete;

    uint64_t size() const override;
    // A file gone or changed since the plan: 0 or less, and the response ends early.
    long read(uint64_t offset, char* buffer, size_t length) override;

private:
    SaveMP4Clip* clip;
    std::shared_ptr<void> hold;
};

// A time of a request: RFC 3339 ("2026-12-25T10:03:20Z", "...20.5+01:00") or Unix seconds
// ("1798190600", "1798190600.25"). false for anything else.
bool parse_request_time(const std::string& text, double& seconds);

// A camera's file prefix by its id; empty for an unknown camera.
using CameraPrefix = std::function<std::string(const std::string& camera)>;

// The answer to /api/clip with these camera= values and start= and end= texts (empty when
// missing); links: the JSON answer whatever the cameras. inUse, when given, keeps the clip's
// files from retention while it is served.
HttpResponse answer_clip_request(const std::vector<std::string>& cameras, const std::string& start,
                                 const std::string& end, bool links, const CameraPrefix& prefixOf, FilesInUse* inUse);

// The name a download of camera's [start, end) gets: camera_20261225T100320Z-20261225T100745Z.mp4,
// the camera's id with anything but letters, digits, '-', '_' and '.' made '_'.
std::string clip_file_name(const std::string& camera, double start, double end);

#endif
