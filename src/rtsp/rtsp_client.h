// A camera reader over one RTSP connection: OPTIONS, DESCRIBE (following redirects), SETUP
// of every wanted media interleaved on the connection, PLAY, keep-alive and TEARDOWN, and the
// RTP that comes back turned into access units per media. What it cannot read (UDP only, a
// codec or packetization it does not know, an SDP it does not parse) it says, so the caller
// can read the camera through libavformat instead.
#ifndef VDZ_RTSP_RTSP_CLIENT_H
#define VDZ_RTSP_RTSP_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtsp/access_unit.h"
#include "rtsp/authentication.h"
#include "rtsp/connection.h"
#include "rtsp/read_pace.h"
#include "rtsp/receive_buffer.h"
#include "rtsp/rtp_clock.h"
#include "rtsp/rtsp_message.h"
#include "rtsp/rtsp_url.h"
#include "rtsp/session_description.h"
#include "rtsp/stop_signal.h"

namespace rtsp {

struct ClientSettings {
    std::string url;  // rtsp:// or rtsps://, credentials in it if the camera wants them
    int timeoutMs = 5000;  // the longest silence of the camera at any step
    // From PLAY's answer to the first media packet, when a camera starting its encoder may
    // take longer (0: timeoutMs).
    int firstMediaTimeoutMs = 0;
    bool video = true;
    bool audio = true;
    // A camera whose SDP has sound to play goes to libavformat's reader: for a caller that
    // has not shown this reader records that sound alike.
    bool soundToLibavformat = false;
    TlsSettings tls;
    DepacketizerOptions depacketizing;
    std::string userAgent = "vodevidedazod";
    // Hand over each RTCP sender report too, in its place among the units, for a caller that
    // ties the streams' clocks together.
    bool passSenderReports = false;
    // While playing and paced (pace_reads), how long a read that emptied the socket waits
    // before the next; a stop cuts the pause short. longestPauseMs 0: no pause.
    ReadPace readPace;
    // Where the conversation is told, for whoever follows a camera closely: each request's
    // method and address, each answer's status, the SDP. Never a header (credentials).
    std::function<void(const std::string&)> log;
};

// A media being played: what the SDP says of it and how its packets are read.
struct PlayedMedia {
    MediaDescription description;
    std::string controlUrl;
    uint8_t rtpChannel = 0;
    uint8_t rtcpChannel = 1;
    std::unique_ptr<Depacketizer> depacketizer;
    TimestampUnwrap clock;
    SequenceGaps sequence;
    std::optional<SenderReport> lastSenderReport;
    // The RTP time the camera named for the start of play (RTP-Info), if it named one.
    std::optional<uint32_t> playRtpTime;
    uint64_t packets = 0;
    uint64_t wrongPayloadType = 0;
};

struct StartResult {
    enum class Outcome { Playing, UseLibavformat, Failed, Stopped };
    // The failures a caller may want to say in words of its own.
    enum class Refusal { None, TooManyRedirects, RedirectNotRtsp };
    Outcome outcome = Outcome::Failed;
    std::string message;  // one line: why not Playing
    Refusal refusal = Refusal::None;
};

struct ReceivedUnit {
    size_t media = 0;  // index into media()
    AccessUnit unit;
    // With ClientSettings::passSenderReports: a sender report of the media instead of a unit.
    std::optional<SenderReport> senderReport;
};

class RtspClient {
public:
    static constexpr int kMaxRedirects = 5;
    // 401 answers to one request, and to all of a session's, before it gives up: a stale
    // nonce may be renewed, a camera that challenges for ever is left.
    static constexpr int kMaxChallengesPerRequest = 3;
    static constexpr int kMaxChallenges = 12;

    RtspClient(ClientSettings settings, const StopSignal& stop);
    ~RtspClient();  // tears the session down, without waiting for the camera's answer
    RtspClient(const RtspClient&) = delete;
    RtspClient& operator=(const RtspClient&) = delete;

    StartResult start();
    const std::vector<PlayedMedia>& media() const { return played; }
    std::string range() const { return session.range; }
    // Where play began, in microseconds, as PLAY's answer says it (Range: npt=...).
    std::optional<int64_t> play_start_micros() const { return playStartMicros; }

    enum class ReadOutcome { Units, Closed, TimedOut, Stopped, Failed };
    // Waits for the camera, reads what it sent in one large read, and appends the access
    // units it completed (none is possible). Anything but Units ends the session; error()
    // then says why. TimedOut: no RTP packet of the media set up for the time-out, whatever
    // else the camera sent.
    ReadOutcome read(std::vector<ReceivedUnit>& units);
    const std::string& error() const { return lastError; }

    // The same for a caller that waits on many cameras at once (epoll): once playing, the
    // socket to wait on, a read of what is there without waiting (Units, maybe none), and
    // the keep-alive and the stall rule, due at deadline(). A keep-alive waits at most
    // writeLimitMs for the socket to take it.
    int socket() const;
    ReadOutcome read_ready(std::vector<ReceivedUnit>& units);
    bool has_buffered_input() const;
    // A media packet came since PLAY.
    bool media_seen() const { return mediaSeen; }
    ReadOutcome keep_up(int writeLimitMs);
    std::chrono::steady_clock::time_point deadline() const;

    // Frames on channels never set up, and bytes that began no RTSP item.
    uint64_t unknown_channel_frames() const { return unknownChannelFrames; }
    // Access units that came before PLAY was answered beyond what is kept of them.
    uint64_t units_dropped_before_play() const { return droppedBeforePlay; }
    uint64_t garbage_bytes() const { return garbageBytes; }
    uint64_t keep_alives_sent() const { return keepAlives; }

    // Whether read() may pause between reads (see ReadPace): off until told, for a caller
    // that wants each unit as soon as it comes at times, such as when it dates a file.
    void pace_reads(bool on) { paced = on; }

private:
    using Clock = std::chrono::steady_clock;

    StartResult describe_following_redirects(std::optional<RtspResponse>& answer);
    StartResult set_up_media(const RtspResponse& describeAnswer);
    bool connect_to(const RtspUrl& url, StartResult& failure);
    // Sends a request and waits for its answer, answering 401s; false with lastError set.
    bool transact(const std::string& method, const std::string& url, const std::string& headers,
                  RtspResponse& answer, StartResult::Outcome& failure);
    bool send_request(const std::string& method, const std::string& url, const std::string& headers, int& cseq,
                      int writeLimitMs);
    // Reads until the answer of `cseq` comes, handling the frames that come before it.
    bool await_answer(int cseq, RtspResponse& answer, StartResult::Outcome& failure);
    // One read into the buffer and everything complete in it taken; false when the session ends.
    bool receive_once(int timeoutMs, ReadOutcome& outcome);
    void note_read(size_t bytes, size_t room);
    // Waits out what is left of the pause since the last read; false on a stop.
    bool pause_before_read();
    // The longest silence of the media allowed now.
    int media_silence_limit_ms() const;
    bool receive_ready(ReadOutcome& outcome);
    bool take_received(const IoResult& got, ReadOutcome& outcome);
    void take_frame(const InterleavedFrame& frame);
    void hand_over(std::vector<ReceivedUnit>& units);
    bool keep_alive_if_due(int writeLimitMs);
    void note_play_answer(const RtspResponse& answer);
    void tear_down();
    std::string session_header() const;

    ClientSettings settings;
    const StopSignal& stop;
    RtspUrl url;            // where the session is, after redirects
    std::optional<Authenticator> authenticator;
    std::unique_ptr<Connection> connection;
    ReceiveBuffer buffer;
    SessionDescription session;
    std::vector<PlayedMedia> played;
    std::vector<ReceivedUnit> pendingUnits;     // completed while waiting for an answer
    size_t pendingBytes = 0;
    std::vector<RtspResponse> answers;  // answers taken by receive_once, in the order they came
    std::string sessionId;
    std::string aggregateUrl;
    int sessionTimeoutSeconds = 60;
    bool getParameterAllowed = false;
    bool playing = false;
    int nextCseq = 1;
    int challenges = 0;
    Clock::time_point lastRequest;
    Clock::time_point lastMedia;  // the last RTP packet of a media set up: the stall rule counts from it
    std::optional<int64_t> playStartMicros;
    bool mediaTaken = false;      // in the read being parsed
    bool mediaSeen = false;       // since PLAY
    bool socketEmptied = false;   // the last read took less than it had room for
    size_t lastReadBytes = 0;
    Clock::time_point lastRead;
    int pauseMs = 0;              // before the next read, counted from lastRead
    bool paced = false;
    std::string lastError;
    uint64_t unknownChannelFrames = 0;
    uint64_t garbageBytes = 0;
    uint64_t garbageRun = 0;
    uint64_t keepAlives = 0;
    uint64_t droppedBeforePlay = 0;
    std::vector<AccessUnit> scratch;
};

}  // namespace rtsp

#endif
