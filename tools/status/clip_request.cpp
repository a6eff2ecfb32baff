/*
 * Request texts become one of three answers: an error as JSON, a JSON list with an entry for each
 * camera, or a single MP4 whose bytes are read from the library on demand. Times and then camera
 * prefixes are checked before a clip is opened. For the list a clip is opened, measured and closed
 * within one turn of the loop, while for a download its pointer passes to a ServedClip, which
 * closes it when destroyed. Gaps and skipped files go out as JSON in the list and as X-Clip
 * headers in the download.
 */
#include "status/clip_request.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "http/percent_encoding.h"
#include "vodevidedazod.h"

namespace {

// Reads exactly count digits and moves p past them. A terminating NUL is not a digit, so a short
// text fails there and p never runs beyond its end.
bool digits(const char*& p, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
    }
    return true;
}

// Walks p through the text once. "2026-12-25T10:03:20.5+01:00" is read as 10:03:20 UTC, less an
// offset of 3600, plus 0.5, which is 09:03:20.5 UTC.
bool parse_rfc3339(const std::string& text, double& seconds)
{
    const char* p = text.c_str();
    std::tm tm {};
    int year, month, day, hour, minute, second;
    // The short-circuit order matters: each character is accepted before the next is read, so a
    // text that ends early stops the chain at its NUL. Second 60 is let through for leap seconds,
    // and timegm carries it into the next minute.
    if (!digits(p, 4, year) || *p++ != '-' || !digits(p, 2, month) || *p++ != '-' || !digits(p, 2, day) ||
        (*p != 'T' && *p != 't' && *p != ' ') || !digits(++p, 2, hour) || *p++ != ':' || !digits(p, 2, minute) ||
        *p++ != ':' || !digits(p, 2, second) || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60) {
        return false;
    }
    double fraction = 0;
    if (*p == '.') {
        const char* from = ++p;
        // Each digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01. A point
        // with no digit after it is refused below.
        for (double scale = 0.1; *p >= '0' && *p <= '9'; ++p, scale /= 10) {
            fraction += (*p - '0') * scale;
        }
        if (p == from) {
            return false;
        }
    }
    int offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int oh, om;
        if (!digits(p, 2, oh) || *p++ != ':' || !digits(p, 2, om) || oh > 23 || om > 59) {
            return false;
        }
        // Positive east of UTC, so it is subtracted from the local time at the end.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    // Anything after the zone makes the whole text invalid.
    if (*p) {
        return false;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm takes the fields as UTC whatever the process's time zone; mktime would shift them by
    // the local one.
    seconds = static_cast<double>(timegm(&tm) - offset) + fraction;
    return true;
}

std::string compact_time(double seconds)
{
    // Floor, because a plain cast rounds towards zero and would move a time before 1970 up to the
    // following second.
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

HttpResponse json_answer(int status, const nlohmann::json& body)
{
    HttpResponse answer = HttpResponse::text(status, body.dump());
    answer.contentType = "application/json";
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// The {"error": message} shape is also read back by answer_clip_request, which lifts the message
// out for its list.
HttpResponse error(int status, const std::string& message)
{
    return json_answer(status, nlohmann::json{{"error", message}});
}

// A header's value from text that may hold anything a file name may.
std::string header_text(const std::string& text)
{
    std::string out;
    // As unsigned char, since with a signed char the bytes of UTF-8 names would be negative and
    // count as control characters. A line break becomes '?', as it would otherwise end the header.
    for (const unsigned char c : text) {
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return out;
}

std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Opened {
    int result = 0;
    SaveMP4Clip* clip = nullptr;
};

// The result is 0 or a negative errno value, which refusal turns into an answer. Whoever calls
// this has to close the clip or pass it on.
Opened open_clip(const std::string& prefix, double start, double end)
{
    Opened opened;
    opened.result = open_save_mp4_clip(prefix.c_str(), nullptr, 0, start, end, &opened.clip);
    return opened;
}

nlohmann::json gaps_json(const SaveMP4Clip* clip)
{
    // Called twice: first without arrays to learn the count, then with both vectors sized to it.
    const size_t count = save_mp4_clip_gaps(clip, nullptr, nullptr, 0);
    std::vector<double> starts(count), seconds(count);
    save_mp4_clip_gaps(clip, starts.data(), seconds.data(), count);
    nlohmann::json gaps = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
        gaps.push_back({{"start", starts[i]}, {"seconds", seconds[i]}});
    }
    return gaps;
}

nlohmann::json skipped_json(const SaveMP4Clip* clip)
{
    nlohmann::json skipped = nlohmann::json::array();
    const char* reason = nullptr;
    // The list ends at the first null path. The same call sets reason, so the two always belong
    // together.
    for (size_t i = 0; const char* path = save_mp4_clip_skipped(clip, i, &reason); ++i) {
        // Only the file name goes out, not the folder it lies in.
        skipped.push_back({{"file", base_name(path)}, {"reason", reason}});
    }
    return skipped;
}

// Fixed notation with microseconds, such as "1798190600.250000". These texts go into clip links,
// and parse_request_time takes only digits and a point as Unix seconds, so an exponent would be
// refused.
std::string time_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// Why a clip could not be planned, as the request's answer.
HttpResponse refusal(int result, const std::string& camera)
{
    switch (result) {
    case -ENODATA:
        return error(404, "no footage of " + camera + " in that range");
    case -EINVAL:
        return error(400, "the range must be shorter than " + std::to_string(VDZ_CLIP_MAX_SECONDS / 86400) +
                              " days and end after it starts");
    default:
        return error(500, "cannot read the files of " + camera + ": " + std::strerror(-result));
    }
}

}  // namespace

// Takes over clip, which must not be closed elsewhere afterwards. The hold is never looked into;
// keeping it alive is its whole use, and it may be null.
ServedClip::ServedClip(SaveMP4Clip* clip, std::shared_ptr<void> hold) : clip(clip), hold(std::move(hold)) {}

// The body runs before the members are destroyed, so the clip is closed while the hold on its
// files still stands.
ServedClip::~ServedClip()
{
    close_save_mp4_clip(clip);
}

uint64_t ServedClip::size() const
{
    return static_cast<uint64_t>(save_mp4_clip_size(clip));
}

long ServedClip::read(uint64_t offset, char* buffer, size_t length)
{
    return static_cast<long>(read_save_mp4_clip(clip, static_cast<int64_t>(offset), buffer, length));
}

bool parse_request_time(const std::string& text, double& seconds)
{
    // Empty text has to be refused here, because the search below finds no wrong character in it
    // and would take it for a number.
    if (text.empty() || text.size() > 40) {
        return false;
    }
    // Limiting the characters first keeps out signs, exponents, hex and "inf", which strtod would
    // accept. "1.2.3" passes this test but fails below, as strtod stops at the second point.
    if (text.find_first_not_of("0123456789.") == std::string::npos) {
        char* end = nullptr;
        seconds = std::strtod(text.c_str(), &end);
        return end && *end == '\0' && std::isfinite(seconds) && text.front() != '.';
    }
    return parse_rfc3339(text, seconds);
}

std::string clip_file_name(const std::string& camera, double start, double end)
{
    std::string id;
    for (const unsigned char c : camera) {
        // The name is put between quotes in Content-Disposition, so quotes and line breaks in an
        // id must not get through. isalnum is undefined for negative values, hence the unsigned
        // char.
        id += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_';
    }
    return id + "_" + compact_time(start) + "-" + compact_time(end) + ".mp4";
}

HttpResponse answer_clip_request(const std::vector<std::string>& cameras, const std::string& startText,
                                 const std::string& endText, bool links, const CameraPrefix& prefixOf,
                                 FilesInUse* inUse)
{
    double start = 0, end = 0;
    if (cameras.empty()) {
        return error(400, "camera= is missing");
    }
    if (!parse_request_time(startText, start) || !parse_request_time(endText, end)) {
        return error(400, "start= and end= must be RFC 3339 times or Unix seconds");
    }
    if (!(start < end)) {
        return error(400, "end must come after start");
    }
    // All ids are resolved before any clip is opened, so one unknown camera refuses the whole
    // request. A known camera without footage only gets an error entry in the list.
    std::vector<std::string> prefixes;
    for (const std::string& camera : cameras) {
        const std::string prefix = prefixOf(camera);
        if (prefix.empty()) {
            return error(404, "unknown camera " + camera);
        }
        prefixes.push_back(prefix);
    }
    if (links || cameras.size() > 1) {
        // One link a camera, each the single camera's download of the same range.
        nlohmann::json clips = nlohmann::json::array();
        for (size_t i = 0; i < cameras.size(); ++i) {
            const Opened opened = open_clip(prefixes[i], start, end);
            nlohmann::json clip = {{"camera", cameras[i]}};
            if (opened.result == 0) {
                clip["url"] = "/api/clip?camera=" + percent_encoded_segment(cameras[i]) + "&start=" + time_text(start) +
                              "&end=" + time_text(end);
                clip["name"] = clip_file_name(cameras[i], start, end);
                clip["bytes"] = save_mp4_clip_size(opened.clip);
                clip["start"] = save_mp4_clip_start(opened.clip);
                clip["end"] = save_mp4_clip_end(opened.clip);
                clip["gaps"] = gaps_json(opened.clip);
                clip["skipped"] = skipped_json(opened.clip);
            } else {
                // The single camera's refusal is built and its message taken out, so both kinds of
                // answer use the same words.
                clip["error"] = nlohmann::json::parse(refusal(opened.result, cameras[i]).body).at("error");
            }
            // Closed on both branches and before the next camera's turn, so the list has at most
            // one clip open at a time.
            close_save_mp4_clip(opened.clip);
            clips.push_back(clip);
        }
        return json_answer(200, nlohmann::json{{"start", start}, {"end", end}, {"clips", clips}});
    }
    const Opened opened = open_clip(prefixes[0], start, end);
    if (opened.result != 0) {
        close_save_mp4_clip(opened.clip);
        return refusal(opened.result, cameras[0]);
    }
    // The paths are copied out of the plan so that the hold can cover exactly the files the clip
    // names.
    std::vector<std::string> files;
    for (size_t i = 0; const char* path = save_mp4_clip_file(opened.clip, i); ++i) {
        files.emplace_back(path);
    }
    HttpResponse answer;
    // From here the ServedClip owns the clip, so this function must not close it. The calls below
    // may still use opened.clip because answer keeps the source alive.
    answer.source = std::make_shared<ServedClip>(opened.clip, inUse ? inUse->hold(files) : nullptr);
    answer.contentType = "video/mp4";
    answer.headers.push_back(
        {"Content-Disposition", "attachment; filename=\"" + clip_file_name(cameras[0], start, end) + "\""});
    answer.headers.push_back({"X-Clip-Start", time_text(save_mp4_clip_start(opened.clip))});
    answer.headers.push_back({"X-Clip-End", time_text(save_mp4_clip_end(opened.clip))});
    std::string gaps;
    for (const auto& gap : gaps_json(opened.clip)) {
        // Each gap is its start, a plus and its length: 2.5 seconds missing from 1798190600 reads
        // "1798190600.000000+2.500000".
        gaps += (gaps.empty() ? "" : ", ") + time_text(gap["start"].get<double>()) + "+" + time_text(gap["seconds"].get<double>());
    }
    answer.headers.push_back({"X-Clip-Gaps", gaps.empty() ? "none" : gaps});
    std::string skipped;
    for (const auto& skip : skipped_json(opened.clip)) {
        // Entries look like "name (reason)", separated by semicolons. File names may hold control
        // characters, so the joined text goes through header_text.
        skipped += (skipped.empty() ? "" : "; ") + skip["file"].get<std::string>() + " (" +
                   skip["reason"].get<std::string>() + ")";
    }
    answer.headers.push_back({"X-Clip-Skipped", header_text(skipped.empty() ? "none" : skipped)});
    answer.headers.push_back({"Cache-Control", "no-store"});
    return answer;
}
