// DESsubkey, DEScrypt, DESdecrypt: single blocks under a caller-held schedule.

#include "common/wipe.h"
#include "crypto/des_core.h"
#include "divor.h"

using namespace divor::crypto;
using divor::WipeObject;

namespace {

void CryptOne(const uint8_t* schedule, uint8_t* out, const uint8_t* in, Direction direction) {
    if (schedule == nullptr || out == nullptr || in == nullptr) return;
    KeyRounds rounds;
    ScheduleToRounds(schedule, rounds);
    DesKeys keys;
    AddPass(keys, rounds, direction);
    // The whole input block is taken into `state` before out is written, so
    // out may equal in.
    DesState state = EnterBlock(in);
    CryptState(keys, state);
    LeaveBlock(state, out);
    WipeObject(state);
    WipeObject(rounds);
}

}  // namespace

extern "C" DIVOR_API void DIVOR_CALL DESsubkey(uint8_t* schedule, const uint8_t* key) {
    if (schedule == nullptr || key == nullptr) return;
    KeyRounds rounds;
    ExpandKey(key, rounds);
    RoundsToSchedule(rounds, schedule);
    WipeObject(rounds);
}

extern "C" DIVOR_API void DIVOR_CALL DEScrypt(const uint8_t* schedule, uint8_t* out,
                                              const uint8_t* in) {
    CryptOne(schedule, out, in, Direction::kEncipher);
}

extern "C" DIVOR_API void DIVOR_CALL DESdecrypt(const uint8_t* schedule, uint8_t* out,
                                                const uint8_t* in) {
    CryptOne(schedule, out, in, Direction::kDecipher);
}
