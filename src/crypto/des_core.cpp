// DES (FIPS 46-3) on packed round keys.
//
// The round function works on halves kept rotated left by one bit: then the
// expansion E needs no bit shuffling, because the eight 6-bit S-box inputs of
// E(R) are the low six bits of each byte of rotl(R, 1) (S2, S4, S6, S8) and of
// rotr(R, 3) (S1, S3, S5, S7). The S-box outputs go through P by table, and
// the tables deliver their result already rotated (des_tables.h).

#include "crypto/des_core.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#  include <immintrin.h>
#endif

#include "common/wipe.h"
#include "crypto/des_permutation.h"
#include "crypto/des_tables.h"

namespace divor::crypto {
namespace {

using des_tables::Rotl32;
using namespace des_permutation;

alignas(64) constexpr des_tables::SpTable kSp = des_tables::MakeSpTable();
alignas(64) constexpr des_tables::KeyHighTable kKeyHigh = des_tables::MakeKeyHighTable();
alignas(64) constexpr des_tables::KeyLowTable kKeyLow = des_tables::MakeKeyLowTable();

// Both are bit permutations, so agreeing with the IP table on every
// single-bit block means agreeing on every block.
constexpr bool InitialPermutationMatchesTable() {
    for (unsigned bit = 0; bit < 64; ++bit) {
        const uint64_t in = uint64_t{1} << (63 - bit);
        auto l = static_cast<uint32_t>(in >> 32);
        auto r = static_cast<uint32_t>(in);
        InitialPermutation(l, r);
        const uint64_t got = static_cast<uint64_t>(l) << 32 | r;
        uint64_t want = 0;
        for (unsigned j = 0; j < 64; ++j) {
            if (des_tables::kIp[j] == bit + 1) want |= uint64_t{1} << (63 - j);
        }
        FinalPermutation(l, r);
        if (got != want || (static_cast<uint64_t>(l) << 32 | r) != in) return false;
    }
    return true;
}
static_assert(InitialPermutationMatchesTable());

// f(r, k) for a round with independent rounds beside it (Chained = false),
// where the compiler's XOR chain costs nothing, or alone in a chain of rounds
// (Chained = true), where it would be the round's dependent path: eight
// lookups XORed one after another. The chained form XORs them as a balanced
// tree, the bytes that extract in one instruction (lowest and highest of each
// word) first.
template <bool Chained>
inline uint32_t Feistel(uint32_t r, const RoundKey& k) {
    const uint32_t a = r ^ k.a;
    const uint32_t b = Rotr32(r, 4) ^ k.b;
    if constexpr (Chained) {
        const uint32_t early_a = Settle(kSp[7][a & 255] ^ kSp[1][a >> 24]);
        const uint32_t early_b = Settle(kSp[6][b & 255] ^ kSp[0][b >> 24]);
        const uint32_t late_a = Settle(kSp[5][a >> 8 & 255] ^ kSp[3][a >> 16 & 255]);
        const uint32_t late_b = Settle(kSp[4][b >> 8 & 255] ^ kSp[2][b >> 16 & 255]);
        return Settle(early_a ^ early_b) ^ Settle(late_a ^ late_b);
    }
    return (kSp[7][a & 255] ^ kSp[5][a >> 8 & 255] ^ kSp[3][a >> 16 & 255] ^ kSp[1][a >> 24]) ^
           (kSp[6][b & 255] ^ kSp[4][b >> 8 & 255] ^ kSp[2][b >> 16 & 255] ^ kSp[0][b >> 24]);
}

// Sixteen rounds over N blocks side by side, the subkeys taken forwards or
// backwards; independent blocks give the processor several lookup chains to
// overlap. The pass ends with the halves exchanged, which is the pre-output
// order and also the input order of a next pass (its IP cancels the previous
// inverse IP).
template <size_t N, bool Backwards>
inline void Pass(const KeyRounds& rounds, uint32_t (&l)[N], uint32_t (&r)[N]) {
    for (unsigned i = 0; i < 16; i += 2) {
        const RoundKey& k0 = rounds.k[Backwards ? 15 - i : i];
        const RoundKey& k1 = rounds.k[Backwards ? 14 - i : i + 1];
        for (size_t n = 0; n < N; ++n) l[n] ^= Feistel<N == 1>(r[n], k0);
        for (size_t n = 0; n < N; ++n) r[n] ^= Feistel<N == 1>(l[n], k1);
    }
    for (size_t n = 0; n < N; ++n) {
        const uint32_t t = l[n];
        l[n] = r[n];
        r[n] = t;
    }
}

template <size_t N>
inline void Rounds(const DesKeys& keys, uint32_t (&l)[N], uint32_t (&r)[N]) {
    for (unsigned p = 0; p < keys.passes; ++p) {
        if (keys.pass[p].direction == Direction::kEncipher) {
            Pass<N, false>(*keys.pass[p].rounds, l, r);
        } else {
            Pass<N, true>(*keys.pass[p].rounds, l, r);
        }
    }
}

template <size_t N>
inline void CryptGroup(const DesKeys& keys, const uint8_t* in, uint8_t* out) {
    uint32_t l[N];
    uint32_t r[N];
    for (size_t n = 0; n < N; ++n) {
        l[n] = LoadBe32(in + 8 * n);
        r[n] = LoadBe32(in + 8 * n + 4);
        InitialPermutation(l[n], r[n]);
        l[n] = Rotl32(l[n], 1);
        r[n] = Rotl32(r[n], 1);
    }
    Rounds<N>(keys, l, r);
    for (size_t n = 0; n < N; ++n) {
        l[n] = Rotr32(l[n], 1);
        r[n] = Rotr32(r[n], 1);
        FinalPermutation(l[n], r[n]);
        StoreBe32(out + 8 * n, l[n]);
        StoreBe32(out + 8 * n + 4, r[n]);
    }
}

// The eight 6-bit groups of a 48-bit subkey (bit 1 in bit 47), S1 first.
inline RoundKey PackSubkey(uint64_t k) {
    uint32_t g[8];
    for (unsigned i = 0; i < 8; ++i) g[i] = static_cast<uint32_t>(k >> (42 - 6 * i) & 63);
    return RoundKey{g[1] << 24 | g[3] << 16 | g[5] << 8 | g[7],
                    g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6]};
}

inline uint64_t UnpackSubkey(const RoundKey& k) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const uint32_t word = i % 2 == 0 ? k.b : k.a;
        v = v << 6 | (word >> (24 - 8 * (i / 2)) & 63);
    }
    return v;
}

}  // namespace

namespace {

// The OR of a key's sixteen table rows; the compiler vectorises the loop at
// the width the function is built for.
inline void OrKeyRows(const uint8_t* key, KeyRounds& rounds) {
    uint64_t k[16] = {};
    for (unsigned i = 0; i < 8; ++i) {
        const auto& high = kKeyHigh[i][key[i] >> 4];
        const auto& low = kKeyLow[i][key[i] >> 1 & 7];
        for (unsigned n = 0; n < 16; ++n) k[n] |= high[n] | low[n];
    }
    // On little-endian hosts a packed subkey's word, a in the low half, is
    // the RoundKey's own layout. On 32-bit x86 one copy is faster: splitting
    // the words there spills vector registers and shuffles each one. On
    // 64-bit targets the split form measured faster for a block enciphered
    // right after, whose first rounds read the subkeys back half by half.
    static_assert(sizeof rounds == sizeof k);
    if constexpr (std::endian::native == std::endian::little && sizeof(void*) == 4) {
        std::memcpy(&rounds, k, sizeof k);
    } else {
        for (unsigned n = 0; n < 16; ++n) {
            rounds.k[n] = RoundKey{static_cast<uint32_t>(k[n]), static_cast<uint32_t>(k[n] >> 32)};
        }
    }
    WipeObject(k);
}

void ExpandKeyPlain(const uint8_t* key, KeyRounds& rounds) {
    OrKeyRows(key, rounds);
}

#if defined(__x86_64__) || defined(__i386__)
// Twice the width: half the loads and ORs of the plain build.
__attribute__((target("avx2"))) void ExpandKeyAvx2(const uint8_t* key, KeyRounds& rounds) {
    OrKeyRows(key, rounds);
}
#endif

}  // namespace

ExpandKeyFunction ExpandKeyBuildPlain() {
    return ExpandKeyPlain;
}

ExpandKeyFunction ExpandKeyBuildAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    // May run before the constructors that set up the feature data.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return ExpandKeyAvx2;
#endif
    return nullptr;
}

void ExpandKey(const uint8_t* key, KeyRounds& rounds) {
    // Chosen on first use, so that a call from another file's static
    // initialiser finds it chosen too.
    static const ExpandKeyFunction chosen =
        ExpandKeyBuildAvx2() != nullptr ? ExpandKeyBuildAvx2() : ExpandKeyBuildPlain();
    chosen(key, rounds);
}

namespace {

void ScheduleToRoundsPlain(const uint8_t* schedule, KeyRounds& rounds) {
    // Eight schedule bytes become eight subkey bits at once: with each byte
    // masked to its low bit, the product places byte k's bit at bit 63 - k
    // and no two partial products overlap, so nothing carries.
    constexpr uint64_t kLowBits = 0x0101010101010101;
    constexpr uint64_t kGather = 0x8040201008040201;
    for (unsigned n = 0; n < 16; ++n) {
        uint64_t k = 0;
        for (unsigned i = 0; i < 6; ++i) {
            const uint64_t bytes = LoadLe64(schedule + 48 * n + 8 * i) & kLowBits;
            k = k << 8 | (bytes * kGather) >> 56;
        }
        rounds.k[n] = PackSubkey(k);
    }
}

void RoundsToSchedulePlain(const KeyRounds& rounds, uint8_t* schedule) {
    // The inverse of the gather above, with the same constant.
    constexpr uint64_t kLowBits = 0x0101010101010101;
    constexpr uint64_t kGather = 0x8040201008040201;
    for (unsigned n = 0; n < 16; ++n) {
        const uint64_t k = UnpackSubkey(rounds.k[n]);
        for (unsigned i = 0; i < 6; ++i) {
            const uint64_t bits = k >> (40 - 8 * i) & 0xFF;
            // Bit p of `bits` goes to bit p + 9j for each j; no two land on
            // one bit, and bit 8m + 7 holds bit 7 - m, the bit of byte m.
            uint64_t bytes = ((bits * kGather) >> 7) & kLowBits;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            bytes = __builtin_bswap64(bytes);
#endif
            std::memcpy(schedule + 48 * n + 8 * i, &bytes, sizeof bytes);
        }
    }
}

#if defined(__x86_64__)
// The AVX2 builds. A 16-byte run of the schedule becomes 16 bits with one
// byte reversal and one mask extraction (bit 15 = the run's first byte), so a
// 48-bit subkey is three runs; BMI2's bit gather and scatter then move its
// eight 6-bit groups into the packed bytes of a RoundKey, and back.
//
// The subkey bits of the groups for S2, S4, S6, S8 (k bits 36-41, 24-29,
// 12-17, 0-5) and for S1, S3, S5, S7 (six bits higher each); the packed
// groups sit in the low six bits of each byte of a | b << 32.
constexpr uint64_t kGroupsA = 0x03F03F03F03F;
constexpr uint64_t kGroupsB = kGroupsA << 6;
constexpr uint64_t kPackedGroups = 0x3F3F3F3F3F3F3F3F;

__attribute__((target("avx2,bmi2"))) inline RoundKey PackSubkeyBmi2(uint64_t k) {
    const uint64_t packed =
        _pdep_u64(_pext_u64(k, kGroupsA) | _pext_u64(k, kGroupsB) << 24, kPackedGroups);
    return RoundKey{static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32)};
}

__attribute__((target("avx2,bmi2"))) inline uint64_t UnpackSubkeyBmi2(const RoundKey& k) {
    const uint64_t groups = _pext_u64(uint64_t{k.b} << 32 | k.a, kPackedGroups);
    return _pdep_u64(groups, kGroupsA) | _pdep_u64(groups >> 24, kGroupsB);
}

// Each 16-byte lane reversed: the lane's first byte ends in its top bit.
__attribute__((target("avx2,bmi2"))) inline uint32_t RunBits(const uint8_t* p) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // The shift moves each byte's low bit into its top bit; what a byte's
    // other bits shift into its neighbour never reaches the neighbour's top.
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_slli_epi16(_mm256_shuffle_epi8(v, reverse), 7)));
}

__attribute__((target("avx2,bmi2"))) void ScheduleToRoundsAvx2(const uint8_t* schedule,
                                                               KeyRounds& rounds) {
    // Two subkeys are six runs, three 32-byte loads: m0 holds runs 0 and 1
    // (run 0 in its low half), m1 runs 2 and 3, m2 runs 4 and 5.
    for (unsigned n = 0; n < 16; n += 2, schedule += 96) {
        const uint32_t m0 = RunBits(schedule);
        const uint32_t m1 = RunBits(schedule + 32);
        const uint32_t m2 = RunBits(schedule + 64);
        const uint64_t first = uint64_t{m0 << 16 | m0 >> 16} << 16 | (m1 & 0xFFFF);
        const uint64_t second = uint64_t{m1 >> 16} << 32 | (m2 << 16 | m2 >> 16);
        rounds.k[n] = PackSubkeyBmi2(first);
        rounds.k[n + 1] = PackSubkeyBmi2(second);
    }
}

// 32 bits to 32 bytes of 0 or 1, each 16-bit half to a 16-byte lane in
// reverse (bit 15 of the low half to the first byte).
__attribute__((target("avx2,bmi2"))) inline void StoreRunBits(uint8_t* p, uint32_t m) {
    const __m256i pick = _mm256_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2);
    const __m256i bit = _mm256_set1_epi64x(0x0102040810204080);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)), pick);
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_abs_epi8(set));
}

__attribute__((target("avx2,bmi2"))) void RoundsToScheduleAvx2(const KeyRounds& rounds,
                                                               uint8_t* schedule) {
    for (unsigned n = 0; n < 16; n += 2, schedule += 96) {
        const uint64_t first = UnpackSubkeyBmi2(rounds.k[n]);
        const uint64_t second = UnpackSubkeyBmi2(rounds.k[n + 1]);
        const auto f_high = static_cast<uint32_t>(first >> 16);
        const auto s_low = static_cast<uint32_t>(second);
        StoreRunBits(schedule, f_high << 16 | f_high >> 16);
        StoreRunBits(schedule + 32, static_cast<uint32_t>(second >> 32) << 16 |
                                        (static_cast<uint32_t>(first) & 0xFFFF));
        StoreRunBits(schedule + 64, s_low << 16 | s_low >> 16);
    }
}

// BMI2's gather and scatter are microcoded, hundreds of cycles, on AMD
// processors before family 19h; those take the plain builds.
bool HasFastBmi2() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2")) return false;
    return !__builtin_cpu_is("znver1") && !__builtin_cpu_is("znver2");
}
#endif

}  // namespace

ScheduleFunctions ScheduleBuildPlain() {
    return ScheduleFunctions{ScheduleToRoundsPlain, RoundsToSchedulePlain};
}

ScheduleFunctions ScheduleBuildAvx2() {
#if defined(__x86_64__)
    if (HasFastBmi2()) return ScheduleFunctions{ScheduleToRoundsAvx2, RoundsToScheduleAvx2};
#endif
    return ScheduleFunctions{nullptr, nullptr};
}

namespace {
const ScheduleFunctions& ChosenSchedule() {
    // Chosen on first use, like ExpandKey's build.
    static const ScheduleFunctions chosen = [] {
        const ScheduleFunctions avx2 = ScheduleBuildAvx2();
        return avx2.to_rounds != nullptr && avx2.to_schedule != nullptr ? avx2
                                                                        : ScheduleBuildPlain();
    }();
    return chosen;
}
}  // namespace

void ScheduleToRounds(const uint8_t* schedule, KeyRounds& rounds) {
    ChosenSchedule().to_rounds(schedule, rounds);
}

void RoundsToSchedule(const KeyRounds& rounds, uint8_t* schedule) {
    ChosenSchedule().to_schedule(rounds, schedule);
}

void AddPass(DesKeys& keys, const KeyRounds& rounds, Direction direction) {
    if (keys.passes >= 3) return;
    keys.pass[keys.passes++] = DesKeys::Pass{&rounds, direction};
}

void CryptBlocks(const DesKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    // Chosen on first use, like ExpandKey's build.
    static const BitslicedFunction bitsliced = BitslicedBuild();
    if (bitsliced == nullptr || blocks < kBitslicedBlocks) {
        CryptBlocksByTable(keys, in, out, blocks);
        return;
    }
    for (; blocks >= kBitslicedBlocks; blocks -= kBitslicedBlocks) {
        bitsliced(keys, in, out);
        in += 8 * kBitslicedBlocks;
        out += 8 * kBitslicedBlocks;
    }
    // A quarter of a run or more left over costs the tables more than a
    // whole bitsliced run over a copy filled up with zeros.
    if (blocks < kBitslicedBlocks / 4) {
        CryptBlocksByTable(keys, in, out, blocks);
        return;
    }
    uint8_t rest[8 * kBitslicedBlocks] = {};
    std::memcpy(rest, in, 8 * blocks);
    bitsliced(keys, rest, rest);
    std::memcpy(out, rest, 8 * blocks);
    WipeObject(rest);
}

void CryptBlocksByTable(const DesKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    constexpr size_t kGroup = 4;
    for (; blocks >= kGroup; blocks -= kGroup, in += 8 * kGroup, out += 8 * kGroup) {
        CryptGroup<kGroup>(keys, in, out);
    }
    for (; blocks > 0; --blocks, in += 8, out += 8) CryptGroup<1>(keys, in, out);
}

DesState EnterBlock(const uint8_t* block) {
    uint32_t l = LoadBe32(block);
    uint32_t r = LoadBe32(block + 4);
    InitialPermutation(l, r);
    return DesState{Rotl32(l, 1), Rotl32(r, 1)};
}

void LeaveBlock(const DesState& state, uint8_t* block) {
    uint32_t l = Rotr32(state.l, 1);
    uint32_t r = Rotr32(state.r, 1);
    FinalPermutation(l, r);
    StoreBe32(block, l);
    StoreBe32(block + 4, r);
}

void CryptState(const DesKeys& keys, DesState& state) {
    uint32_t l[1] = {state.l};
    uint32_t r[1] = {state.r};
    Rounds<1>(keys, l, r);
    state = DesState{l[0], r[0]};
}

void ChainBlocks(const DesKeys& keys, DesState& state, const uint8_t* data, size_t blocks) {
    uint32_t l[1] = {state.l};
    uint32_t r[1] = {state.r};
    for (; blocks > 0; --blocks, data += 8) {
        const DesState d = EnterBlock(data);
        l[0] ^= d.l;
        r[0] ^= d.r;
        Rounds<1>(keys, l, r);
    }
    state = DesState{l[0], r[0]};
}

}  // namespace divor::crypto
