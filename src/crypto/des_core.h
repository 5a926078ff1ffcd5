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

enum class Direction { kEncipher, kDecipher };

// Round keys of up to three chained DES operations, in the order the rounds
// use them: single DES takes one pass of 16 rounds, triple DES three.
struct DesKeys {
    RoundKey round[48];
    unsigned passes = 0;
};

// Subkeys K1 to K16 of an 8-byte key; bit 1 of each subkey is bit 47.
void DesSubkeys(const uint8_t* key, uint64_t* subkeys);

// Appends one pass keyed by an 8-byte key, or by a caller's 768-byte schedule.
void AddKey(DesKeys& keys, const uint8_t* key, Direction direction);
void AddSchedule(DesKeys& keys, const uint8_t* schedule, Direction direction);

// Erases the round keys in use.
void WipeKeys(DesKeys& keys);

// Runs every pass over `blocks` independent 8-byte blocks (electronic code
// book). out may equal in.
void CryptBlocks(const DesKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);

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
