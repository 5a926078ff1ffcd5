// The table of memory-card drivers: one row per card family, each defined in
// its driver file.
#include <algorithm>
#include <cstdint>

#include "common/status_words.h"
#include "divor.h"
#include "link/guard.h"
#include "memcard/drivers/drivers.h"

namespace divor {
namespace {

constexpr const CardDriver* kDrivers[] = {
    &kMem8Driver,        // two-wire EEPROM, 2048 bytes
    &kMem9Driver,        // SLE4428-class
    &kMem10Driver,       // SLE4442-class
    &kMem11Driver,       // bit-addressed 416-bit card
    &kMem12Driver,       // counter-addressed 128-bit cards
    &kMem19Driver,       // two-wire EEPROM, 8192 bytes
    &kMem20Driver,       // serial flash
    &kAt88Driver14To16,  // AT88SC102-class (and 14, 16 set by hand)
    &kAt88Driver17,      // bit operations only
    &kAt88Driver18,      // AT88SC1604-class
    &kAt1608Driver,      // AT88SC1608-class
};

// The public header's names for the status words are the library's own.
static_assert(DIVOR_SW_OK == kSwOk && DIVOR_SW_LINK_FAILURE == kSwLinkFailure &&
              DIVOR_SW_FAILED == kSwFailed && DIVOR_SW_NO_CARD_TYPE == kSwNoType &&
              DIVOR_SW_BAD_ADDRESS == kSwBadAddress && DIVOR_SW_BAD_LENGTH == kSwBadLength &&
              DIVOR_SW_BAD_SELECTOR == kSwBadSelector && DIVOR_SW_PAST_END == kSwPastEnd &&
              DIVOR_SW_NOT_WRITTEN == kSwNotWritten && DIVOR_SW_WRONG_CODE == kSwWrongCode &&
              DIVOR_SW_NO_ATTEMPTS == kSwNoAttempts &&
              DIVOR_SW_NOT_ACKNOWLEDGED == kSwNotAcknowledged &&
              DIVOR_SW_LENGTH_TOO_LONG == kSwLengthTooLong && DIVOR_SW_PART_READ == kSwPartRead &&
              DIVOR_SW_WRITE_REFUSED == kSwWriteRefused &&
              DIVOR_SW_OK_UNCHANGED == kSwOkUnchanged && DIVOR_SW_BUSY == kSwBusy &&
              DIVOR_SW_COMMAND_NOT_ACKNOWLEDGED == kSwCommandNotAcknowledged &&
              DIVOR_SW_WRITE_OUTSIDE == kSwWriteOutside &&
              DIVOR_SW_CODE_NOT_COUNTED == kSwCodeNotCounted && DIVOR_SW_LEVEL_MAX == kSwLevelMax);

}  // namespace

const CardDriver* DriverFor(uint8_t card_type) {
    for (const CardDriver* row : kDrivers) {
        if (card_type >= row->first_type && card_type <= row->last_type) return row;
    }
    return nullptr;
}

uint16_t CodeAttemptsLeft(int32_t handle, uint8_t selector, uint8_t& left) {
    return GuardedCall<uint16_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> uint16_t {
        const CardDriver* row = DriverFor(reader.CardType);
        if (row == nullptr) return kSwFailed;
        for (const CodeSlot& slot : row->codes) {
            if ((selector & slot.selector_mask) != slot.selector) continue;
            if (slot.attempts == nullptr) return kSwFailed;
            return RunCardOperation(
                reader, row, [&](CardOperation& op) { return slot.attempts(op, slot, left); });
        }
        return kSwFailed;
    });
}

uint16_t CheckRange(int32_t addr, int32_t len, const AreaLimits& area) {
    const auto start = static_cast<uint32_t>(addr);
    const auto count = static_cast<uint32_t>(len);
    const uint32_t max_len = area.max_len == 0 ? area.size : area.max_len;
    if (start >= area.size) return kSwBadAddress;
    if (count < area.min_len || count > max_len) return kSwBadLength;
    if (uint64_t{start} + count > area.size) return kSwPastEnd;
    return kSwOk;
}

}  // namespace divor
