// One block under a caller's 768-byte schedule (DEScrypt, DESdecrypt), and
// the schedule of a key written straight from the key (DESsubkey).
//
// A single block is one chain of sixteen dependent rounds, so what counts is
// the time from one round's result to the next round's: the round here keeps
// each half in a 64-bit word, the half (rotated as in des_core.cpp) in the
// low 32 bits and the same rotated right by four more bits in the high 32.
// Then one XOR with a packed subkey (a in the low word, b in the high) gives
// all eight S-box inputs, one per byte, with no rotation in between; the
// tables deliver each S-box's contribution in the same doubled form, so the
// XOR tree keeps it. The subkey of the next round is XORed into the other
// half while this round's lookups are under way, so the value a round
// produces is already the next round's keyed input.
//
// The plain build reads the schedule into that packed form with
// des_core.cpp's conversion. The AVX-512 build reads it in a few vector steps
// (affine byte transforms, byte permutes, bit-field gathers) and does the
// initial permutation and its inverse as bit gathers.

#include <cstring>

#include "common/wipe.h"
#include "crypto/des_core.h"
#include "crypto/des_permutation.h"
#include "crypto/des_tables.h"

#if defined(__x86_64__) && (!defined(_WIN32) || defined(DIVOR_UNALIGNED_VECTOR_MOVES)) && \
    (defined(__GNUC__) || defined(__clang__))
// Vector builds: not on 64-bit Windows without unaligned vector moves, whose
// compilers do not keep the stack aligned for spilled vector registers.
#  define DIVOR_DES_VECTOR_SCHEDULE 1
#endif
// The schedule writer's AVX2 build runs on 32-bit x86 too, whose compilers
// realign the stack of a function that keeps vectors there.
#if DIVOR_DES_VECTOR_SCHEDULE || (defined(__i386__) && (defined(__GNUC__) || defined(__clang__)))
#  define DIVOR_DES_AVX2_FILL 1
#endif
#if DIVOR_DES_VECTOR_SCHEDULE || DIVOR_DES_AVX2_FILL
#  include <immintrin.h>
#endif

namespace divor::crypto {
namespace {

using namespace des_permutation;

// ------------------------------------------------------------ the rounds

#if defined(__x86_64__) || defined(__aarch64__) || defined(_M_X64) || defined(_M_ARM64) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8)
// 64-bit registers: the doubled-half round. A 32-bit target has too few
// registers for it and takes the round of des_core.cpp.
#  define DIVOR_DES_WIDE_ROUNDS 1
#endif

#if DIVOR_DES_WIDE_ROUNDS

constexpr uint64_t Doubled(uint32_t half) {
    return half | uint64_t{Rotr32(half, 4)} << 32;
}

// Entry [j][v]: the doubled contribution of the S-box that byte j of the
// keyed input feeds (bytes 0 to 3 are a's S8, S6, S4, S2; bytes 4 to 7 are
// b's S7, S5, S3, S1), for byte value v.
using WideTable = std::array<std::array<uint64_t, 256>, 8>;

constexpr WideTable MakeWideTable() {
    constexpr des_tables::SpTable sp = des_tables::MakeSpTable();
    constexpr unsigned kBox[8] = {7, 5, 3, 1, 6, 4, 2, 0};
    WideTable t{};
    for (unsigned j = 0; j < 8; ++j) {
        for (unsigned v = 0; v < 256; ++v) t[j][v] = Doubled(sp[kBox[j]][v]);
    }
    return t;
}

alignas(64) constexpr WideTable kWide = MakeWideTable();

// The next keyed input from this one (x) and the other half with the next
// subkey already in it (early). Eight lookups are more than the processor
// starts in one cycle, so the order of the XOR tree follows measurement
// more than theory: the lookups whose index takes one instruction (bytes 0
// and 3 of the low word, the top byte) are XORed with `early` first; the
// high word is taken out once and its bytes from there; the settles keep the
// compiler from turning the tree into a chain or reading a byte through a
// high-byte register, which costs a cycle more here.
inline uint64_t WideRound(uint64_t x, uint64_t early) {
    const auto low = static_cast<uint32_t>(x);
    const auto high = static_cast<uint32_t>(Settle64(x >> 32));
    const uint64_t f0 = kWide[0][low & 255];
    const uint64_t f3 = kWide[3][low >> 24];
    const uint64_t f7 = kWide[7][x >> 56];
    const uint64_t s1 = kWide[1][Settle(low) >> 8 & 255];
    const uint64_t s2 = kWide[2][low >> 16 & 255];
    const uint64_t s4 = kWide[4][high & 255];
    const uint64_t s5 = kWide[5][Settle(high) >> 8 & 255];
    const uint64_t s6 = kWide[6][high >> 16 & 255];
    const uint64_t fast = Settle64(Settle64(f0 ^ early) ^ Settle64(f3 ^ f7));
    return Settle64(fast ^ Settle64(s1 ^ s2)) ^ Settle64(Settle64(s4 ^ s5) ^ s6);
}

// Sixteen rounds. With K0 to K15 the subkeys in the order the rounds take
// them: x = the doubled right half keyed with K0, early = the doubled left
// half keyed with K1 (the halves as EnterBlock leaves them), and d[i] =
// Ki XOR K(i+2), K16 and K17 being zero. Each round's input, unkeyed and
// keyed two rounds on, is the next round but one's `early`, which takes one
// XOR with d. Out: in the low 32 bits of x and early, the halves in
// LeaveBlock's order.
inline void WideRounds(const uint64_t (&d)[16], uint64_t& x, uint64_t& early) {
    early = Settle64(early);
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC unroll 16
#  endif
    for (unsigned i = 0; i < 16; ++i) {
        const uint64_t next = WideRound(x, early);
        // Computed apart, so that the compiler does not fold d[i] into the
        // next round's tree.
        early = Settle64(x ^ d[i]);
        x = next;
    }
}

// WideRounds' differences d from the subkeys k (K1 first), taken forwards or
// backwards.
template <bool Backwards>
inline void RoundDeltas(const uint64_t (&k)[16], uint64_t (&d)[16]) {
    for (unsigned i = 0; i < 16; ++i) {
        const uint64_t now = k[Backwards ? 15 - i : i];
        const uint64_t later = i < 14 ? k[Backwards ? 13 - i : i + 2] : 0;
        d[i] = now ^ later;
    }
}

template <bool Backwards>
inline void WideBlock(const uint64_t (&k)[16], const uint8_t* in, uint8_t* out) {
    uint64_t d[16];
    RoundDeltas<Backwards>(k, d);
    // The whole input is read before out is written, so out may equal in.
    uint32_t l = LoadBe32(in);
    uint32_t r = LoadBe32(in + 4);
    InitialPermutation(l, r);
    uint64_t x = Doubled(Rotl32(r, 1)) ^ k[Backwards ? 15 : 0];
    uint64_t early = Doubled(Rotl32(l, 1)) ^ k[Backwards ? 14 : 1];
    WideRounds(d, x, early);
    l = Rotr32(static_cast<uint32_t>(x), 1);
    r = Rotr32(static_cast<uint32_t>(early), 1);
    FinalPermutation(l, r);
    StoreBe32(out, l);
    StoreBe32(out + 4, r);
    WipeObject(d);
}

// The plain build: the schedule read by des_core.cpp's conversion.
template <bool Backwards>
void PlainScheduleBlock(const uint8_t* schedule, const uint8_t* in, uint8_t* out) {
    KeyRounds rounds;
    ScheduleToRounds(schedule, rounds);
    uint64_t k[16];
    for (unsigned n = 0; n < 16; ++n) k[n] = rounds.k[n].a | uint64_t{rounds.k[n].b} << 32;
    WideBlock<Backwards>(k, in, out);
    WipeObject(k);
    WipeObject(rounds);
}

#else

template <bool Backwards>
void PlainScheduleBlock(const uint8_t* schedule, const uint8_t* in, uint8_t* out) {
    KeyRounds rounds;
    ScheduleToRounds(schedule, rounds);
    DesKeys keys;
    AddPass(keys, rounds, Backwards ? Direction::kDecipher : Direction::kEncipher);
    DesState state = EnterBlock(in);
    CryptState(keys, state);
    LeaveBlock(state, out);
    WipeObject(state);
    WipeObject(rounds);
}

#endif

// ------------------------------------------------- AVX-512 schedule reading

#if DIVOR_DES_VECTOR_SCHEDULE && DIVOR_DES_WIDE_ROUNDS
#  define DIVOR_DES_AVX512_SCHEDULE 1
#  define DIVOR_AVX512_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,avx512bitalg,gfni")))

// The whole schedule to the sixteen packed subkeys in four vector steps:
//
// 1. Each 64-byte run becomes 64 bits: an affine byte transform with the run
//    as its matrix and 01 as every input gathers the low bits of the eight
//    bytes of each lane into one byte, the lane's first byte in the top bit
//    (the same byte in all eight places of the lane). Bit-byte c of the
//    schedule (its bytes 8c to 8c + 7) is then in lane c % 8 of run c / 8.
// 2. Masked blends take byte z of every lane from run z: bit-byte 8z + l
//    lands at byte 8l + z of the first vector (runs 0 to 7), or at byte
//    8l + z - 8 of the second (runs 8 to 11).
// 3. A two-vector byte permute gives each subkey a lane of its own, its six
//    bit-bytes as a 48-bit little-endian number, the first bit at bit 47.
// 4. A per-byte bit-field gather takes each 6-bit group to the byte of the
//    packed subkey that holds it, and a mask clears the two bits above it.
constexpr unsigned kGroupOfByte[8] = {7, 5, 3, 1, 6, 4, 2, 0};

struct PackTables {
    alignas(64) uint8_t permute[2][64];
    alignas(64) uint8_t first[2][64];
    alignas(64) uint8_t fields[64];
};

constexpr PackTables MakePackTables() {
    PackTables t{};
    for (unsigned h = 0; h < 2; ++h) {
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned n = 8 * h + i;
            for (unsigned j = 0; j < 8; ++j) {
                // Bytes 6 and 7 of a lane are never read.
                const unsigned c = j < 6 ? 6 * n + 5 - j : 6 * n;
                const unsigned z = c / 8;
                const unsigned l = c % 8;
                t.permute[h][8 * i + j] =
                    static_cast<uint8_t>(z < 8 ? 8 * l + z : 64 + 8 * l + z - 8);
            }
        }
    }
    // K1 from run 0 and K16 from run 11, into lane 0.
    for (unsigned j = 0; j < 6; ++j) {
        t.first[0][j] = static_cast<uint8_t>(8 * (5 - j));
        t.first[1][j] = static_cast<uint8_t>(8 * (95 - j - 88));
    }
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned j = 0; j < 8; ++j)
            t.fields[8 * i + j] = static_cast<uint8_t>(42 - 6 * kGroupOfByte[j]);
    }
    return t;
}

alignas(64) constexpr PackTables kPack = MakePackTables();

// b where m is set, a elsewhere.
DIVOR_AVX512_TARGET inline __m512i Blend(__m512i a, __m512i b, uint64_t m) {
    return _mm512_mask_blend_epi8(static_cast<__mmask64>(m), a, b);
}

// Also gives the subkey of the first round (K1 or, Backwards, K16) by a
// shorter way: its bit-bytes all lie in one run, which one byte permute
// takes to their lane without the blends.
template <bool Backwards>
DIVOR_AVX512_TARGET inline uint64_t PackSchedule(const uint8_t* schedule, __m512i (&packed)[2]) {
    const __m512i low_bits = _mm512_set1_epi8(1);
    __m512i runs[12];
    for (unsigned z = 0; z < 12; ++z) {
        runs[z] = _mm512_gf2p8affine_epi64_epi8(low_bits, _mm512_loadu_si512(schedule + 64 * z), 0);
    }
    // Byte z of every lane from run z (z + 8 for the second vector), as a
    // tree of blends.
    constexpr uint64_t kByte = 0x0101010101010101;
    const __m512i low = Blend(Blend(Blend(runs[0], runs[1], kByte << 1),
                                    Blend(runs[2], runs[3], kByte << 3), kByte * 0x0C),
                              Blend(Blend(runs[4], runs[5], kByte << 5),
                                    Blend(runs[6], runs[7], kByte << 7), kByte * 0xC0),
                              kByte * 0xF0);
    const __m512i high = Blend(Blend(runs[8], runs[9], kByte << 1),
                               Blend(runs[10], runs[11], kByte << 3), kByte * 0x0C);
    const __m512i fields = _mm512_load_si512(kPack.fields);
    const __m512i group_bits = _mm512_set1_epi8(63);
    for (unsigned h = 0; h < 2; ++h) {
        const __m512i subkeys =
            _mm512_permutex2var_epi8(low, _mm512_load_si512(kPack.permute[h]), high);
        packed[h] = _mm512_and_si512(
            _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, fields, subkeys), group_bits);
    }
    const __m512i alone = _mm512_maskz_permutexvar_epi8(
        ~__mmask64{0}, _mm512_load_si512(kPack.first[Backwards ? 1 : 0]), runs[Backwards ? 11 : 0]);
    const __m512i first = _mm512_and_si512(
        _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, fields, alone), group_bits);
    return static_cast<uint64_t>(first[0]);
}

// The bit moves around the rounds as bit gathers: the block as a
// little-endian word in every lane, and byte q of an index vector names the
// input bit that becomes bit q of the result. enter_x and enter_y give the
// initial permutation with the halves rotated and doubled (WideRounds' x and
// early before their subkeys), leave takes the low halves of x and early (x
// in bits 0 to 31) to the output block through the inverse permutation. They
// are found by sending each single input bit through the word-level code
// above.
struct GatherTables {
    alignas(64) uint8_t enter_x[64];
    alignas(64) uint8_t enter_y[64];
    alignas(64) uint8_t leave[64];
};

constexpr uint64_t Block(uint32_t l, uint32_t r) {
    // The little-endian word of the block whose big-endian halves are l, r.
    uint64_t w = 0;
    for (unsigned i = 0; i < 4; ++i) {
        w |= uint64_t{l >> (24 - 8 * i) & 255} << 8 * i;
        w |= uint64_t{r >> (24 - 8 * i) & 255} << (32 + 8 * i);
    }
    return w;
}

constexpr GatherTables MakeGatherTables() {
    GatherTables t{};
    for (unsigned m = 0; m < 64; ++m) {
        // Into the rounds: the block with only bit m of its word set.
        const uint64_t w = uint64_t{1} << m;
        uint32_t l = 0;
        uint32_t r = 0;
        for (unsigned i = 0; i < 4; ++i) {
            l |= static_cast<uint32_t>(w >> 8 * i & 255) << (24 - 8 * i);
            r |= static_cast<uint32_t>(w >> (32 + 8 * i) & 255) << (24 - 8 * i);
        }
        InitialPermutation(l, r);
        const uint64_t x = Doubled(Rotl32(r, 1));
        const uint64_t y = Doubled(Rotl32(l, 1));
        // Out of the rounds: bit m of (x low) | (y low) << 32.
        uint32_t ol = Rotr32(static_cast<uint32_t>(w), 1);
        uint32_t orr = Rotr32(static_cast<uint32_t>(w >> 32), 1);
        FinalPermutation(ol, orr);
        const uint64_t o = Block(ol, orr);
        for (unsigned q = 0; q < 64; ++q) {
            if (x >> q & 1) t.enter_x[q] = static_cast<uint8_t>(m);
            if (y >> q & 1) t.enter_y[q] = static_cast<uint8_t>(m);
            if (o >> q & 1) t.leave[q] = static_cast<uint8_t>(m);
        }
    }
    return t;
}

alignas(64) constexpr GatherTables kGather = MakeGatherTables();

// The round-order differences of WideRounds from the packed subkeys, K1 to
// K8 in `low` and K9 to K16 in `high`, as two lane shifts and XORs (and, for
// the backward order, two lane reversals).
template <bool Backwards>
DIVOR_AVX512_TARGET inline void VectorRoundDeltas(__m512i low, __m512i high, uint64_t (&d)[16]) {
    const __m512i zero = _mm512_setzero_si512();
    if constexpr (Backwards) {
        // e[j] = K(j+1) XOR K(j-1), then d[i] = e[15 - i].
        const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
        const __m512i e_low = _mm512_xor_si512(low, _mm512_maskz_alignr_epi64(0xFF, low, zero, 6));
        const __m512i e_high =
            _mm512_xor_si512(high, _mm512_maskz_alignr_epi64(0xFF, high, low, 6));
        _mm512_store_si512(d, _mm512_maskz_permutexvar_epi64(0xFF, reverse, e_high));
        _mm512_store_si512(d + 8, _mm512_maskz_permutexvar_epi64(0xFF, reverse, e_low));
    } else {
        _mm512_store_si512(d, _mm512_xor_si512(low, _mm512_maskz_alignr_epi64(0xFF, high, low, 2)));
        _mm512_store_si512(d + 8,
                           _mm512_xor_si512(high, _mm512_maskz_alignr_epi64(0xFF, zero, high, 2)));
    }
}

template <bool Backwards>
DIVOR_AVX512_TARGET void Avx512ScheduleBlock(const uint8_t* schedule, const uint8_t* in,
                                             uint8_t* out) {
    __m512i packed[2];
    const uint64_t first = PackSchedule<Backwards>(schedule, packed);
    alignas(64) uint64_t d[16];
    VectorRoundDeltas<Backwards>(packed[0], packed[1], d);
    // The rounds read d from memory rather than taking each word out of the
    // vectors.
    asm("" : : "r"(d) : "memory");
    // The first two subkeys straight from the vectors: the first round
    // waits for them.
    const auto second = static_cast<uint64_t>(Backwards ? packed[1][6] : packed[0][1]);
    // The whole input is read before out is written, so out may equal in.
    const __m512i block = _mm512_set1_epi64(static_cast<long long>(LoadLe64(in)));
    uint64_t x =
        _cvtmask64_u64(_mm512_bitshuffle_epi64_mask(block, _mm512_load_si512(kGather.enter_x))) ^
        first;
    uint64_t early =
        _cvtmask64_u64(_mm512_bitshuffle_epi64_mask(block, _mm512_load_si512(kGather.enter_y))) ^
        second;
    WideRounds(d, x, early);
    const uint64_t halves = (x & 0xFFFFFFFF) | early << 32;
    const uint64_t result = _cvtmask64_u64(_mm512_bitshuffle_epi64_mask(
        _mm512_set1_epi64(static_cast<long long>(halves)), _mm512_load_si512(kGather.leave)));
    std::memcpy(out, &result, 8);
    WipeObject(d);
}

bool HasAvx512Schedule() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bitalg") &&
           __builtin_cpu_supports("gfni");
}
#endif

// ------------------------------------------------ the schedule from the key

void PlainFillSchedule(const uint8_t* key, uint8_t* schedule) {
    KeyRounds rounds;
    ExpandKey(key, rounds);
    RoundsToSchedule(rounds, schedule);
    WipeObject(rounds);
}

#if DIVOR_DES_AVX2_FILL
// Every schedule byte is one key bit: kFill.byte[p] is the key byte that
// holds the bit of schedule byte p, kFill.bit[p] that bit's mask (0x80 for
// the most significant), by PC-1, the rotations and PC-2.
struct FillTables {
    alignas(32) uint8_t byte[kScheduleBytes];
    alignas(32) uint8_t bit[kScheduleBytes];
};

constexpr FillTables MakeFillTables() {
    namespace t = des_tables;
    FillTables f{};
    unsigned shift = 0;
    for (unsigned n = 0; n < 16; ++n) {
        shift += t::kShifts[n];
        for (unsigned p = 0; p < 48; ++p) {
            const unsigned c = t::kPc2[p] - 1u;  // 0 to 55 in C||D
            const unsigned j = c < 28 ? (c + shift) % 28 : 28 + (c - 28 + shift) % 28;
            const unsigned key_bit = t::kPc1[j] - 1u;  // 0 = most significant of byte 0
            f.byte[48 * n + p] = static_cast<uint8_t>(key_bit / 8);
            f.bit[48 * n + p] = static_cast<uint8_t>(0x80 >> key_bit % 8);
        }
    }
    return f;
}

alignas(32) constexpr FillTables kFill = MakeFillTables();

// 32 schedule bytes at a time: the key in both halves of the vector, one
// byte shuffle picks each byte's key byte, and a compare with its bit mask
// gives 0 or -1, negated to 0 or 1.
__attribute__((target("avx2"))) void Avx2FillSchedule(const uint8_t* key, uint8_t* schedule) {
    uint64_t key_word = 0;
    std::memcpy(&key_word, key, 8);
    const __m256i keys = _mm256_set1_epi64x(static_cast<long long>(key_word));
    for (size_t p = 0; p < kScheduleBytes; p += 32) {
        const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(kFill.byte + p));
        const __m256i bit = _mm256_load_si256(reinterpret_cast<const __m256i*>(kFill.bit + p));
        const __m256i set =
            _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(keys, pick), bit), bit);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(schedule + p),
                            _mm256_sub_epi8(_mm256_setzero_si256(), set));
    }
    WipeObject(key_word);
}

bool HasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

ScheduleBlockFunctions ScheduleBlockBuildPlain() {
    return ScheduleBlockFunctions{PlainScheduleBlock<false>, PlainScheduleBlock<true>};
}

ScheduleBlockFunctions ScheduleBlockBuildAvx512() {
#if DIVOR_DES_AVX512_SCHEDULE
    if (HasAvx512Schedule()) {
        return ScheduleBlockFunctions{Avx512ScheduleBlock<false>, Avx512ScheduleBlock<true>};
    }
#endif
    return ScheduleBlockFunctions{nullptr, nullptr};
}

FillScheduleFunction FillScheduleBuildPlain() {
    return PlainFillSchedule;
}

FillScheduleFunction FillScheduleBuildAvx2() {
#if DIVOR_DES_AVX2_FILL
    if (HasAvx2()) return Avx2FillSchedule;
#endif
    return nullptr;
}

const ScheduleBlockFunctions& ScheduleBlockChosen() {
    // Chosen on first use, like ExpandKey's build.
    static const ScheduleBlockFunctions chosen = [] {
        const ScheduleBlockFunctions avx512 = ScheduleBlockBuildAvx512();
        return avx512.encipher != nullptr ? avx512 : ScheduleBlockBuildPlain();
    }();
    return chosen;
}

void FillSchedule(const uint8_t* key, uint8_t* schedule) {
    static const FillScheduleFunction chosen =
        FillScheduleBuildAvx2() != nullptr ? FillScheduleBuildAvx2() : FillScheduleBuildPlain();
    chosen(key, schedule);
}

}  // namespace divor::crypto
