// DES on 256 blocks at once, bitsliced with AVX2, for long ECB runs.
//
// The 256 blocks are turned into 64 slices of 256 bits: slice b holds bit b
// of every block, one block per bit position. The cipher's bit permutations
// (IP, E, P, the inverse of IP) then cost nothing: they only decide which
// slice feeds which gate. What remains per round are the S-boxes, as gate
// circuits over whole slices (des_sbox_circuits.h, generated from the S-box
// tables by des_sbox_gen.cpp), and XORs with the subkey bits, each spread to
// a whole slice.
//
// Built for x86-64. On Windows only where the build makes every aligned
// vector move unaligned (DIVOR_UNALIGNED_VECTOR_MOVES, see the MinGW-w64
// toolchain file): the compilers for 64-bit Windows do not keep the stack
// aligned for spilled 256-bit registers. Everywhere else the table path does
// all the work.

#include <cstring>
#include <utility>

#include "common/wipe.h"
#include "crypto/des_core.h"
#include "crypto/des_tables.h"

#if defined(__x86_64__) && (!defined(_WIN32) || defined(DIVOR_UNALIGNED_VECTOR_MOVES)) && \
    (defined(__GNUC__) || defined(__clang__))
#  define DIVOR_DES_BITSLICED 1
#endif

// Everything from here to the matching pop is built for AVX2; only
// BitslicedBuild, below it, runs before the processor is known to have it.
#if DIVOR_DES_BITSLICED
#  if defined(__clang__)
#    pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#  else
#    pragma GCC push_options
#    pragma GCC target("avx2")
#  endif
#  include "crypto/des_sbox_circuits.h"
#endif

#if DIVOR_DES_BITSLICED
namespace divor::crypto {
namespace {

// One bit position of 256 blocks.
using Slice = unsigned long long __attribute__((vector_size(32)));

constexpr unsigned kRows = 64;
static_assert(kBitslicedBlocks == 4 * kRows);

// The bit of a block's little-endian 64-bit word that holds the block's bit
// `n` (1 = most significant bit of byte 0).
constexpr unsigned WordBit(unsigned n) {
    return 8 * ((n - 1) / 8) + 7 - (n - 1) % 8;
}

// The bit of the right half (0 = its first bit) that E sends to input i
// (0 = first) of S-box s: E takes bits 4s to 4s + 5 of the half, counted
// from 1 and cyclically.
constexpr unsigned ExpansionSource(unsigned s, unsigned i) {
    return (4 * s + i + 31) % 32;
}

// Where P sends each S-box output bit (0 = first bit of S1's output).
struct PTarget {
    unsigned of[32];
};
constexpr PTarget MakePTarget() {
    PTarget t{};
    for (unsigned j = 0; j < 32; ++j) t.of[des_tables::kP[j] - 1] = j;
    return t;
}
constexpr PTarget kPTarget = MakePTarget();

// Subkey bits as whole words, 0 or all ones: [round][6 * s + i] for input i
// of S-box s, in the order the pass uses them.
struct PassMasks {
    uint64_t bit[16][48];
};

void FillMasks(const KeyRounds& rounds, Direction direction, PassMasks& masks) {
    for (unsigned round = 0; round < 16; ++round) {
        const RoundKey& k = rounds.k[direction == Direction::kEncipher ? round : 15 - round];
        for (unsigned s = 0; s < 8; ++s) {
            // The packed subkey (des_core.h): S1, S3, S5, S7 in `b`, S2, S4,
            // S6, S8 in `a`, most significant byte first.
            const uint32_t word = s % 2 == 0 ? k.b : k.a;
            const uint32_t group = word >> (24 - 8 * (s / 2)) & 63;
            for (unsigned i = 0; i < 6; ++i) {
                masks.bit[round][6 * s + i] = 0 - static_cast<uint64_t>(group >> (5 - i) & 1);
            }
        }
    }
}

inline Slice Spread(uint64_t word) {
    return Slice{word, word, word, word};
}

// Input i of S-box s: the right-half bit E selects, plus the subkey bit.
inline Slice SboxInput(const Slice* r, const uint64_t* key, unsigned s, unsigned i) {
    return r[ExpansionSource(s, i)] ^ Spread(key[6 * s + i]);
}

template <unsigned S, auto Sbox>
inline void ApplySbox(const Slice* r, Slice* l, const uint64_t* key, Slice ones) {
    Sbox(SboxInput(r, key, S, 0), SboxInput(r, key, S, 1), SboxInput(r, key, S, 2),
         SboxInput(r, key, S, 3), SboxInput(r, key, S, 4), SboxInput(r, key, S, 5), ones,
         l[kPTarget.of[4 * S]], l[kPTarget.of[4 * S + 1]], l[kPTarget.of[4 * S + 2]],
         l[kPTarget.of[4 * S + 3]]);
}

// l ^= f(r, subkey).
inline void Round(const Slice* r, Slice* l, const uint64_t* key, Slice ones) {
    ApplySbox<0, des_sboxes::Sbox1<Slice>>(r, l, key, ones);
    ApplySbox<1, des_sboxes::Sbox2<Slice>>(r, l, key, ones);
    ApplySbox<2, des_sboxes::Sbox3<Slice>>(r, l, key, ones);
    ApplySbox<3, des_sboxes::Sbox4<Slice>>(r, l, key, ones);
    ApplySbox<4, des_sboxes::Sbox5<Slice>>(r, l, key, ones);
    ApplySbox<5, des_sboxes::Sbox6<Slice>>(r, l, key, ones);
    ApplySbox<6, des_sboxes::Sbox7<Slice>>(r, l, key, ones);
    ApplySbox<7, des_sboxes::Sbox8<Slice>>(r, l, key, ones);
}

// Sixteen rounds. The halves trade places after each round, so after the
// sixteenth `l` holds L16 and `r` R16, each in the array it started in.
__attribute__((flatten)) void RunPass(Slice* l, Slice* r, const PassMasks& masks) {
    const Slice ones = Spread(~uint64_t{0});
    for (const auto& key : masks.bit) {
        Round(r, l, key, ones);
        std::swap(l, r);
    }
}

// Transposes the 64 x 64 bit matrix in each of the four 64-bit lanes: bit c
// of row i goes to bit i of row c. Each step exchanges one bit of the row
// number with the same bit of the column number.
void Transpose(Slice (&rows)[kRows]) {
    constexpr uint64_t kMasks[6] = {0x00000000FFFFFFFF, 0x0000FFFF0000FFFF, 0x00FF00FF00FF00FF,
                                    0x0F0F0F0F0F0F0F0F, 0x3333333333333333, 0x5555555555555555};
    unsigned step = 0;
    for (unsigned j = 32; j > 0; j /= 2, ++step) {
        const Slice m = Spread(kMasks[step]);
        for (unsigned k = 0; k < kRows; ++k) {
            if ((k & j) != 0) continue;
            const Slice t = ((rows[k] >> j) ^ rows[k + j]) & m;
            rows[k + j] ^= t;
            rows[k] ^= t << j;
        }
    }
}

void CryptBitsliced(const DesKeys& keys, const uint8_t* in, uint8_t* out) {
    // Row i holds blocks 4i to 4i + 3; after the transpose, bit i of lane w
    // of row b is word bit b of block 4i + w.
    Slice rows[kRows];
    for (unsigned i = 0; i < kRows; ++i)
        std::memcpy(&rows[i], in + sizeof(Slice) * i, sizeof(Slice));
    Transpose(rows);

    Slice halves[2][32];
    for (unsigned i = 0; i < 32; ++i) {
        halves[0][i] = rows[WordBit(des_tables::kIp[i])];
        halves[1][i] = rows[WordBit(des_tables::kIp[32 + i])];
    }
    // Each pass leaves its halves exchanged, the pre-output order, which is
    // also the input order of the next pass.
    Slice* l = halves[0];
    Slice* r = halves[1];
    PassMasks masks;
    for (unsigned p = 0; p < keys.passes; ++p) {
        FillMasks(*keys.pass[p].rounds, keys.pass[p].direction, masks);
        RunPass(l, r, masks);
        std::swap(l, r);
    }
    // The inverse of IP: pre-output bit i goes back to block bit kIp[i].
    for (unsigned i = 0; i < 32; ++i) {
        rows[WordBit(des_tables::kIp[i])] = l[i];
        rows[WordBit(des_tables::kIp[32 + i])] = r[i];
    }
    Transpose(rows);
    for (unsigned i = 0; i < kRows; ++i)
        std::memcpy(out + sizeof(Slice) * i, &rows[i], sizeof(Slice));
    WipeObject(masks);
    WipeObject(halves);
    WipeObject(rows);
}

}  // namespace
}  // namespace divor::crypto
#  if defined(__clang__)
#    pragma clang attribute pop
#  else
#    pragma GCC pop_options
#  endif
#endif

namespace divor::crypto {

BitslicedFunction BitslicedBuild() {
#if DIVOR_DES_BITSLICED
    // May run before the constructors that set up the feature data.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return CryptBitsliced;
#endif
    return nullptr;
}

}  // namespace divor::crypto
