// Runs the test camera (tests/camera/test_camera.c) as a child process: a real RTSP
// server on 127.0.0.1 serving live H.264 or H.265 (and optionally audio and a second video
// stream) on /cam0 .. /cam{N-1}, over RTSP or RTSPS.
// Tests stall it with pause(), kill it with kill() and bring it back with restart().
#ifndef VDZ_TESTS_TEST_CAMERA_H
#define VDZ_TESTS_TEST_CAMERA_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "server_process.h"

struct TestCameraOptions {
    int fps = 25;
    int gop = 0;  // keyframe interval in frames; 0: equal to fps
    int paths = 1;
    int width = 320;
    int height = 240;
    // 3840x2160 at 20000 kbit/s: the camera encodes live on one thread, which takes about
    // half a core at 10 fps and a whole one at 25, so 4K tests run at 10 fps.
    int bitrateKbps = 500;
    bool audio = false;   // an audio stream after the video, in audioCodec
    enum class AudioCodec { Aac, Opus, Pcma, Pcmu };  // PCMA and PCMU: G.711 at 8 kHz
    AudioCodec audioCodec = AudioCodec::Aac;
    // The number of the picture of the same time sounded in the audio (camera/audio_marker.h),
    // on the pictures' clock: block k of the sound goes with picture k. Needs fps <= 30.
    bool audioMarker = false;
    // A second video stream after the others: the same pictures at half the size and a
    // quarter of the bitrate (marker drawn too), its keyframes subStreamKeyframeOffset frames
    // after the main stream's (-1: half the keyframe interval).
    bool subStream = false;
    int subStreamKeyframeOffset = -1;
    // RTSPS with a self-signed certificate made for this camera (tlsFingerprint()).
    bool tls = false;
    bool shared = false;  // one pipeline per path for all clients (late clients join mid-GOP)
    // Frame number drawn into every picture (frame_marker.h), counted per pipeline from 0.
    // Quality is floored so the number survives, so bitrates too low for the size overshoot.
    bool marker = false;
    std::string user, password;  // both set: clients must authenticate (basic)

    // The shapes of real cameras' streams; all combine with each other and the above.
    enum class Codec { H264, H265 };
    Codec codec = Codec::H264;
    int bframes = 0;  // B-frames between references, fixed pattern; H.264 becomes main profile
    int slices = 1;   // slices per picture
    // What the SDP says about SPS/PPS (and VPS); the stream carries them in-band before
    // every keyframe in any case.
    enum class SdpParameterSets { Keep, Omit, Garbage };
    SdpParameterSets sdpParameterSets = SdpParameterSets::Keep;
    // RTP timestamps (video and audio) wrap past 2^32 this long after a pipeline's first
    // packet; 0: the payloader's random start.
    double wrapAfterSeconds = 0;
    // Video RTP timestamps jump back by jumpBackSeconds after jumpAfterSeconds of pictures
    // and forward by jumpForwardSeconds after twice that; pictures keep their pace.
    double jumpAfterSeconds = 3;
    double jumpBackSeconds = 0;
    double jumpForwardSeconds = 0;
    // After resizeAfterSeconds of pictures the size becomes resizeWidth x resizeHeight
    // (a new keyframe with its SPS in-band); 0: no change.
    int resizeWidth = 0, resizeHeight = 0;
    double resizeAfterSeconds = 3;
    // RTP over UDP only: SETUP for RTP over the RTSP connection gets this status, 461
    // (Unsupported Transport) or 400; 0: both transports.
    int refuseTcpStatus = 0;
};

class TestCamera {
public:
    // Starts the camera and waits up to 10 s for it to listen; throws std::runtime_error
    // (with the end of the camera's stderr) if it does not.
    explicit TestCamera(TestCameraOptions options = {});
    // Kills the camera even while it is paused.
    ~TestCamera();
    TestCamera(const TestCamera&) = delete;
    TestCamera& operator=(const TestCamera&) = delete;

    std::string url(int path = 0) const;  // rtsp://127.0.0.1:PORT/camN (rtsps:// with tls)
    std::string urlWithCredentials(const std::string& user, const std::string& password,
                                   int path = 0) const;
    int port() const { return port_; }
    pid_t pid() const { return process_.pid; }  // -1 while killed
    bool running() const { return process_.pid > 0; }
    const TestCameraOptions& options() const { return options_; }

    // With tls: the SHA-256 fingerprint of the camera's certificate, as openssl prints it
    // (upper-case hex pairs joined by ':'), and the certificate itself (PEM; it is its own
    // CA, for 127.0.0.1). Empty without tls.
    const std::string& tlsFingerprint() const { return tlsFingerprint_; }
    std::string tlsCertificatePath() const;

    void pause();    // SIGSTOP: the camera stalls, its sockets stay open
    void resume();   // SIGCONT
    void kill();     // SIGKILL and reap: the camera is gone; idempotent
    // Kills the camera if it runs and starts a new one on the same port with the same
    // options, waiting for it to listen. Throws std::runtime_error on failure.
    void restart();

    // What the camera wrote to stderr so far (for failure messages).
    std::string stderrText() const;

    // The camera program: $VDZ_TEST_CAMERA if set, else the one built with the tests.
    static std::string binaryPath();

private:
    std::vector<std::string> arguments(int port) const;
    // Spawns the camera and waits for READY. Returns false only when it could not bind
    // the port (so restart() can try again); throws on other failures.
    bool start(int port);
    void makeCertificate();
    void removeCertificate();

    TestCameraOptions options_;
    ServerProcess process_;
    int port_ = 0;  // kept while killed, for restart()
    bool paused_ = false;
    int stderrFd_ = -1;  // memory file holding the camera's stderr
    std::string tlsDir_;  // holds the key and certificate while the camera lives
    std::string tlsFingerprint_;
};

// How far the camera's sound lags its pictures on their common clock: the encoder's delay,
// which RTP does not tell a receiver (AAC about 33 ms; Opus and G.711 none).
double audio_lag_seconds(TestCameraOptions::AudioCodec codec);

// Text as it goes into the user or password part of a URL.
std::string percent_encoded(const std::string& text);

#endif
