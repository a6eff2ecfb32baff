/*
 * Writes and reads the date a movie carries for its first frame, and finds that text in a moov.
 * Formatting goes from Unix seconds to UTC text through the C library; parsing goes back with its
 * own calendar arithmetic, walking one pointer along the text and stopping at the first mismatch.
 * movie_date_text only descends the metadata boxes and returns the raw text, so its result still
 * has to pass parse_first_frame_date.
 */
#include "mp4/first_frame_date.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mp4/boxes.h"

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
    // 1969 of era 4, day 306: 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly count digits. The terminating zero is no digit, so a short text fails here before
// p can pass its end.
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

bool expect(const char*& p, char c)
{
    // Moves on even when the character differs, so p must not be read after a false.
    return *p++ == c;
}

// The payload of the first child of that type in data[0, size).
bool child(const unsigned char* data, size_t size, const char* type, const unsigned char*& payload, size_t& bytes)
{
    Box box;
    if (!find_box(data, size, type, box)) {
        return false;
    }
    payload = data + box.payload;
    bytes = static_cast<size_t>(box.end - box.payload);
    return true;
}

}  // namespace

std::string format_first_frame_date(double seconds)
{
    // floor, not truncation, keeps the fraction positive before 1970: -0.25 becomes second -1 and
    // 750000 microseconds.
    const double whole = std::floor(seconds);
    const std::time_t t = static_cast<std::time_t>(whole);
    long micros = std::lround((seconds - whole) * 1e6);
    std::tm tm {};
    gmtime_r(&t, &tm);
    if (micros >= 1000000) {
        micros = 999999;  // rounding never carries into the next second
    }
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return text;
}

bool parse_first_frame_date(const std::string& text, double& seconds)
{
    const char* p = text.c_str();
    int year, month, day, hour, minute, second;
    if (!digits(p, 4, year) || !expect(p, '-') || !digits(p, 2, month) || !expect(p, '-') || !digits(p, 2, day) ||
        !(*p == 'T' || *p == 't' || *p == ' ') || !digits(++p, 2, hour) || !expect(p, ':') ||
        !digits(p, 2, minute) || !expect(p, ':') || !digits(p, 2, second)) {
        return false;
    }
    // Second 60 admits a leap second, which comes out as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    double fraction = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        double scale = 0.1;
        if (*p < '0' || *p > '9') {
            return false;
        }
        for (; *p >= '0' && *p <= '9'; ++p, scale /= 10) {
            fraction += (*p - '0') * scale;
        }
    }
    int offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int oh, om;
        if (!digits(p, 2, oh) || !expect(p, ':') || !digits(p, 2, om) || oh > 23 || om > 59) {
            return false;
        }
        // The zone says how far local time is ahead of UTC, so it is subtracted below: 11:39 at
        // +02:00 is 09:39 UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (*p != '\0') {
        return false;
    }
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Whole seconds are summed as integers and the fraction added last. For present dates a double
    // still resolves steps finer than a microsecond.
    seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
    return true;
}

std::string movie_date_text(const unsigned char* moov, size_t size)
{
    const unsigned char* udta;
    const unsigned char* meta;
    const unsigned char* ilst;
    const unsigned char* day;
    size_t n;
    if (!child(moov, size, "udta", udta, n) || !child(udta, n, "meta", meta, n)) {
        return {};
    }
    // meta is a full box in MP4 and a plain one in QuickTime files: its children start
    // after the version and flags when these are zero.
    if (n >= 4 && be32(meta) == 0) {
        meta += 4;
        n -= 4;
    }
    // n goes in as the parent's size and comes back as the child's. The literal is split because
    // \xa9 would otherwise take the d and a of day as further hex digits.
    if (!child(meta, n, "ilst", ilst, n) || !child(ilst, n, "\xa9" "day", day, n)) {
        return {};
    }
    const unsigned char* data;
    // data: type (4), locale (4), then the text.
    if (!child(day, n, "data", data, n) || n < 8) {
        return {};
    }
    // The length comes from the box, not from a terminator; a payload of exactly 8 bytes gives an
    // empty text.
    return std::string(reinterpret_cast<const char*>(data) + 8, n - 8);
}
