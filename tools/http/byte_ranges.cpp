/*
 * Turns a Range header and a body length into a whole-body, partial or unsatisfiable answer. The
 * header is cut at its commas, each range is checked and clamped to the body, and the survivors
 * are sorted and merged into a list without overlaps. A malformed range makes the header be
 * ignored as a whole, while a well-formed one beyond the end is only left out.
 */
#include "http/byte_ranges.h"

#include <algorithm>

namespace {

bool parse_number(const std::string& text, uint64_t& value)
{
    // Nineteen digits stay below 10^19 and so fit in 64 bits; with the digits-only test,
    // std::stoull can then neither throw nor wrap.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(text);
    return true;
}

std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

}  // namespace

RangeChoice choose_ranges(const std::string& header, uint64_t size)
{
    RangeChoice choice;
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0) {
        return choice;  // another unit, or none: the whole body, as RFC 9110 allows
    }
    std::vector<ByteRange> asked;
    size_t ranges = 0;
    size_t begin = unit.size();
    for (;;) {
        const size_t comma = header.find(',', begin);
        const std::string range = trimmed(header.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        begin = comma + 1;
        if (!range.empty()) {
            if (++ranges > kMostRanges) {
                choice.kind = RangeChoice::kUnsatisfiable;
                return choice;
            }
            const size_t dash = range.find('-');
            if (dash == std::string::npos) {
                return RangeChoice();  // not a range: ignored whole
            }
            uint64_t first = 0;
            uint64_t last = 0;
            const std::string from = range.substr(0, dash);
            const std::string to = range.substr(dash + 1);
            if (from.empty()) {  // the last N bytes
                if (!parse_number(to, last)) {
                    return RangeChoice();
                }
                // For a body of 1000 bytes, "-200" gives 800-999 and "-5000" is clamped to 0-999;
                // "-0" adds nothing, nor does an empty body, for which size - 1 would wrap.
                if (last > 0 && size > 0) {
                    asked.push_back({size - std::min(last, size), size - 1});
                }
            } else {
                if (!parse_number(from, first) || (!to.empty() && !parse_number(to, last)) ||
                    (!to.empty() && last < first)) {
                    return RangeChoice();
                }
                if (first < size) {
                    asked.push_back({first, to.empty() ? size - 1 : std::min(last, size - 1)});
                }
            }
        }
        if (comma == std::string::npos) {
            break;
        }
    }
    if (ranges == 0) {
        return RangeChoice();
    }
    if (asked.empty()) {
        choice.kind = RangeChoice::kUnsatisfiable;
        return choice;
    }
    std::sort(asked.begin(), asked.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    choice.kind = RangeChoice::kRanges;
    for (const ByteRange& range : asked) {
        // The list is sorted by first, so only the last range kept can touch the next: 0-99 and
        // 100-199 become 0-199. The + 1 cannot overflow, since last is below size.
        if (!choice.ranges.empty() && range.first <= choice.ranges.back().last + 1) {
            choice.ranges.back().last = std::max(choice.ranges.back().last, range.last);
        } else {
            choice.ranges.push_back(range);
        }
    }
    return choice;
}
