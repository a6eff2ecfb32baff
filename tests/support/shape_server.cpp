/*
 * Ties one server process to the lifetime of an object. The constructor turns the options into
 * command-line arguments and keeps the process, whose port url() puts into the addresses it
 * builds. The stderr file stays open as long as the object, so stderrText() works while the server
 * runs.
 */
#include "shape_server.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

ShapeServer::ShapeServer(ShapeServerOptions options) : options_(options)
{
    char endless[32];
    std::snprintf(endless, sizeof endless, "%.3f", options_.endlessAfterSeconds);
    stderrFd_ = make_stderr_file("shape-server-stderr");
    try {
        process_ = start_server_process({binaryPath(), "--fps", std::to_string(options_.fps), "--endless-after", endless,
                                         "--h264", streamPath(TestCameraOptions::Codec::H264), "--h265",
                                         streamPath(TestCameraOptions::Codec::H265), "--exit-with-stdin"},
                                        stderrFd_);
    } catch (...) {
        ::close(stderrFd_);
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here and in the branch below.
        throw;
    }
    // A port that could not be bound is reported by an empty process, not by an exception.
    if (process_.pid <= 0) {
        ::close(stderrFd_);
        throw std::runtime_error("shape server could not bind a port");
    }
}

ShapeServer::~ShapeServer()
{
    stop_server_process(process_);
    ::close(stderrFd_);
}

std::string ShapeServer::url(TestCameraOptions::Codec codec, Shape shape) const
{
    // The codec picks the first part of the path and the shape adds to it: H265 with EndlessFu
    // ends in "/h265/endless-fu", Plain in "/h265" alone.
    std::string url = "rtsp://127.0.0.1:" + std::to_string(process_.port) +
                      (codec == TestCameraOptions::Codec::H265 ? "/h265" : "/h264");
    switch (shape) {
    case Shape::Plain:
        break;
    case Shape::JoinMidFu:
        url += "/join-mid-fu";
        break;
    case Shape::EndlessFu:
        url += "/endless-fu";
        break;
    }
    return url;
}

std::string ShapeServer::stderrText() const
{
    return stderr_file_text(stderrFd_);
}

std::string ShapeServer::binaryPath()
{
    return VDZ_SHAPE_SERVER_BINARY;
}

std::string ShapeServer::streamPath(TestCameraOptions::Codec codec)
{
    return codec == TestCameraOptions::Codec::H265 ? VDZ_SHAPE_STREAM_H265 : VDZ_SHAPE_STREAM_H264;
}
