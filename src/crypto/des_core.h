// The DES block cipher on packed round keys, shared by the block, mode and
// MAC entry points.
#pragma once

#include <cstddef>
#include <cstdint>

namespace divor::crypto {

// Size of the caller-visible key schedule: sixteen 48-bit subkeys, one bit
// (0 or 1) per byte, K1 first.
inline constexpr size_t kScheduleBytes = 768;

// One subkey in the form the round function consumes: its eight 6-bit groups,
// one in the low six bits of each byte. `a` holds the groups for S2, S4, S6
// and S8 (most significant byte first), `b` those for S1, S3, S5 and S7.
struct RoundKey {
    uint32_t a;
    uint32_t b;
};

// The subkeys K1 to K16 of one DES key, K1 first.
struct KeyRounds {
    RoundKey k[16];
};

enum class Direction { kEncipher, kDecipher };

// Up to three chained DES operations, each over the subkeys of one key taken
// forwards (encipher) or backwards (decipher). The subkeys stay where the
// caller keeps them: single DES takes one pass, triple DES three, and the
// outer key of triple DES is expanded once for both of its passes.
struct DesKeys {
    struct Pass {
        const KeyRounds* rounds;
        Direction direction;
    };
    Pass pass[3];
    unsigned passes = 0;
};

// The subkeys of an 8-byte key, built by table straight into packed form,
// with the widest vector instructions this processor has.
void ExpandKey(const uint8_t* key, KeyRounds& rounds);

// The builds ExpandKey chooses from, for the tests: the plain one, and the
// AVX2 one (nullptr where the processor or the target has no AVX2).
using ExpandKeyFunction = void (*)(const uint8_t* key, KeyRounds& rounds);
ExpandKeyFunction ExpandKeyBuildPlain();
ExpandKeyFunction ExpandKeyBuildAvx2();

// The subkeys held in a caller's 768-byte schedule, and back.
void ScheduleToRounds(const uint8_t* schedule, KeyRounds& rounds);
void RoundsToSchedule(const KeyRounds& rounds, uint8_t* schedule);

// The builds those two choose from, for the tests: the plain one, and the
// vector one (both nullptr where the processor or the target lacks AVX2 and
// fast BMI2). The schedule may lie at any address; only the low bit of each
// schedule byte is read.
struct ScheduleFunctions {
    void (*to_rounds)(const uint8_t* schedule, KeyRounds& rounds);
    void (*to_schedule)(const KeyRounds& rounds, uint8_t* schedule);
};
ScheduleFunctions ScheduleBuildPlain();
ScheduleFunctions ScheduleBuildAvx2();

// One block under a caller's 768-byte schedule (des_schedule_block.cpp):
// the schedule is read straight into the round loop's own form. out may
// equal in; only the low bit of each schedule byte is read, and the schedule
// may lie at any address.
struct ScheduleBlockFunctions {
    void (*encipher)(const uint8_t* schedule, const uint8_t* in, uint8_t* out);
    void (*decipher)(const uint8_t* schedule, const uint8_t* in, uint8_t* out);
};

// The fastest build this processor has, chosen on first use.
const ScheduleBlockFunctions& ScheduleBlockChosen();

// The builds it chooses from, for the tests: the plain one (on the
// conversion ScheduleToRounds chooses), and the AVX-512 one (both nullptr
// where the processor or the target lacks AVX-512 byte permutes and bit
// gathers).
ScheduleBlockFunctions ScheduleBlockBuildPlain();
ScheduleBlockFunctions ScheduleBlockBuildAvx512();

// The 768-byte schedule of an 8-byte key, written straight from the key bits
// where the processor has AVX2, else through ExpandKey and RoundsToSchedule;
// and its builds for the tests (the AVX2 one nullptr where it is missing).
void FillSchedule(const uint8_t* key, uint8_t* schedule);
using FillScheduleFunction = void (*)(const uint8_t* key, uint8_t* schedule);
FillScheduleFunction FillScheduleBuildPlain();
FillScheduleFunction FillScheduleBuildAvx2();

// Appends one pass over `rounds`, which must outlive `keys`.
void AddPass(DesKeys& keys, const KeyRounds& rounds, Direction direction);

// Runs every pass over `blocks` independent 8-byte blocks (electronic code
// book). out may equal in. Where the processor has the bitsliced path, a
// call of kBitslicedBlocks blocks or more goes through it, and so does what
// is left over when that is a quarter of a run or more; everything else goes
// through the tables.
void CryptBlocks(const DesKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);

// The same on the tables alone, for the tests.
void CryptBlocksByTable(const DesKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);

// The bitsliced path (des_bitslice.cpp): every pass over exactly
// kBitslicedBlocks blocks, all of in read before out is written, so out may
// equal in. BitslicedBuild gives nullptr where the processor or the target
// has no such path.
inline constexpr size_t kBitslicedBlocks = 256;
using BitslicedFunction = void (*)(const DesKeys& keys, const uint8_t* in, uint8_t* out);
BitslicedFunction BitslicedBuild();

// A block as the rounds see it: initial permutation applied, both halves
// rotated. The mapping is a bit permutation, so XOR commutes with it, and a
// chaining value kept in this form needs no permutation per block.
struct DesState {
    uint32_t l;
    uint32_t r;
};

DesState EnterBlock(const uint8_t* block);
void LeaveBlock(const DesState& state, uint8_t* block);
void CryptState(const DesKeys& keys, DesState& state);

// Cipher block chaining without output: state = E(state XOR block) for each of
// `blocks` blocks of data.
void ChainBlocks(const DesKeys& keys, DesState& state, const uint8_t* data, size_t blocks);

}  // namespace divor::crypto
