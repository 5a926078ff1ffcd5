// DESsubkey, DEScrypt, DESdecrypt: single blocks under a caller-held schedule.

#include "crypto/des_core.h"
#include "divor.h"

using namespace divor::crypto;

namespace {

void CryptOne(const uint8_t* schedule, uint8_t* out, const uint8_t* in, Direction direction) {
    if (schedule == nullptr || out == nullptr || in == nullptr) return;
    CryptScheduleBlock(schedule, in, out, direction);
}

}  // namespace

extern "C" DIVOR_API void DIVOR_CALL DESsubkey(uint8_t* schedule, const uint8_t* key) {
    if (schedule == nullptr || key == nullptr) return;
    FillSchedule(key, schedule);
}

extern "C" DIVOR_API void DIVOR_CALL DEScrypt(const uint8_t* schedule, uint8_t* out,
                                              const uint8_t* in) {
    CryptOne(schedule, out, in, Direction::kEncipher);
}

extern "C" DIVOR_API void DIVOR_CALL DESdecrypt(const uint8_t* schedule, uint8_t* out,
                                                const uint8_t* in) {
    CryptOne(schedule, out, in, Direction::kDecipher);
}
