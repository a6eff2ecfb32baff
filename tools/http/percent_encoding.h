// URL escapes (%2F): decoded leniently for masking, strictly for paths, and made for links.
#ifndef VDZ_TOOLS_HTTP_PERCENT_ENCODING_H
#define VDZ_TOOLS_HTTP_PERCENT_ENCODING_H

#include <string>

// Every valid %XX decoded; anything else left as it is.
std::string percent_decoded(const std::string& text);

// False for a broken escape, and for a NUL, which would end the text for the C functions
// that get it (open: "a.mp4%00.txt"); plusIsSpace for query strings.
bool percent_decode_strictly(const std::string& text, bool plusIsSpace, std::string& out);

// Every byte but letters, digits and - _ . ~ as %XX: one path segment of a link.
std::string percent_encoded_segment(const std::string& text);

#endif
