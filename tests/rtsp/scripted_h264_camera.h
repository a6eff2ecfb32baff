// The scripted server's answers of a camera that does everything right: H.264 on one track,
// a session time-out of 2 s, and its stream started at PLAY.
#ifndef VDZ_TESTS_RTSP_SCRIPTED_H264_CAMERA_H
#define VDZ_TESTS_RTSP_SCRIPTED_H264_CAMERA_H

#include <string>

#include "scripted_rtsp_server.h"

inline std::string sdp_of(const std::string& media)
{
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\na=control:*\r\n" + media;
}

inline const std::string kH264Media = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHg==,aMuM\r\na=control:track1\r\n";

inline void play_h264(const ScriptedRtspServer::Request& request, ScriptedRtspServer::Peer& peer)
{
    if (request.method == "OPTIONS") {
        peer.send(ScriptedRtspServer::answer(request, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n"));
    } else if (request.method == "DESCRIBE") {
        peer.send(ScriptedRtspServer::answer(request, 200, "Content-Base: " + request.url + "/\r\nContent-Type: application/sdp\r\n",
                                             sdp_of(kH264Media)));
    } else if (request.method == "SETUP") {
        peer.send(ScriptedRtspServer::answer(request, 200,
                                             "Session: 4711;timeout=2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    } else if (request.method == "PLAY") {
        peer.send(ScriptedRtspServer::answer(request, 200, "Session: 4711\r\n"));
        peer.stream();
    } else {
        peer.send(ScriptedRtspServer::answer(request, 200, "Session: 4711\r\n"));
    }
}

#endif
