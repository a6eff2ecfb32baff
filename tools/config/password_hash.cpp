#include "config/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

bool is_strong_password_hash(const std::string& hash)
{
    // libcrypt's own judgement: CRYPT_SALT_OK, not legacy, not disabled, not invalid.
    return !hash.empty() && crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK &&
           (hash.rfind("$2b$", 0) == 0 || hash.rfind("$2y$", 0) == 0 || hash.rfind("$y$", 0) == 0 ||
            hash.rfind("$gy$", 0) == 0 || hash.rfind("$7$", 0) == 0);
}

std::string hash_password(const std::string& secret)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the kernel.
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
        return {};
    }
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* hashed = crypt_rn(secret.c_str(), salt, data.get(), sizeof *data);
    return hashed == nullptr || hashed[0] == '*' ? std::string() : std::string(hashed);
}

bool password_matches(const std::string& secret, const std::string& hash)
{
    if (!is_strong_password_hash(hash) || secret.find('\0') != std::string::npos) {
        return false;
    }
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* hashed = crypt_rn(secret.c_str(), hash.c_str(), data.get(), sizeof *data);
    if (hashed == nullptr || std::strlen(hashed) != hash.size()) {
        return false;
    }
    unsigned char differ = 0;
    for (size_t i = 0; i < hash.size(); ++i) {
        differ |= static_cast<unsigned char>(hashed[i] ^ hash[i]);
    }
    return differ == 0;
}
