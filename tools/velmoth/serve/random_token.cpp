/*
 * Draws 16 bytes from the system's random source, spells them as hex for the session's secret, and
 * compares secrets without stopping at the first difference.
 */
#include "serve/random_token.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace velmoth_tool {

bool MakeRandomToken(std::string* token, std::string* why) {
    unsigned char bits[16];
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, bits, sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        *why = "the system's random source cannot be read (BCryptGenRandom failed)";
        return false;
    }
#else
    size_t have = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `have` until all 16 are in.
    while (have < sizeof bits) {
        const ssize_t n = getrandom(bits + have, sizeof bits - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = std::string("the system's random source cannot be read: ") + strerror(errno);
            return false;
        }
        have += static_cast<size_t>(n);
    }
#endif
    token->clear();
    for (unsigned char b : bits) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", b);
        *token += hex;
    }
    return true;
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // XOR is zero only for equal bytes, and OR keeps any difference to the end, so the loop has no
    // early exit.
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

}  // namespace velmoth_tool
