// SingleDES, TripleDES, SingleMAC, TripleMAC: buffers under DES and two-key
// triple DES, and the CBC and retail MACs.

#include <cstdint>

#include "common/wipe.h"
#include "crypto/des_core.h"
#include "divor.h"

using namespace divor::crypto;
using divor::WipeObject;

namespace {

// Only the low byte of the mode counts; 1 enciphers and every other value
// deciphers.
Direction ModeDirection(int32_t mode) {
    return (static_cast<uint32_t>(mode) & 0xFF) == 1 ? Direction::kEncipher : Direction::kDecipher;
}

Direction Reverse(Direction d) {
    return d == Direction::kEncipher ? Direction::kDecipher : Direction::kEncipher;
}

// Writes 80 00 .. into data from `len` up to `padded`.
void Pad(uint8_t* data, uint32_t len, uint64_t padded) {
    if (padded == len) return;
    data[len] = 0x80;
    for (uint64_t k = uint64_t{len} + 1; k < padded; ++k) data[k] = 0;
}

// Processed lengths. A result past 2^32 - 1 cannot describe a caller's buffer
// and is refused by the callers below.
uint64_t PadIfNeededLength(uint32_t len) {
    return (uint64_t{len} + 7) & ~uint64_t{7};
}
uint64_t AlwaysPadLength(uint32_t len) {
    return (uint64_t{len} / 8 + 1) * 8;
}

uint32_t CryptBuffer(const DesKeys& keys, uint32_t len, uint8_t* data, uint8_t* out) {
    const uint64_t padded = PadIfNeededLength(len);
    Pad(data, len, padded);
    CryptBlocks(keys, data, out, static_cast<size_t>(padded / 8));
    return static_cast<uint32_t>(padded);
}

// CBC-MAC of the padded data from the initial vector, left in `state`.
void MacChain(const DesKeys& keys, const uint8_t* iv, uint32_t len, uint8_t* data,
              DesState& state) {
    const uint64_t padded = AlwaysPadLength(len);
    Pad(data, len, padded);
    state = EnterBlock(iv);
    ChainBlocks(keys, state, data, static_cast<size_t>(padded / 8));
}

}  // namespace

extern "C" DIVOR_API uint32_t DIVOR_CALL SingleDES(int32_t mode, const uint8_t* key, uint32_t len,
                                                   uint8_t* data, uint8_t* out) {
    if (key == nullptr || data == nullptr || out == nullptr) return 0;
    if (PadIfNeededLength(len) > UINT32_MAX) return 0;
    KeyRounds k;
    ExpandKey(key, k);
    DesKeys keys;
    AddPass(keys, k, ModeDirection(mode));
    const uint32_t processed = CryptBuffer(keys, len, data, out);
    WipeObject(k);
    return processed;
}

extern "C" DIVOR_API uint32_t DIVOR_CALL TripleDES(int32_t mode, const uint8_t* key, uint32_t len,
                                                   uint8_t* data, uint8_t* out) {
    if (key == nullptr || data == nullptr || out == nullptr) return 0;
    if (PadIfNeededLength(len) > UINT32_MAX) return 0;
    // Enciphering is E(K1) D(K2) E(K1); deciphering D(K1) E(K2) D(K1).
    // Each key is expanded once.
    const Direction outer = ModeDirection(mode);
    KeyRounds k[2];
    ExpandKey(key, k[0]);
    ExpandKey(key + 8, k[1]);
    DesKeys keys;
    AddPass(keys, k[0], outer);
    AddPass(keys, k[1], Reverse(outer));
    AddPass(keys, k[0], outer);
    const uint32_t processed = CryptBuffer(keys, len, data, out);
    WipeObject(k);
    return processed & 0xFFFF;
}

extern "C" DIVOR_API uint32_t DIVOR_CALL SingleMAC(const uint8_t* key, const uint8_t* iv,
                                                   uint32_t len, uint8_t* data, uint8_t* mac) {
    if (key == nullptr || iv == nullptr || data == nullptr || mac == nullptr) return 0;
    if (AlwaysPadLength(len) > UINT32_MAX) return 0;
    KeyRounds k;
    ExpandKey(key, k);
    DesKeys keys;
    AddPass(keys, k, Direction::kEncipher);
    DesState state;
    MacChain(keys, iv, len, data, state);
    LeaveBlock(state, mac);
    WipeObject(state);
    WipeObject(k);
    return 8;
}

extern "C" DIVOR_API uint32_t DIVOR_CALL TripleMAC(const uint8_t* key, const uint8_t* iv,
                                                   uint32_t len, uint8_t* data, uint8_t* mac) {
    if (key == nullptr || iv == nullptr || data == nullptr || mac == nullptr) return 0;
    if (AlwaysPadLength(len) > UINT32_MAX) return 0;
    KeyRounds k[2];
    ExpandKey(key, k[0]);
    ExpandKey(key + 8, k[1]);
    DesKeys chain;
    AddPass(chain, k[0], Direction::kEncipher);
    DesState state;
    MacChain(chain, iv, len, data, state);
    // Final transformation: decipher under K2, encipher under K1.
    DesKeys finish;
    AddPass(finish, k[1], Direction::kDecipher);
    AddPass(finish, k[0], Direction::kEncipher);
    CryptState(finish, state);
    LeaveBlock(state, mac);
    WipeObject(state);
    WipeObject(k);
    return 8;
}
