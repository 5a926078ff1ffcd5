// SingleDESVB, TripleDESVB, SingleMACVB, TripleMACVB: the DES and MAC
// functions over hexadecimal text.
//
// Each converts the data into a working area of its own, so the caller's text
// is never padded in place. A data text longer than the area holds is
// refused (result 0, empty text): cutting it would yield a plausible but
// wrong ciphertext or MAC. So is a key, vector or data text that ends (at its
// NUL) before the characters the function reads: nothing past a text's NUL
// is read, and a short key would give a result under some other key.

#include <cstddef>
#include <cstdint>

#include "common/hex.h"
#include "common/wipe.h"
#include "divor.h"

using divor::BytesToHex;
using divor::HexToBytes;
using divor::Wipe;
using divor::WipeObject;

namespace {

// Data bytes of a text of `text_len` characters (an odd last character is
// ignored), or -1 when the text is negative in length or longer than
// `limit` characters.
long DataBytes(int32_t text_len, int32_t limit) {
    if (text_len < 0 || text_len > limit) return -1;
    return text_len / 2;
}

// True when the first `chars` characters of text hold no NUL; looks at no
// character past the first NUL.
bool HasCharacters(const char* text, size_t chars) {
    for (size_t k = 0; k < chars; ++k) {
        if (text[k] == '\0') return false;
    }
    return true;
}

template <size_t In, size_t Out>
struct Area {
    uint8_t in[In];
    uint8_t out[Out];
};

}  // namespace

namespace {

// The text form of an ECB function: the key and the data converted into
// working areas of their own, the function run, its output as text.
// Returns the processed length in bytes, or -1 for a refused text.
template <size_t KeyBytes, size_t AreaBytes, typename Cipher>
long EcbText(Cipher cipher, int32_t mode, const char* key, int32_t text_len, const char* data,
             char* out) {
    const long n = DataBytes(text_len, static_cast<int32_t>(2 * AreaBytes));
    if (n < 0 || !HasCharacters(key, 2 * KeyBytes) ||
        !HasCharacters(data, 2 * static_cast<size_t>(n))) {
        out[0] = '\0';
        return -1;
    }
    uint8_t k[KeyBytes];
    Area<AreaBytes, AreaBytes> area;
    HexToBytes(k, key, 2 * KeyBytes);
    HexToBytes(area.in, data, static_cast<size_t>(2 * n));
    const uint32_t processed =
        cipher(mode, k, static_cast<uint32_t>(n), area.in, area.out) & 0xFFFF;
    BytesToHex(out, area.out, processed);
    WipeObject(k);
    Wipe(area.in, processed);
    Wipe(area.out, processed);
    return static_cast<long>(processed);
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL SingleDESVB(int32_t mode, const char* key, int32_t text_len,
                                                    const char* data, char* out) {
    if (key == nullptr || data == nullptr || out == nullptr) return 0;
    const long processed = EcbText<8, 1000>(SingleDES, mode, key, text_len, data, out);
    return processed < 0 ? 0 : static_cast<int32_t>(processed);
}

extern "C" DIVOR_API int32_t DIVOR_CALL TripleDESVB(int32_t mode, const char* key, int32_t text_len,
                                                    const char* data, char* out) {
    if (key == nullptr || data == nullptr || out == nullptr) return 0;
    const long processed = EcbText<16, 200>(TripleDES, mode, key, text_len, data, out);
    return processed < 0 ? 0 : static_cast<int32_t>(2 * processed);
}

namespace {

using MacFunction = uint32_t DIVOR_CALL(const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                                        uint8_t*);

// The MAC text functions differ only in key length and byte function. The
// area holds 999 data bytes and the padding behind them.
template <size_t KeyBytes>
int32_t MacText(MacFunction* mac_function, const char* key, const char* iv, int32_t text_len,
                const char* data, char* mac) {
    if (key == nullptr || iv == nullptr || data == nullptr || mac == nullptr) return 0;
    const long n = DataBytes(text_len, 1998);
    if (n < 0 || !HasCharacters(key, 2 * KeyBytes) || !HasCharacters(iv, 16) ||
        !HasCharacters(data, 2 * static_cast<size_t>(n))) {
        mac[0] = '\0';
        return 0;
    }
    uint8_t k[KeyBytes];
    uint8_t v[8];
    uint8_t area[1000];
    uint8_t result[8];
    HexToBytes(k, key, 2 * KeyBytes);
    HexToBytes(v, iv, 16);
    HexToBytes(area, data, static_cast<size_t>(2 * n));
    const uint32_t produced = mac_function(k, v, static_cast<uint32_t>(n), area, result);
    BytesToHex(mac, result, produced);
    WipeObject(k);
    WipeObject(v);
    WipeObject(result);
    Wipe(area, static_cast<size_t>(n / 8 + 1) * 8);
    return static_cast<int32_t>(2 * produced);
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL SingleMACVB(const char* key, const char* iv,
                                                    int32_t text_len, const char* data, char* mac) {
    return MacText<8>(SingleMAC, key, iv, text_len, data, mac);
}

extern "C" DIVOR_API int32_t DIVOR_CALL TripleMACVB(const char* key, const char* iv,
                                                    int32_t text_len, const char* data, char* mac) {
    return MacText<16>(TripleMAC, key, iv, text_len, data, mac);
}
