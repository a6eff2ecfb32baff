/*
 * Opens an RTSP session over one connection and turns the interleaved frames that follow into
 * access units. start() goes through OPTIONS, DESCRIBE, SETUP for each chosen stream and PLAY;
 * after that the caller either blocks in read() or does its own polling with keep_up(), deadline()
 * and read_ready(). Both ways end in take_received(), which splits the buffer into answers and
 * frames, and take_frame(), which gathers units in pendingUnits until hand_over(). Answers share
 * the connection with media, so frames that arrive while a request is waiting are kept for the
 * first read. Failures leave their text in lastError.
 */
#include "rtsp/rtsp_client.h"

#include <algorithm>

#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

// The largest item (headers and body within MessageLimits, or a 64 KiB frame) plus a read.
constexpr size_t kBufferBytes = 256 * 1024;
// Bytes that begin no item, in a row, before the session is given up as not RTSP.
constexpr uint64_t kMaxGarbageRun = 64 * 1024;
// A short limit of its own, since the destructor also goes through this write.
constexpr int kTeardownWriteMs = 200;
// What is kept of the access units that come before PLAY is answered: a server may start
// sending a little early, but a flood while the answer is awaited must not grow memory.
constexpr size_t kMaxPendingBytes = 8u << 20;

// Guards text the camera chose before it goes into a request: a space would split the request line
// and a line break would begin a new header. The cast keeps bytes of 0x80 and above from counting
// as negative, and so as control characters, where char is signed. Empty text is refused too.
bool fit_for_request(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return !text.empty();
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

StartResult result(StartResult::Outcome outcome, std::string message)
{
    return {outcome, std::move(message)};
}

// Gives "404 Not Found", or just "404" when the camera sent no reason.
std::string status_text(const RtspResponse& answer)
{
    return std::to_string(answer.status) + (answer.reason.empty() ? "" : " " + answer.reason);
}

// "RTP/AVP/TCP;unicast;interleaved=0-1": the channels the server chose, if it chose TCP.
bool interleaved_channels(const std::string& transport, uint8_t& rtp, uint8_t& rtcp)
{
    const std::vector<std::string_view> fields = split_fields(transport, ';');
    const bool tcp = !fields.empty() && starts_with_ignoring_case(fields[0], "RTP/AVP/TCP");
    for (std::string_view field : fields) {
        // Some servers name channels behind a bare RTP/AVP: the channels say it is TCP.
        if (!starts_with_ignoring_case(field, "interleaved=")) {
            continue;
        }
        // 12 is the length of "interleaved=". From "4-5" the channels are 4 and 5; from a lone "4"
        // the RTCP channel is taken to be the next one, 5.
        const std::string_view range = field.substr(12);
        const size_t dash = range.find('-');
        const auto first = parse_decimal(range.substr(0, dash), 255);
        if (!first) {
            return false;
        }
        rtp = static_cast<uint8_t>(*first);
        const auto second = dash == std::string_view::npos ? std::nullopt : parse_decimal(range.substr(dash + 1), 255);
        rtcp = second ? static_cast<uint8_t>(*second) : static_cast<uint8_t>(rtp + 1);
        return true;
    }
    return tcp;  // TCP without channels named: the ones asked for
}

}  // namespace

RtspClient::RtspClient(ClientSettings settings, const StopSignal& stop)
    : settings(std::move(settings)), stop(stop), buffer(kBufferBytes)
{
}

RtspClient::~RtspClient()
{
    tear_down();
}

// Starts afresh for each address tried. Unparsed bytes and waiting answers belong to the old
// connection and would be mistaken for the new one's, so they go before the new connection is
// opened.
bool RtspClient::connect_to(const RtspUrl& target, StartResult& failure)
{
    connection.reset();
    buffer.consume(buffer.size());
    answers.clear();
    std::string error;
    bool stopped = false;
    connection = open_connection(target, settings.tls, stop, settings.timeoutMs, error, stopped);
    if (!connection) {
        failure = result(stopped ? StartResult::Outcome::Stopped : StartResult::Outcome::Failed, error);
        lastError = error;
        return false;
    }
    return true;
}

std::string RtspClient::session_header() const
{
    return sessionId.empty() ? std::string() : "Session: " + sessionId + "\r\n";
}

// Writes one request and returns without waiting for its answer; cseq tells the caller which
// answer to look for. The headers passed in must each end in CRLF, as the blank line that closes
// the request is added here.
bool RtspClient::send_request(const std::string& method, const std::string& target, const std::string& headers,
                              int& cseq, int writeLimitMs)
{
    if (!fit_for_request(target)) {
        lastError = "the camera named an address that cannot go into a request";
        return false;
    }
    cseq = nextCseq++;
    if (settings.log) {
        settings.log("RTSP request: " + method + " " + target);
    }
    std::string request = method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                          "\r\nUser-Agent: " + settings.userAgent + "\r\n" + headers + "\r\n";
    const IoResult sent = connection->write_all(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                                writeLimitMs);
    // Noted even when the write failed, as the keep-alive interval runs from the last attempt.
    lastRequest = Clock::now();
    if (sent.status != IoResult::Status::Done) {
        lastError = sent.status == IoResult::Status::Stopped ? "stopped"
                    : sent.status == IoResult::Status::TimedOut
                        ? "the camera took no request for " + std::to_string(writeLimitMs) + " ms"
                        : "cannot send to the camera: " + sent.error;
        return false;
    }
    return true;
}

// Waits for one read and parses all it completes. False means the connection is of no more use or
// the time ran out, and outcome says which.
bool RtspClient::receive_once(int timeoutMs, ReadOutcome& outcome)
{
    size_t available = 0;
    // Asking for half the buffer, 128 KiB, makes it move the unparsed tail to the front whenever
    // less than that is free at the back.
    uint8_t* room = buffer.room(kBufferBytes / 2, available);
    // Parsing goes on until an item is incomplete, so a full buffer here holds one unfinished item
    // that could never be completed.
    if (available == 0) {
        outcome = ReadOutcome::Failed;
        lastError = "the camera sent an item larger than the reader takes";
        return false;
    }
    const IoResult got = connection->read_some(room, available, timeoutMs);
    note_read(got.bytes, available);
    return take_received(got, outcome);
}

// Does the same as receive_once without waiting. Nothing to read is a success here, and
// lastReadBytes of 0 lets read() tell it from a read that brought something.
bool RtspClient::receive_ready(ReadOutcome& outcome)
{
    size_t available = 0;
    uint8_t* room = buffer.room(kBufferBytes / 2, available);
    if (available == 0) {
        outcome = ReadOutcome::Failed;
        lastError = "the camera sent an item larger than the reader takes";
        return false;
    }
    const IoResult got = connection->read_ready(room, available);
    // Noted before the parsing, so that the time between reads is not stretched by the work on
    // what they brought.
    note_read(got.bytes, available);
    if (got.status == IoResult::Status::Done && got.bytes == 0) {
        outcome = ReadOutcome::Units;
        return true;
    }
    return take_received(got, outcome);
}

// Parses the buffer item by item until what is left is incomplete, which is the one way to return
// true. Frames go to take_frame and answers to the answers list, so one read may bring both.
bool RtspClient::take_received(const IoResult& got, ReadOutcome& outcome)
{
    switch (got.status) {
    case IoResult::Status::Done:
        break;
    case IoResult::Status::Closed:
        outcome = ReadOutcome::Closed;
        lastError = "the camera closed the connection";
        return false;
    case IoResult::Status::TimedOut:
        outcome = ReadOutcome::TimedOut;
        lastError = "the camera sent nothing for " + std::to_string(settings.timeoutMs / 1000) + " s";
        return false;
    case IoResult::Status::Stopped:
        outcome = ReadOutcome::Stopped;
        lastError = "stopped";
        return false;
    case IoResult::Status::Failed:
        outcome = ReadOutcome::Failed;
        lastError = "reading from the camera failed: " + got.error;
        return false;
    }
    buffer.filled(got.bytes);
    mediaTaken = false;
    for (;;) {
        ParsedItem item = parse_next_item(buffer.data(), buffer.size());
        switch (item.kind) {
        case ItemKind::Incomplete:
            // The clock is read once for the whole batch, not for each packet. Just frames that
            // take_frame accepted as media set the flag, so answers and RTCP do not hide a camera
            // that has stopped sending.
            if (mediaTaken) {
                lastMedia = Clock::now();
                mediaSeen = true;
            }
            outcome = ReadOutcome::Units;
            return true;
        case ItemKind::Frame:
            garbageRun = 0;
            take_frame(item.frame);
            break;
        case ItemKind::Response:
            garbageRun = 0;
            // An item with a method is a request from the server; without one it is an answer.
            if (item.response.method.empty()) {
                answers.emplace_back(std::move(item.response));
            }  // a request of the server's own needs no answer from a player
            break;
        case ItemKind::Garbage:
            garbageBytes += item.consumed;
            // The run is set back by a frame or a response, so stray bytes between good items do
            // not add up to a failure. A run of exactly 65536 bytes is still borne.
            garbageRun += item.consumed;
            if (garbageRun > kMaxGarbageRun) {
                outcome = ReadOutcome::Failed;
                lastError = "the camera sends bytes that are not RTSP";
                return false;
            }
            break;
        case ItemKind::Refused:
            outcome = ReadOutcome::Failed;
            lastError = "the camera sent " + item.error;
            return false;
        }
        // Every kind that gets here must have consumed something, or the same bytes would be
        // parsed for ever. An incomplete item returns before this and stays in the buffer for the
        // next read.
        buffer.consume(item.consumed);
    }
}

// Finds the stream by the frame's channel, then takes it as RTCP or RTP. Units are tagged with the
// stream's index in played, so that order must not change once frames can arrive.
void RtspClient::take_frame(const InterleavedFrame& frame)
{
    for (size_t i = 0; i < played.size(); ++i) {
        PlayedMedia& media = played[i];
        if (frame.channel == media.rtcpChannel) {
            // Other RTCP packets, with no sender report in them, are dropped without being
            // counted.
            if (auto report = find_sender_report(frame.data, frame.size)) {
                media.lastSenderReport = report;
                if (settings.passSenderReports) {
                    ReceivedUnit item;
                    item.media = i;
                    item.senderReport = report;
                    pendingUnits.push_back(std::move(item));
                }
            }
            return;
        }
        if (frame.channel != media.rtpChannel) {
            continue;
        }
        const auto packet = parse_rtp_packet(frame.data, frame.size);
        // Checked before the sequence number is noted, so a packet of another payload type does
        // not show up as a gap in this stream. Packets that do not parse are counted here as well.
        if (!packet || packet->payloadType != media.description.payloadType) {
            ++media.wrongPayloadType;
            return;
        }
        const SequenceGaps::Verdict verdict = media.sequence.note(packet->sequence);
        // A stale packet leaves before its timestamp reaches the clock, which would otherwise step
        // back and carry that step into the units.
        if (verdict == SequenceGaps::Verdict::Stale) {
            return;
        }
        ++media.packets;
        mediaTaken = true;
        // The vector is used again for each packet and push adds to its end, so what the last
        // packet left must go first.
        scratch.clear();
        media.depacketizer->push(*packet, media.clock.unwrap(packet->timestamp),
                                 verdict == SequenceGaps::Verdict::AfterGap, scratch);
        for (AccessUnit& unit : scratch) {
            // The limit holds until PLAY is answered. A unit that would pass 8 MiB is dropped by
            // itself, and a smaller one after it may still be kept.
            if (!playing && pendingBytes + unit.data.size() > kMaxPendingBytes) {
                ++droppedBeforePlay;
                continue;
            }
            pendingBytes += unit.data.size();
            pendingUnits.push_back({i, std::move(unit), std::nullopt});
        }
        return;
    }
    ++unknownChannelFrames;
}

// Reads until the answer to cseq turns up. Media frames that come in the meantime are parsed as
// usual and stay in pendingUnits for the first read().
bool RtspClient::await_answer(int cseq, RtspResponse& answer, StartResult::Outcome& failure)
{
    // The whole wait is bounded: frames that keep coming do not keep a missing answer waiting.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
    for (;;) {
        for (RtspResponse& waiting : answers) {
            // An answer whose cseq() is negative cannot be matched by number and is taken as the
            // one awaited.
            if (waiting.cseq() == cseq || waiting.cseq() < 0) {
                answer = std::move(waiting);
                answers.clear();  // earlier ones answered requests nobody waits for
                return true;
            }
        }
        answers.clear();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        ReadOutcome outcome = ReadOutcome::TimedOut;
        // With no time left nothing is read, and outcome keeps its first value, TimedOut.
        if (left <= 0 || !receive_once(static_cast<int>(left), outcome)) {
            if (left <= 0 || outcome == ReadOutcome::TimedOut) {
                lastError = "the camera did not answer within " + std::to_string(settings.timeoutMs / 1000) + " s";
            }
            // Of all the ways a read can end, a stop is the one the caller must tell apart; the
            // others count as a failure, with the reason in lastError.
            failure = outcome == ReadOutcome::Stopped ? StartResult::Outcome::Stopped : StartResult::Outcome::Failed;
            return false;
        }
    }
}

// Sends a request and waits for its answer, trying again with credentials when the camera asks for
// them. True means an answer other than 401 came, whatever its status, so callers still have to
// check for 200.
bool RtspClient::transact(const std::string& method, const std::string& target, const std::string& headers,
                          RtspResponse& answer, StartResult::Outcome& failure)
{
    for (int asked = 0;; ++asked) {
        // Put together again on each round, because a challenge changes what the authenticator has
        // to say.
        std::string all = headers + session_header();
        if (authenticator) {
            const std::string authorization = authenticator->authorization(method, target);
            if (!authorization.empty()) {
                all += "Authorization: " + authorization + "\r\n";
            }
        }
        int cseq = 0;
        // Set anew for each round, so the refusals further down can return without setting it.
        failure = StartResult::Outcome::Failed;
        if (!send_request(method, target, all, cseq, settings.timeoutMs)) {
            // The write reports a stop as a plain false, so the signal itself is asked.
            if (stop.raised()) {
                failure = StartResult::Outcome::Stopped;
            }
            return false;
        }
        if (!await_answer(cseq, answer, failure)) {
            return false;
        }
        if (settings.log) {
            settings.log("RTSP answer to " + method + ": " + status_text(answer));
        }
        if (answer.status != 401) {
            return true;
        }
        // Two limits run side by side: asked counts the rounds of this one request, while
        // challenges adds up over all requests to the same address. Both are checked before the
        // authenticator is asked, which bounds a camera that keeps sending new challenges.
        if (++challenges > kMaxChallenges || asked + 1 >= kMaxChallengesPerRequest) {
            lastError = "the camera asked for credentials " + std::to_string(asked + 1) + " times for " + method +
                        " without taking them";
            return false;
        }
        if (!authenticator) {
            lastError = "the camera needs credentials and the address has none";
            return false;
        }
        switch (authenticator->challenged(answer.headers_named("WWW-Authenticate"))) {
        case Authenticator::Verdict::Retry:
            break;
        case Authenticator::Verdict::Refused:
            lastError = "the camera refused the credentials (" + status_text(answer) + ")";
            return false;
        case Authenticator::Verdict::Unsupported:
            lastError = "the camera asks for an authentication this reader does not do";
            return false;
        }
    }
}

// Connects, asks OPTIONS and DESCRIBE, and begins again at the new address on a redirect. Success
// is reported as Playing, which here means no more than "go on"; described then holds the last
// answer, whose status start() still has to check.
StartResult RtspClient::describe_following_redirects(std::optional<RtspResponse>& described)
{
    for (int redirects = 0;; ++redirects) {
        StartResult failure;
        if (!connect_to(url, failure)) {
            return failure;
        }
        RtspResponse options;
        StartResult::Outcome outcome = StartResult::Outcome::Failed;
        if (!transact("OPTIONS", url.requestUrl, {}, options, outcome)) {
            return result(outcome, lastError);
        }
        const std::string* methods = options.header("Public");
        // Decides which method keep_alive_if_due uses. Each address is asked again, so what a
        // redirecting server allowed does not carry over to the next one.
        getParameterAllowed = options.status == 200 && methods && methods->find("GET_PARAMETER") != std::string::npos;
        // A camera may redirect its first request already: followed without asking more.
        RtspResponse answer;
        if (is_redirect(options.status)) {
            answer = std::move(options);
        } else if (!transact("DESCRIBE", url.requestUrl, "Accept: application/sdp\r\n", answer, outcome)) {
            return result(outcome, lastError);
        }
        if (!is_redirect(answer.status)) {
            described = std::move(answer);
            return result(StartResult::Outcome::Playing, {});
        }
        const std::string* location = answer.header("Location");
        // A redirect without a Location ends in the same refusal as one that does not parse.
        auto next = location ? parse_rtsp_url(*location) : std::nullopt;
        if (!next) {
            StartResult refused = result(StartResult::Outcome::Failed, "the camera redirected to an address that is not RTSP");
            refused.refusal = StartResult::Refusal::RedirectNotRtsp;
            return refused;
        }
        if (redirects + 1 > kMaxRedirects) {
            StartResult refused = result(StartResult::Outcome::Failed,
                                         "the camera redirected more than " + std::to_string(kMaxRedirects) + " times");
            refused.refusal = StartResult::Refusal::TooManyRedirects;
            return refused;
        }
        // The credentials go along only to the same host and port: a redirect must not be a
        // way to collect them.
        if (!next->hasCredentials && url.hasCredentials && next->host == url.host && next->port == url.port) {
            next->hasCredentials = true;
            next->user = url.user;
            next->password = url.password;
        }
        // The old authenticator holds the former address's user and challenges, so it is dropped
        // even when the next address has no credentials to replace it.
        authenticator.reset();
        if (next->hasCredentials) {
            authenticator.emplace(next->user, next->password);
        }
        url = std::move(*next);
        // The new address gets the full number of challenges.
        challenges = 0;
    }
}

// Chooses the streams to play from the SDP, then sends SETUP for each. The choice is finished
// before the first SETUP, so when the codecs are not for this reader it hands over to libavformat
// with no session begun on the camera.
StartResult RtspClient::set_up_media(const RtspResponse& described)
{
    const std::string* contentBase = described.header("Content-Base");
    const std::string* contentLocation = described.header("Content-Location");
    // Control addresses in the SDP may be relative. They are resolved against Content-Base, then
    // Content-Location, then the address that was described.
    const std::string base = contentBase ? *contentBase : contentLocation ? *contentLocation : url.requestUrl;
    // PLAY, the keep-alives and TEARDOWN go to this address; SETUP goes to each stream's own.
    aggregateUrl = resolve_control(base, session.control);
    bool videoSeen = false;
    for (MediaDescription& description : session.media) {
        const bool video = description.mediaType == "video";
        const bool audio = description.mediaType == "audio";
        if (!(video && settings.video) && !(audio && settings.audio)) {
            continue;
        }
        // One unreadable stream among those wanted sends the whole camera to libavformat. Streams
        // the settings leave out were skipped above and do not matter here.
        if (!description.readable()) {
            const std::string what = description.encodingName.empty() ? "an unnamed codec" : description.encodingName;
            return result(StartResult::Outcome::UseLibavformat,
                          "the camera's " + description.mediaType + " is " + what +
                              (description.unsupported.empty() ? "" : " (" + description.unsupported + ")") +
                              ", which this reader does not read");
        }
        videoSeen = videoSeen || video;
        PlayedMedia media;
        media.controlUrl = resolve_control(base, description.control);
        media.depacketizer = make_depacketizer(description, settings.depacketizing);
        // Moved last, since the lines above still read the description. The entry in session.media
        // is spent from here on.
        media.description = std::move(description);
        played.push_back(std::move(media));
    }
    if (settings.video && !videoSeen) {
        return result(StartResult::Outcome::UseLibavformat, "the camera's SDP has no video stream");
    }
    if (played.empty()) {
        return result(StartResult::Outcome::UseLibavformat, "the camera's SDP has no stream to read");
    }
    for (const PlayedMedia& media : played) {
        if (settings.soundToLibavformat && media.description.mediaType == "audio") {
            return result(StartResult::Outcome::UseLibavformat,
                          "its sound is recorded (" + media.description.encodingName + ")");
        }
    }
    for (size_t i = 0; i < played.size(); ++i) {
        PlayedMedia& media = played[i];
        // Each stream asks for an even channel for RTP and the odd one after it for RTCP: 0-1 for
        // the first, 2-3 for the second.
        const uint8_t rtp = static_cast<uint8_t>(2 * i);
        const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp) + "-" +
                                      std::to_string(rtp + 1) + "\r\n";
        RtspResponse answer;
        StartResult::Outcome outcome = StartResult::Outcome::Failed;
        if (!transact("SETUP", media.controlUrl, transport, answer, outcome)) {
            return result(outcome, lastError);
        }
        // 461 is Unsupported Transport; 400 is read the same way, as a refusal of TCP, and not as
        // a failure of the camera.
        if (answer.status == 461 || answer.status == 400) {
            return result(StartResult::Outcome::UseLibavformat,
                          "the camera refused RTP over TCP (SETUP answered " + status_text(answer) + ")");
        }
        if (answer.status != 200) {
            return result(StartResult::Outcome::Failed, "SETUP answered " + status_text(answer));
        }
        // The channels asked for are set first, so they stand when the answer has no Transport
        // header or names no channels in it.
        media.rtpChannel = rtp;
        media.rtcpChannel = static_cast<uint8_t>(rtp + 1);
        const std::string* chosen = answer.header("Transport");
        if (chosen && !interleaved_channels(*chosen, media.rtpChannel, media.rtcpChannel)) {
            return result(StartResult::Outcome::UseLibavformat, "the camera answered SETUP with a transport other than TCP");
        }
        // Kept at once, because session_header() adds the id to the next SETUP and so puts all
        // streams in one session. "12345678;timeout=60" gives the id 12345678 and a keep-alive
        // after 30 seconds without a request.
        if (const std::string* id = answer.header("Session")) {
            const std::vector<std::string_view> fields = split_fields(*id, ';');
            // The id goes back to the camera in later headers, so it must pass the same test as an
            // address.
            if (fields.empty() || !fit_for_request(fields[0])) {
                return result(StartResult::Outcome::Failed, "the camera sent a Session header that does not parse");
            }
            sessionId = std::string(fields[0]);
            for (std::string_view field : fields) {
                if (starts_with_ignoring_case(field, "timeout=")) {
                    // A timeout of 0, one above a day or one that is not a number leaves the
                    // earlier value in place.
                    const auto seconds = parse_decimal(field.substr(8), 86400);
                    if (seconds && *seconds > 0) {
                        sessionTimeoutSeconds = static_cast<int>(*seconds);
                    }
                }
            }
        }
    }
    return result(StartResult::Outcome::Playing, {});
}

// Goes from the address to a playing session. The steps depend on each other: the SDP names the
// control addresses, SETUP brings the session id and PLAY needs both. UseLibavformat tells the
// caller that another reader may manage this camera, where Failed does not.
StartResult RtspClient::start()
{
    auto parsed = parse_rtsp_url(settings.url);
    if (!parsed) {
        return result(StartResult::Outcome::Failed, "the input address is not an RTSP address");
    }
    url = std::move(*parsed);
    if (url.hasCredentials) {
        authenticator.emplace(url.user, url.password);
    }
    std::optional<RtspResponse> described;
    StartResult outcome = describe_following_redirects(described);
    // Playing from the steps before PLAY means that they went well; the real one is returned at
    // the end.
    if (outcome.outcome != StartResult::Outcome::Playing) {
        return outcome;
    }
    if (described->status != 200) {
        return result(StartResult::Outcome::Failed, "DESCRIBE answered " + status_text(*described));
    }
    if (settings.log) {
        settings.log("SDP:\n" + described->body);
    }
    SdpResult sdp = parse_session_description(described->body);
    if (!sdp.description) {
        // One past the bounds is refused outright: it would be as large for any reader.
        return result(sdp.overLimits ? StartResult::Outcome::Failed : StartResult::Outcome::UseLibavformat,
                      "the camera's SDP does not parse: " + sdp.error);
    }
    // Stored before set_up_media, which reads its streams and control address from here.
    session = std::move(*sdp.description);
    outcome = set_up_media(*described);
    if (outcome.outcome != StartResult::Outcome::Playing) {
        return outcome;
    }
    RtspResponse answer;
    StartResult::Outcome failure = StartResult::Outcome::Failed;
    if (!transact("PLAY", aggregateUrl, "Range: npt=0.000-\r\n", answer, failure)) {
        return result(failure, lastError);
    }
    if (answer.status != 200) {
        return result(StartResult::Outcome::Failed, "PLAY answered " + status_text(answer));
    }
    note_play_answer(answer);
    // From here read() works, the limit on pending units is lifted and tear_down() has a session
    // to end.
    playing = true;
    // Silence is measured from now, so the time spent on the requests is not held against the
    // camera.
    lastMedia = Clock::now();
    return result(StartResult::Outcome::Playing, {});
}

// What PLAY's answer says of time: where play begins (Range: npt=S or H:M:S), and for each
// media the RTP time that goes with it (RTP-Info: url=...;seq=...;rtptime=..., one per media).
void RtspClient::note_play_answer(const RtspResponse& answer)
{
    if (const std::string* range = answer.header("Range")) {
        std::string_view npt = trimmed(*range);
        if (starts_with_ignoring_case(npt, "npt=")) {
            // Takes what stands between "npt=" and the dash: "npt=12.5-" has its dash at 8, so
            // four characters from 4 give "12.5". Without a dash the rest is taken whole.
            playStartMicros = parse_npt_micros(npt.substr(4, npt.find('-') == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : npt.find('-') - 4));
        }
    }
    const std::string* info = answer.header("RTP-Info");
    if (!info) {
        return;
    }
    for (std::string_view entry : split_fields(*info, ',')) {
        std::string_view url;
        std::optional<uint64_t> rtpTime;
        for (std::string_view field : split_fields(entry, ';')) {
            field = trimmed(field);
            if (starts_with_ignoring_case(field, "url=")) {
                url = field.substr(4);
            } else if (starts_with_ignoring_case(field, "rtptime=")) {
                rtpTime = parse_decimal(field.substr(8), UINT32_MAX);
            }
        }
        if (!rtpTime || *rtpTime == 0 || url.empty()) {
            continue;  // as libavformat: a zero rtptime names nothing
        }
        for (PlayedMedia& media : played) {
            // The addresses are compared as text, letter for letter. An entry that matches no
            // stream is passed over, and that stream's playRtpTime stays as it was.
            if (media.controlUrl == url) {
                media.playRtpTime = static_cast<uint32_t>(*rtpTime);
                break;
            }
        }
    }
}

// Sends a request when half the session's time-out has gone by since the last one of any kind. It
// does not go through transact, which would wait for an answer and hold up the media.
bool RtspClient::keep_alive_if_due(int writeLimitMs)
{
    // The lower bound keeps a time-out of 1 second, whose half rounds down to 0, from sending a
    // request on each call.
    const auto interval = std::chrono::seconds(std::max(1, sessionTimeoutSeconds / 2));
    if (Clock::now() - lastRequest < interval) {
        return true;
    }
    std::string headers = session_header();
    const char* method = getParameterAllowed ? "GET_PARAMETER" : "OPTIONS";
    if (authenticator) {
        const std::string authorization = authenticator->authorization(method, aggregateUrl);
        if (!authorization.empty()) {
            headers += "Authorization: " + authorization + "\r\n";
        }
    }
    // Its answer comes among the frames and is dropped.
    int cseq = 0;
    if (!send_request(method, aggregateUrl, headers, cseq, writeLimitMs)) {
        return false;
    }
    ++keepAlives;
    return true;
}

// Adds to the caller's list without clearing it, and sets the byte count back together with the
// units it counts.
void RtspClient::hand_over(std::vector<ReceivedUnit>& units)
{
    for (ReceivedUnit& unit : pendingUnits) {
        units.push_back(std::move(unit));
    }
    pendingUnits.clear();
    pendingBytes = 0;
}

// Blocks until bytes have come, the connection ends, the stop is raised or the media has been
// silent too long. Units may come with nothing added to the list, as when a read brought part of a
// frame or just an answer.
RtspClient::ReadOutcome RtspClient::read(std::vector<ReceivedUnit>& units)
{
    if (!playing || !connection) {
        lastError = "not playing";
        return ReadOutcome::Failed;
    }
    // These are units that came before PLAY was answered, or that were parsed just before a read
    // failed. They go out before the connection is touched again.
    if (!pendingUnits.empty()) {
        hand_over(units);
        return ReadOutcome::Units;
    }
    for (;;) {
        const ReadOutcome kept = keep_up(settings.timeoutMs);
        if (kept != ReadOutcome::Units) {
            return kept;
        }
        // The pause is taken when the last read left the socket empty; with more waiting behind
        // it, reading goes straight on.
        if (paced && socketEmptied) {
            if (!pause_before_read()) {
                lastError = "stopped";
                return ReadOutcome::Stopped;
            }
            // What came during the pause is read without a wait that would only say so.
            ReadOutcome outcome = ReadOutcome::Units;
            if (!receive_ready(outcome)) {
                return outcome;
            }
            // Nothing came during the pause, so the code below waits for the socket in the
            // ordinary way.
            if (lastReadBytes > 0) {
                answers.clear();  // keep-alive answers
                hand_over(units);
                return ReadOutcome::Units;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()).count();
        ReadOutcome outcome = ReadOutcome::Units;
        // The wait lasts until the next deadline, with at least 1 ms so that one already passed
        // does not turn into a zero or negative time-out.
        if (receive_once(static_cast<int>(std::max<int64_t>(left, 1)), outcome)) {
            answers.clear();  // keep-alive answers
            hand_over(units);
            return ReadOutcome::Units;
        }
        // Running out of time here is no failure yet: the loop goes back to keep_up, which sends
        // the keep-alive that was due or reports the silence.
        if (outcome != ReadOutcome::TimedOut) {
            return outcome;
        }
    }
}

// Works out the pause before the next read from the rate of this one. With ReadPace's defaults, 64
// KiB that came in 50 ms give 25 ms, the time in which 32 KiB would gather.
void RtspClient::note_read(size_t bytes, size_t room)
{
    const Clock::time_point now = Clock::now();
    const int64_t sinceUs = std::chrono::duration_cast<std::chrono::microseconds>(now - lastRead).count();
    pauseMs = read_pause_ms(settings.readPace, bytes, sinceUs);
    // A read that filled its room may have left bytes behind, and a short one proves the socket
    // empty just for connections that say so.
    socketEmptied = bytes < room && connection->short_read_empties();
    lastReadBytes = bytes;
    lastRead = now;
}

// Waits for what remains of the pause, counted from the last read: with 25 ms to pause and 10
// already spent on parsing, 15 are left. False means the stop came.
bool RtspClient::pause_before_read()
{
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastRead).count();
    if (since >= pauseMs) {
        return true;
    }
    return socket_io::pause(stop, pauseMs - static_cast<int>(since));
}

int RtspClient::socket() const
{
    return connection ? connection->socket() : -1;
}

// A caller that polls has to ask this before it sleeps, or input already taken off the socket
// would lie unread.
bool RtspClient::has_buffered_input() const
{
    return connection && connection->has_buffered_input();
}

// For a caller that does its own polling. It neither waits nor sends, so that caller must also run
// keep_up() by the time deadline() gives.
RtspClient::ReadOutcome RtspClient::read_ready(std::vector<ReceivedUnit>& units)
{
    if (!playing || !connection) {
        lastError = "not playing";
        return ReadOutcome::Failed;
    }
    ReadOutcome outcome = ReadOutcome::Units;
    const bool read = receive_ready(outcome);
    answers.clear();  // keep-alive answers
    // Done even when the read failed, so units parsed before the failure still reach the caller.
    hand_over(units);
    return read ? ReadOutcome::Units : outcome;
}

// Checks for silence first and sends the keep-alive second, so a camera that has stopped sending
// media is reported and not kept alive. writeLimitMs bounds how long the request may hold the
// caller.
RtspClient::ReadOutcome RtspClient::keep_up(int writeLimitMs)
{
    if (!playing || !connection) {
        lastError = "not playing";
        return ReadOutcome::Failed;
    }
    const int limitMs = media_silence_limit_ms();
    if (Clock::now() - lastMedia >= std::chrono::milliseconds(limitMs)) {
        lastError = "the camera sent no media for " + std::to_string(limitMs / 1000) + " s";
        return ReadOutcome::TimedOut;
    }
    if (!keep_alive_if_due(writeLimitMs)) {
        return stop.raised() ? ReadOutcome::Stopped : ReadOutcome::Failed;
    }
    return ReadOutcome::Units;
}

// The earlier of the two moments at which keep_up has something to do. The interval must match the
// one in keep_alive_if_due: a shorter one here would make read() wake again and again with nothing
// due, and a longer one would send the keep-alive late.
std::chrono::steady_clock::time_point RtspClient::deadline() const
{
    const auto interval = std::chrono::seconds(std::max(1, sessionTimeoutSeconds / 2));
    return std::min(lastMedia + std::chrono::milliseconds(media_silence_limit_ms()), lastRequest + interval);
}

// Until the first media has been taken, the camera may be given a limit of its own; 0 or less in
// firstMediaTimeoutMs means the ordinary time-out applies from the start.
int RtspClient::media_silence_limit_ms() const
{
    return !mediaSeen && settings.firstMediaTimeoutMs > 0 ? settings.firstMediaTimeoutMs : settings.timeoutMs;
}

// Sends TEARDOWN if PLAY had succeeded, then closes the connection. The result of the write is
// ignored, as the connection goes either way. A second call finds playing false and no connection,
// and does nothing.
void RtspClient::tear_down()
{
    if (playing && connection) {
        std::string request = "TEARDOWN " + aggregateUrl + " RTSP/1.0\r\nCSeq: " + std::to_string(nextCseq++) +
                              "\r\nUser-Agent: " + settings.userAgent + "\r\n" + session_header();
        if (authenticator) {
            const std::string authorization = authenticator->authorization("TEARDOWN", aggregateUrl);
            if (!authorization.empty()) {
                request += "Authorization: " + authorization + "\r\n";
            }
        }
        request += "\r\n";
        // Not waited for: a stop must not sit out a camera that has gone quiet.
        connection->write_all(reinterpret_cast<const uint8_t*>(request.data()), request.size(), kTeardownWriteMs);
    }
    playing = false;
    connection.reset();
}

}  // namespace rtsp
