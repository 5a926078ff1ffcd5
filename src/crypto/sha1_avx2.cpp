// SHA-1 compression for x86-64 processors with AVX2 and BMI1/BMI2 but no SHA
// instructions: blocks go in pairs. The message schedule of both blocks of a
// pair is computed at once, block one in the low 128-bit lane of each AVX2
// register and block two in the high lane, and stored with the round
// constants added (W + K) in a buffer that the rounds read one word at a time.
// The schedule of the next pair is woven into the rounds of this one, so the
// vector units work beside the plain rounds and the schedule's own chain of
// dependencies never holds a round up.
//
// Schedule step for words t to t+3 of one block (t = 16 to 28; from word 32
// on, NextWordsFrom32 takes a shorter form), with the sixteen words before
// them held as four vectors w0 (t-16..t-13), w1, w2, w3 (t-4..t-1):
//   x = w0 ^ (t-14..t-11) ^ w2 ^ (t-3, t-2, t-1, 0)
//   W = rotl1(x), and word t+3, whose W[t] term was still 0 in x, then gets
//   rotl1(W[t]) = rotl2(x lane 0) added in.
//
// Each round computes the logical function of the next one as soon as its
// inputs exist, so that a round adds one finished value; rorx and andn
// leave their inputs in place, which spares register copies.
//
// A last odd block runs alone on the same code, its schedule computed in
// both lanes.

#include "crypto/sha1_internal.h"

#if defined(__x86_64__)

#  include <immintrin.h>

#  include <utility>

namespace divor::crypto {
namespace {

#  define DIVOR_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))
#  define DIVOR_INLINE [[gnu::always_inline]] DIVOR_AVX2_TARGET inline
// GCC's straight-line vectoriser packs the five working variables into a
// vector register where a block's result is added in, and moves each back
// through memory for the next block's rounds: the pairs ran at two thirds of
// their speed. The rounds' function keeps them in plain registers.
#  if defined(__GNUC__) && !defined(__clang__)
#    define DIVOR_PLAIN_ROUNDS __attribute__((optimize("no-tree-slp-vectorize")))
#  else
#    define DIVOR_PLAIN_ROUNDS
#  endif

constexpr uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// W + K of a pair: for each group of four words, those of block one and then
// those of block two.
constexpr unsigned kScheduleWords = 2 * 80;

constexpr uint32_t Rotl(uint32_t x, unsigned n) {
    return x << n | x >> (32 - n);
}

// The logical function of round T on x, y, z (b, c, d of that round).
template <unsigned T>
DIVOR_INLINE uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    if constexpr (T < 20) {
        return (x & y) ^ (~x & z);
    } else if constexpr (T < 40 || T >= 60) {
        return x ^ y ^ z;
    } else {
        return (x & y) | (z & (x | y));
    }
}

// Round T of a block whose W + K words lie at wk (words 4g..4g+3 at
// wk[8g..8g+3]). The working variables' roles move by one each round: a is
// v[(5 - T) % 5], b the next one, and so on. f holds round T's function of
// b, c, d on entry and round T+1's on return. b, c, d and e are kept rotated
// by 30 already: a round rotates a once its plain value has served the next
// function, so that no plain value outlives its round.
template <unsigned T>
DIVOR_INLINE void Round(uint32_t (&v)[5], uint32_t& f, const uint32_t* wk) {
    uint32_t& a = v[(5 - T % 5) % 5];
    const uint32_t b = v[(6 - T % 5) % 5];
    const uint32_t c = v[(7 - T % 5) % 5];
    uint32_t& e = v[(9 - T % 5) % 5];
    e += wk[8 * (T / 4) + T % 4];
    e += f;
    if constexpr (T < 79) f = F<T + 1>(a, b, c);
    // a is the newest value: adding it last keeps the chain from one round to
    // the next at a rotation and an addition.
    e += Rotl(a, 5);
    // After the last round every value is as the plain rounds leave it.
    if constexpr (T < 79) a = Rotl(a, 30);
}

// Four big-endian words of each block of the pair.
DIVOR_INLINE __m256i LoadWords(const uint8_t* block_one, const uint8_t* block_two) {
    const __m256i swap = _mm256_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203,
                                           0x0c0d0e0f08090a0b, 0x0405060700010203);
    const __m128i one = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_one));
    const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block_two));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(one), two, 1), swap);
}

DIVOR_INLINE __m256i Rotl(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

DIVOR_INLINE __m256i NextWords(__m256i w0, __m256i w1, __m256i w2, __m256i w3) {
    // (t-14..t-11): the high half of w0 and the low half of w1, in each lane.
    const __m256i w14 = _mm256_alignr_epi8(w1, w0, 8);
    const __m256i x =
        _mm256_xor_si256(_mm256_xor_si256(w0, w14), _mm256_xor_si256(w2, _mm256_srli_si256(w3, 4)));
    return _mm256_xor_si256(Rotl(x, 1), Rotl(_mm256_slli_si256(x, 12), 2));
}

// The rounds read the words back from memory: a load per round is cheaper
// than moving each lane into a plain register, which the compiler would do
// if it could see through the store.
DIVOR_INLINE void StoreWithK(uint32_t* wk, __m256i words, uint32_t k) {
    auto* slot = reinterpret_cast<__m256i*>(wk);
    _mm256_store_si256(slot, _mm256_add_epi32(words, _mm256_set1_epi32(static_cast<int>(k))));
    __asm__("" : "+m"(*slot));
}

// From word 32 on, the recurrence unrolled once gives
//   W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]),
// whose four words t to t+3 depend on none of themselves: one rotation, and
// no fix-up of the last word.
DIVOR_INLINE __m256i NextWordsFrom32(__m256i w32, __m256i w28, __m256i w16, __m256i w8,
                                     __m256i w4) {
    // (t-6..t-3): the high half of the group of t-8 and the low half of t-4.
    const __m256i w6 = _mm256_alignr_epi8(w4, w8, 8);
    return Rotl(_mm256_xor_si256(_mm256_xor_si256(w6, w16), _mm256_xor_si256(w28, w32)), 2);
}

// Schedule step S (S = 0..19: words 4S to 4S+3 of both blocks) of blocks
// `one` and `two` into `wk`; w[S % 8] receives the words (w holds the last
// eight groups).
template <unsigned S>
DIVOR_INLINE void ScheduleStep(uint32_t* wk, __m256i (&w)[8], const uint8_t* one,
                               const uint8_t* two) {
    if constexpr (S < 4) {
        w[S] = LoadWords(one + 16 * S, two + 16 * S);
    } else if constexpr (S < 8) {
        w[S] = NextWords(w[S - 4], w[S - 3], w[S - 2], w[S - 1]);
    } else {
        w[S % 8] = NextWordsFrom32(w[S % 8], w[(S + 1) % 8], w[(S + 4) % 8], w[(S + 6) % 8],
                                   w[(S + 7) % 8]);
    }
    StoreWithK(wk + 8 * S, w[S % 8], kK[S / 5]);
}

// Group G of the pair's 40 groups of four rounds: groups 0 to 19 are block
// one's rounds, 20 to 39 block two's. In the steady state every second group
// also takes one step of the next pair's schedule. The first pair of a call
// has no schedule made ahead: its own runs four groups ahead of block one's
// rounds, after the loads of its first sixteen words, and the next pair's
// beside block two's rounds.
template <bool kFirstPair, unsigned G>
DIVOR_INLINE void Group(uint32_t (&v)[5], uint32_t& f, uint32_t* wk, uint32_t* next_wk,
                        __m256i (&w)[8], const uint8_t* one, const uint8_t* two,
                        const uint8_t* next_data) {
    constexpr unsigned kFirstRound = 4 * (G % 20);
    const uint32_t* block_wk = G < 20 ? wk : wk + 4;
    Round<kFirstRound>(v, f, block_wk);
    Round<kFirstRound + 1>(v, f, block_wk);
    if constexpr (kFirstPair && G < 16) {
        ScheduleStep<G + 4>(wk, w, one, two);
    } else if constexpr (kFirstPair && G >= 20) {
        ScheduleStep<G - 20>(next_wk, w, next_data, next_data + 64);
    } else if constexpr (!kFirstPair && G % 2 == 0) {
        ScheduleStep<G / 2>(next_wk, w, next_data, next_data + 64);
    }
    Round<kFirstRound + 2>(v, f, block_wk);
    Round<kFirstRound + 3>(v, f, block_wk);
}

// The function of round 0 from the chaining values, and b rotated for it.
DIVOR_INLINE uint32_t Start(uint32_t (&v)[5]) {
    const uint32_t f = F<0>(v[1], v[2], v[3]);
    v[1] = Rotl(v[1], 30);
    return f;
}

DIVOR_INLINE void AddBlock(uint32_t* state, uint32_t (&v)[5], uint32_t& f) {
    for (unsigned i = 0; i < 5; ++i) {
        state[i] += v[i];
        v[i] = state[i];
    }
    f = Start(v);
}

template <bool kFirstPair, unsigned... G>
DIVOR_INLINE void Pair(uint32_t* state, uint32_t* wk, uint32_t* next_wk, const uint8_t* data,
                       const uint8_t* next_data, std::integer_sequence<unsigned, G...>) {
    __m256i w[8];
    if constexpr (kFirstPair) {
        ScheduleStep<0>(wk, w, data, data + 64);
        ScheduleStep<1>(wk, w, data, data + 64);
        ScheduleStep<2>(wk, w, data, data + 64);
        ScheduleStep<3>(wk, w, data, data + 64);
    }
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    uint32_t f = Start(v);
    // Block one's rounds, then block two's from block one's result.
    ((Group<kFirstPair, G>(v, f, wk, next_wk, w, data, data + 64, next_data),
      G == 19 ? AddBlock(state, v, f) : void()),
     ...);
    for (unsigned i = 0; i < 5; ++i) state[i] += v[i];
}

// Zeros the schedule buffers with whole-register stores, half as many as the
// generic wipe makes.
template <typename Schedules>
DIVOR_INLINE void WipeSchedules(Schedules& wk) {
    static_assert(sizeof(Schedules) % 32 == 0);
    auto* bytes = reinterpret_cast<unsigned char*>(&wk);
    for (size_t k = 0; k < sizeof(Schedules); k += 32) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes + k), _mm256_setzero_si256());
    }
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

// Whole pairs, at least one.
[[gnu::noinline]] DIVOR_AVX2_TARGET DIVOR_PLAIN_ROUNDS void CompressWholePairs(uint32_t* state,
                                                                               const uint8_t* data,
                                                                               size_t pairs) {
    alignas(32) uint32_t wk[2][kScheduleWords];
    constexpr auto kGroups = std::make_integer_sequence<unsigned, 40>{};
    // Each pair schedules the next one; the last, which has none, schedules
    // itself again rather than read past the message.
    const auto next = [&](size_t p) { return p + 1 < pairs ? data + 128 * (p + 1) : data; };
    Pair<true>(state, wk[0], wk[1], data, next(0), kGroups);
    for (size_t p = 1; p < pairs; ++p) {
        Pair<false>(state, wk[p % 2], wk[(p + 1) % 2], data + 128 * p, next(p), kGroups);
    }
    WipeSchedules(wk);
}

// One block on the pairs' code: the block is both halves of a first pair,
// whose schedule runs four groups ahead of the rounds, and only block one's
// rounds are run. The second lane's schedule is work thrown away, but it
// costs issue slots the rounds leave free, where the one-block path's
// schedule holds its rounds up.
template <unsigned... G>
DIVOR_INLINE void Single(uint32_t* state, uint32_t* wk, const uint8_t* data,
                         std::integer_sequence<unsigned, G...>) {
    __m256i w[8];
    ScheduleStep<0>(wk, w, data, data);
    ScheduleStep<1>(wk, w, data, data);
    ScheduleStep<2>(wk, w, data, data);
    ScheduleStep<3>(wk, w, data, data);
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    uint32_t f = Start(v);
    (Group<true, G>(v, f, wk, nullptr, w, data, data, nullptr), ...);
    for (unsigned i = 0; i < 5; ++i) state[i] += v[i];
}

[[gnu::noinline]] DIVOR_AVX2_TARGET DIVOR_PLAIN_ROUNDS void CompressSingle(uint32_t* state,
                                                                           const uint8_t* data) {
    alignas(32) uint32_t wk[kScheduleWords];
    Single(state, wk, data, std::make_integer_sequence<unsigned, 20>{});
    WipeSchedules(wk);
}

// An odd block (the final block of most short messages) goes alone.
void CompressPairs(uint32_t* state, const uint8_t* data, size_t blocks) {
    if (blocks >= 2) CompressWholePairs(state, data, blocks / 2);
    if (blocks % 2 != 0) CompressSingle(state, data + 64 * (blocks - 1));
}

#  undef DIVOR_PLAIN_ROUNDS
#  undef DIVOR_INLINE
#  undef DIVOR_AVX2_TARGET

}  // namespace

Sha1Compress Sha1CompressAvx2() {
    return Sha1CompressAvx2OneBlock() != nullptr ? CompressPairs : nullptr;
}

}  // namespace divor::crypto

#else

namespace divor::crypto {

// Without x86-64's sixteen registers the pairs would spill: the one-block
// path serves.
Sha1Compress Sha1CompressAvx2() {
    return Sha1CompressAvx2OneBlock();
}

}  // namespace divor::crypto

#endif
