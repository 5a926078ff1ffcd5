// The status words the library produces, one name each. A leaf header.
#pragma once

#include <cstdint>

namespace divor {

inline constexpr uint16_t kSwOk = 0x9000;
inline constexpr uint16_t kSwLinkFailure = 0xFFFF;  // no answer, a damaged block, a bad handle
inline constexpr uint16_t kSwFailed = 0x6FF0;   // no or a wrong answer; type without the operation
inline constexpr uint16_t kSwBusy = kSwFailed;  // the waited command found the reader busy
inline constexpr uint16_t kSwNoType = 0x6F00;   // detection found no known card
// The card answered a command without its acknowledge: the same word as no
// known card, since such a card does not act as one of the family.
inline constexpr uint16_t kSwCommandNotAcknowledged = 0x6F00;
inline constexpr uint16_t kSwBadAddress = 0x6B00;  // start address outside the area
inline constexpr uint16_t kSwBadLength = 0x6A86;
inline constexpr uint16_t kSwBadSelector = 0x6A86;   // a code selector the card type does not have
inline constexpr uint16_t kSwPastEnd = 0x6282;       // address + length beyond the end
inline constexpr uint16_t kSwNotWritten = 0x6581;    // the card did not take what was written
inline constexpr uint16_t kSwWrongCode = 0x63C0;     // plus the attempts left (0 to 15)
inline constexpr uint16_t kSwNoAttempts = 0x6983;    // the error counter is used up
inline constexpr uint16_t kSwPartRead = 0x6281;      // a read stopped inside a segment
inline constexpr uint16_t kSwWriteRefused = 0x6500;  // a write the card refused
inline constexpr uint16_t kSwOkUnchanged = 0x9001;   // authenticated, card value unchanged
inline constexpr uint16_t kSwNotAcknowledged = 0x6200;  // the card did not acknowledge its select
inline constexpr uint16_t kSwWriteOutside = 0x6200;     // a bit write starting outside the card
inline constexpr uint16_t kSwCodeNotCounted = 0x6300;   // an attempt bit still 1 after its write
// Up to this, a word is no status: the reader's block control byte of an
// answer without one (for a contact script, the level of the I/O contact).
inline constexpr uint16_t kSwLevelMax = 0x00FF;
inline constexpr uint16_t kSwLengthTooLong = 0x6A84;  // two-wire EEPROM 8 KiB: write length

// The status of a refused code presentation with `left` attempts remaining.
constexpr uint16_t WrongCode(unsigned left) {
    return static_cast<uint16_t>(kSwWrongCode | (left & 0x0Fu));
}

}  // namespace divor
