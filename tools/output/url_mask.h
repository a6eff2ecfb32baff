// Keeps camera credentials out of everything the command prints and serves.
#ifndef VDZ_TOOLS_OUTPUT_URL_MASK_H
#define VDZ_TOOLS_OUTPUT_URL_MASK_H

#include <string>
#include <vector>

// Replaces with *** the password of every scheme://user:password@host in text (any character
// in the password, escaped or not) and the value of every ?key= or &key= whose key is user,
// username, password, pass, passwd, pwd, token or auth, in any case.
std::string mask_url_passwords(const std::string& text);

// Besides URLs, FFmpeg's debug output shows credentials as an HTTP basic authorization
// (base64 of user:password), or alone. These are the strings to hide for one input URL.
std::vector<std::string> credential_forms(const std::string& url);

// mask_url_passwords, then every secret replaced with ***.
std::string mask_secrets(const std::string& text, const std::vector<std::string>& secrets);

#endif
