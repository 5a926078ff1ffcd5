// SHA-1 compression (FIPS 180) in portable C++.

#include <utility>

#include "common/wipe.h"
#include "crypto/sha1_internal.h"

namespace divor::crypto {
namespace {

constexpr uint32_t Rotl(uint32_t x, unsigned n) {
    return x << n | x >> (32 - n);
}

inline uint32_t LoadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// Round T. Instead of moving the five working variables along after every
// round, the caller passes them rotated; w is the 16-word circular schedule.
template <unsigned T>
inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t (&w)[16]) {
    if constexpr (T >= 16) {
        w[T & 15] = Rotl(w[(T + 13) & 15] ^ w[(T + 8) & 15] ^ w[(T + 2) & 15] ^ w[T & 15], 1);
    }
    uint32_t f;
    uint32_t k;
    if constexpr (T < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5A827999;
    } else if constexpr (T < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
    } else if constexpr (T < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDC;
    } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
    }
    // a is the newest value: adding it last keeps the chain from one round to
    // the next at a rotation and an addition.
    e += w[T & 15] + k + f;
    e += Rotl(a, 5);
    b = Rotl(b, 30);
}

// Five rounds bring the variables back to their starting roles.
template <unsigned... G>
inline void AllRounds(uint32_t (&v)[5], uint32_t (&w)[16], std::integer_sequence<unsigned, G...>) {
    uint32_t& a = v[0];
    uint32_t& b = v[1];
    uint32_t& c = v[2];
    uint32_t& d = v[3];
    uint32_t& e = v[4];
    ((Round<5 * G>(a, b, c, d, e, w), Round<5 * G + 1>(e, a, b, c, d, w),
      Round<5 * G + 2>(d, e, a, b, c, w), Round<5 * G + 3>(c, d, e, a, b, w),
      Round<5 * G + 4>(b, c, d, e, a, w)),
     ...);
}

}  // namespace

void Sha1CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
    uint32_t w[16];
    for (; blocks > 0; --blocks, data += 64) {
        for (unsigned t = 0; t < 16; ++t) w[t] = LoadBe32(data + 4 * t);
        uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
        AllRounds(v, w, std::make_integer_sequence<unsigned, 16>{});
        for (unsigned i = 0; i < 5; ++i) state[i] += v[i];
    }
    WipeObject(w);
}

}  // namespace divor::crypto
