// DESsubkey, DEScrypt, DESdecrypt: single blocks under a caller-held schedule.

#include "crypto/des_core.h"
#include "divor.h"

using namespace divor::crypto;

extern "C" DIVOR_API void DIVOR_CALL DESsubkey(uint8_t* schedule, const uint8_t* key) {
    if (schedule == nullptr || key == nullptr) return;
    FillSchedule(key, schedule);
}

extern "C" DIVOR_API void DIVOR_CALL DEScrypt(const uint8_t* schedule, uint8_t* out,
                                              const uint8_t* in) {
    if (schedule == nullptr || out == nullptr || in == nullptr) return;
    ScheduleBlockChosen().encipher(schedule, in, out);
}

extern "C" DIVOR_API void DIVOR_CALL DESdecrypt(const uint8_t* schedule, uint8_t* out,
                                                const uint8_t* in) {
    if (schedule == nullptr || out == nullptr || in == nullptr) return;
    ScheduleBlockChosen().decipher(schedule, in, out);
}
