// The block-level pieces every DES build shares: byte order, and the initial
// permutation and its inverse on a block held as two big-endian words.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/des_tables.h"

namespace divor::crypto::des_permutation {

using des_tables::Rotl32;

constexpr uint32_t Rotr32(uint32_t x, unsigned n) {
    return Rotl32(x, (32 - n) & 31);
}

inline uint32_t LoadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Exchanges the bits of b selected by m with those of a selected by m << n.
constexpr void SwapMove(uint32_t& a, uint32_t& b, unsigned n, uint32_t m) {
    const uint32_t t = ((a >> n) ^ b) & m;
    b ^= t;
    a ^= t << n;
}

// IP on the block held as two big-endian words; each step is an involution,
// so the inverse runs the same steps backwards.
constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
    SwapMove(l, r, 4, 0x0f0f0f0f);
    SwapMove(l, r, 16, 0x0000ffff);
    SwapMove(r, l, 2, 0x33333333);
    SwapMove(r, l, 8, 0x00ff00ff);
    SwapMove(l, r, 1, 0x55555555);
}

constexpr void FinalPermutation(uint32_t& l, uint32_t& r) {
    SwapMove(l, r, 1, 0x55555555);
    SwapMove(r, l, 8, 0x00ff00ff);
    SwapMove(r, l, 2, 0x33333333);
    SwapMove(l, r, 16, 0x0000ffff);
    SwapMove(l, r, 4, 0x0f0f0f0f);
}

// Keeps the compiler from re-associating an XOR tree into a chain: the value
// is computed where it stands.
inline uint32_t Settle(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(v));
#endif
    return v;
}

inline uint64_t Settle64(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(v));
#endif
    return v;
}

}  // namespace divor::crypto::des_permutation
