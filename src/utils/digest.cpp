/*
 * Hashes text with OpenSSL's one-shot EVP_Digest and spells out the digest in lower-case hex.
 */
#include "utils/digest.hpp"

#include <openssl/evp.h>

namespace zelkor::utils {

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0xf]);
    }
    return out;
}

}  // namespace zelkor::utils
