// SHA-1 compression for processors without SHA instructions: the message
// schedule four words at a time in vector registers, woven into the rounds,
// which run in plain registers. The vector work and the rounds use different
// execution units, so the schedule costs little more than its instructions'
// issue slots. Only SSE2 is used, which every x86-64 processor has.
//
// Schedule step for words t to t+3, with the sixteen words before them held
// as four vectors w0 (t-16..t-13), w1, w2, w3 (t-4..t-1):
//   x = w0 ^ (t-14..t-11) ^ w2 ^ (t-3, t-2, t-1, 0)
//   W = rotl1(x), and word t+3, whose W[t] term was still 0 in x, then gets
//   rotl1(W[t]) = rotl2(x lane 0) added in.
// Each step stores W + K for four rounds; a round reads one word. Rounds
// 4g to 4g+3 run beside the step for words 4g+16 to 4g+19, so a word is
// ready well before its round.

#include <utility>

#include "common/wipe.h"
#include "crypto/sha1_internal.h"

#if defined(__SSE2__)

#  include <emmintrin.h>

namespace divor::crypto {
namespace {

// Everything here is inlined into each build's function below, so that the
// five working variables stay in registers and each build's instructions are
// used.
#  define DIVOR_INLINE [[gnu::always_inline]] inline
// GCC's straight-line vectoriser packs the five working variables into a
// vector register where a block's result is added in, and moves each back
// through memory for the next block's rounds; the builds below keep them in
// plain registers.
#  if defined(__GNUC__) && !defined(__clang__)
#    define DIVOR_PLAIN_ROUNDS __attribute__((optimize("no-tree-slp-vectorize")))
#  else
#    define DIVOR_PLAIN_ROUNDS
#  endif

constexpr uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

constexpr uint32_t Rotl(uint32_t x, unsigned n) {
    return x << n | x >> (32 - n);
}

DIVOR_INLINE __m128i Rotl(__m128i x, int n) {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// Four big-endian words from 16 message bytes.
DIVOR_INLINE __m128i LoadWords(const uint8_t* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i bytes_swapped = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(bytes_swapped, 0xB1), 0xB1);
}

DIVOR_INLINE __m128i NextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    // (t-14..t-11): the high half of w0 and the low half of w1.
    const __m128i w14 =
        _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w0), _mm_castsi128_pd(w1), 1));
    const __m128i x =
        _mm_xor_si128(_mm_xor_si128(w0, w14), _mm_xor_si128(w2, _mm_srli_si128(w3, 4)));
    return _mm_xor_si128(Rotl(x, 1), Rotl(_mm_slli_si128(x, 12), 2));
}

// The rounds read the words back from memory: a load per round is cheaper
// than moving each lane into a plain register, which the compiler would do
// if it could see through the store.
DIVOR_INLINE void StoreWithK(uint32_t* wk, __m128i words, uint32_t k) {
    auto* slot = reinterpret_cast<__m128i*>(wk);
    _mm_store_si128(slot, _mm_add_epi32(words, _mm_set1_epi32(static_cast<int>(k))));
    __asm__("" : "+m"(*slot));
}

// Round T on the working variables v, whose roles move by one each round:
// a is v[(5 - T) % 5], b the next one, and so on.
template <unsigned T>
DIVOR_INLINE void Round(uint32_t (&v)[5], const uint32_t* wk) {
    const uint32_t a = v[(5 - T % 5) % 5];
    uint32_t& b = v[(6 - T % 5) % 5];
    const uint32_t c = v[(7 - T % 5) % 5];
    const uint32_t d = v[(8 - T % 5) % 5];
    uint32_t& e = v[(9 - T % 5) % 5];
    e += wk[T];
    // Choice and majority as sums of parts with no bit in common, each part
    // added on its own: (b & c) + (~b & d), and (b & c) + (d & (b ^ c)).
    if constexpr (T < 20) {
        e += b & c;
        e += ~b & d;
    } else if constexpr (T < 40 || T >= 60) {
        e += b ^ c ^ d;
    } else {
        e += b & c;
        e += d & (b ^ c);
    }
    // a is the newest value: adding it last keeps the chain from one round to
    // the next at a rotation and an addition.
    e += Rotl(a, 5);
    b = Rotl(b, 30);
}

// Rounds 4G to 4G+3, and the schedule step for words 4G+16 to 4G+19; w[G % 4]
// holds words 4G to 4G+3 on entry and the new words on return.
template <unsigned G>
DIVOR_INLINE void Group(uint32_t (&v)[5], uint32_t* wk, __m128i (&w)[4]) {
    Round<4 * G>(v, wk);
    Round<4 * G + 1>(v, wk);
    if constexpr (4 * G + 16 < 80) {
        const __m128i next = NextWords(w[G % 4], w[(G + 1) % 4], w[(G + 2) % 4], w[(G + 3) % 4]);
        w[G % 4] = next;
        StoreWithK(wk + 4 * G + 16, next, kK[(4 * G + 16) / 20]);
    }
    Round<4 * G + 2>(v, wk);
    Round<4 * G + 3>(v, wk);
}

template <unsigned... G>
DIVOR_INLINE void AllGroups(uint32_t (&v)[5], uint32_t* wk, __m128i (&w)[4],
                            std::integer_sequence<unsigned, G...>) {
    (Group<G>(v, wk, w), ...);
}

// The body of both builds below, inlined into each.
DIVOR_INLINE void CompressBlocks(uint32_t* state, const uint8_t* data, size_t blocks) {
    alignas(16) uint32_t wk[80];
    __m128i w[4];
    for (; blocks > 0; --blocks, data += 64) {
        for (unsigned k = 0; k < 4; ++k) {
            w[k] = LoadWords(data + 16 * k);
            StoreWithK(wk + 4 * k, w[k], kK[0]);
        }
        uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
        AllGroups(v, wk, w, std::make_integer_sequence<unsigned, 20>{});
        for (unsigned i = 0; i < 5; ++i) state[i] += v[i];
    }
    Wipe(wk, sizeof wk);
    Wipe(w, sizeof w);
}

DIVOR_PLAIN_ROUNDS void CompressSse2(uint32_t* state, const uint8_t* data, size_t blocks) {
    CompressBlocks(state, data, blocks);
}

}  // namespace

// The same code where the processor has AVX2 and BMI2: three-operand vector
// instructions, rotations and and-not without register copies.
__attribute__((target("avx2,bmi,bmi2"))) DIVOR_PLAIN_ROUNDS void Sha1CompressAvx2OneBlockDirect(
    uint32_t* state, const uint8_t* data, size_t blocks) {
    CompressBlocks(state, data, blocks);
}

#  undef DIVOR_PLAIN_ROUNDS
#  undef DIVOR_INLINE

Sha1Compress Sha1CompressSse2() {
    return CompressSse2;
}

Sha1Compress Sha1CompressAvx2OneBlock() {
    __builtin_cpu_init();
    const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                        __builtin_cpu_supports("bmi2");
    return usable ? Sha1CompressAvx2OneBlockDirect : nullptr;
}

}  // namespace divor::crypto

#else

namespace divor::crypto {

Sha1Compress Sha1CompressSse2() {
    return nullptr;
}

Sha1Compress Sha1CompressAvx2OneBlock() {
    return nullptr;
}

}  // namespace divor::crypto

#endif
