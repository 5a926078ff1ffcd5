// The table of memory-card families: one row per family, each described
// (with its row of operations) in its driver file.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "common/status_words.h"
#include "divor.h"
#include "link/guard.h"
#include "memcard/drivers/drivers.h"

namespace divor {

// Each family is described, with its rows of operations, in its driver file.
extern const CardFamily kTwoWireEepromFamily;
extern const CardFamily kSle4428Family;
extern const CardFamily kSle4442Family;
extern const CardFamily kBits416Family;
extern const CardFamily kCounter128Family;
extern const CardFamily kAt88Family;
extern const CardFamily kSerialFlashFamily;
extern const CardFamily kAt1608Family;

namespace {

// One row per family.
constexpr const CardFamily* kFamilies[] = {
    &kTwoWireEepromFamily,  // 8, 19
    &kSle4428Family,        // 9
    &kSle4442Family,        // 10
    &kBits416Family,        // 11
    &kCounter128Family,     // 12, 13
    &kAt88Family,           // 14 to 18
    &kSerialFlashFamily,    // 20
    &kAt1608Family,         // 21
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

std::span<const CardFamily* const> Families() {
    return kFamilies;
}

namespace {

struct TypeAndFamily {
    const FamilyType* type = nullptr;
    const CardFamily* family = nullptr;
};

TypeAndFamily Find(uint8_t card_type) {
    for (const CardFamily* family : kFamilies) {
        for (const FamilyType& type : family->types) {
            if (type.code == card_type) return {&type, family};
        }
    }
    return {};
}

}  // namespace

const FamilyType* TypeFacts(uint8_t card_type) {
    return Find(card_type).type;
}

const CardFamily* FamilyFor(uint8_t card_type) {
    return Find(card_type).family;
}

const CardDriver* DriverFor(uint8_t card_type) {
    const FamilyType* type = TypeFacts(card_type);
    return type != nullptr ? type->driver : nullptr;
}

const CodeSlot* CodeFor(const FamilyType& type, uint8_t selector) {
    for (const CodeSlot& slot : type.codes) {
        if ((selector & slot.selector_mask) == slot.selector) return &slot;
    }
    return nullptr;
}

const CodeSlot* DefaultCode(const FamilyType& type) {
    for (const CodeSlot& slot : type.codes) {
        if (slot.default_code) return &slot;
    }
    return nullptr;
}

std::string SelectorText(const CodeSlot& slot) {
    if (slot.selector_mask == 0xFF) return std::to_string(slot.selector);
    constexpr char kDigits[] = "0123456789ABCDEF";
    // A selector whose high four bits pass: "0xN3".
    std::string out = "0xN";
    out += kDigits[slot.selector & 0x0F];
    return out;
}

uint16_t CodeAttemptsLeft(int32_t handle, uint8_t selector, uint8_t& left) {
    return GuardedCall<uint16_t>(handle, kSwLinkFailure, [&](ReaderHandle& reader) -> uint16_t {
        const FamilyType* type = TypeFacts(reader.CardType);
        if (type == nullptr) return kSwFailed;
        const CodeSlot* slot = CodeFor(*type, selector);
        if (slot == nullptr || slot->attempts == nullptr) return kSwFailed;
        return RunCardOperation(reader, type->driver,
                                [&](CardOperation& op) { return slot->attempts(op, *slot, left); });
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
