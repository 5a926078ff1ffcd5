// DESsubkey, DEScrypt, DESdecrypt: single blocks under a caller-held schedule.

#include "crypto/des_core.h"
#include "crypto/wipe.h"
#include "divor.h"

using namespace divor::crypto;

namespace {

void CryptOne(const uint8_t* schedule, uint8_t* out, const uint8_t* in, Direction direction) {
    if (schedule == nullptr || out == nullptr || in == nullptr) return;
    DesKeys keys;
    AddSchedule(keys, schedule, direction);
    // The whole input block is taken into `state` before out is written, so
    // out may equal in.
    DesState state = EnterBlock(in);
    CryptState(keys, state);
    LeaveBlock(state, out);
    WipeObject(state);
    WipeKeys(keys);
}

}  // namespace

extern "C" DIVOR_API void DIVOR_CALL DESsubkey(uint8_t* schedule, const uint8_t* key) {
    if (schedule == nullptr || key == nullptr) return;
    uint64_t subkeys[16];
    DesSubkeys(key, subkeys);
    for (unsigned n = 0; n < 16; ++n) {
        for (unsigned j = 0; j < 48; ++j) {
            schedule[48 * n + j] = static_cast<uint8_t>(subkeys[n] >> (47 - j) & 1);
        }
    }
    WipeObject(subkeys);
}

extern "C" DIVOR_API void DIVOR_CALL DEScrypt(const uint8_t* schedule, uint8_t* out,
                                              const uint8_t* in) {
    CryptOne(schedule, out, in, Direction::kEncipher);
}

extern "C" DIVOR_API void DIVOR_CALL DESdecrypt(const uint8_t* schedule, uint8_t* out,
                                                const uint8_t* in) {
    CryptOne(schedule, out, in, Direction::kDecipher);
}
