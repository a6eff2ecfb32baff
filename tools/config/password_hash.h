// Passwords and tokens as the config holds them: one-way hashes in the system's crypt form
// ($2b$ bcrypt, $y$ yescrypt), made and checked by libcrypt, as /etc/shadow's are.
#ifndef VDZ_TOOLS_CONFIG_PASSWORD_HASH_H
#define VDZ_TOOLS_CONFIG_PASSWORD_HASH_H

#include <string>

constexpr int kBcryptCost = 12;  // 2^12 rounds: about a quarter of a second a check

// A bcrypt hash of the secret with a fresh salt; empty when the system cannot make one.
std::string hash_password(const std::string& secret);

// Whether hash is one of the strong methods the system's libcrypt checks (not DES or MD5).
bool is_strong_password_hash(const std::string& hash);

// Whether the secret is the one hashed, compared in constant time.
bool password_matches(const std::string& secret, const std::string& hash);

#endif
