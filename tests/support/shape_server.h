// Runs the tests' own RTSP server (tests/camera/rtsp_shape_server.cpp) as a child process:
// H.264 and H.265 streams with the frame marker, plain or in shapes that GStreamer's server
// cannot make, each session from the stream's first picture (a keyframe, number 0).
#ifndef VDZ_TESTS_SHAPE_SERVER_H
#define VDZ_TESTS_SHAPE_SERVER_H

#include <string>

#include "server_process.h"
#include "test_camera.h"

struct ShapeServerOptions {
    int fps = 25;  // the streams hold 1500 pictures of 320x240, a keyframe every 25, and loop
    // The unit that never ends begins at the first keyframe this many seconds into a session.
    double endlessAfterSeconds = 0;
};

class ShapeServer {
public:
    enum class Shape {
        Plain,      // the stream as it is
        JoinMidFu,  // the first packet is the second part of a fragmented slice
        EndlessFu,  // a fragmented slice that never ends, the stream going on inside it
    };

    // Starts the server and waits for it to listen; throws std::runtime_error if it does not.
    explicit ShapeServer(ShapeServerOptions options = {});
    ~ShapeServer();
    ShapeServer(const ShapeServer&) = delete;
    ShapeServer& operator=(const ShapeServer&) = delete;

    std::string url(TestCameraOptions::Codec codec, Shape shape = Shape::Plain) const;
    int port() const { return process_.port; }
    const ShapeServerOptions& options() const { return options_; }
    std::string stderrText() const;

    static std::string binaryPath();
    // The elementary streams it serves (Annex B).
    static std::string streamPath(TestCameraOptions::Codec codec);

private:
    ShapeServerOptions options_;
    ServerProcess process_;
    int stderrFd_ = -1;
};

#endif
