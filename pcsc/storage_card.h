// Memory cards as PC/SC storage cards: one row per memory-card type of the
// library, the storage-card answer to reset built from it, and the FF-class
// commands that applications send to such a card.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace divor::pcsc {

// The standard byte of the storage-card answer to reset: the bus the chip
// speaks on its contacts.
enum class CardBus : uint8_t {
    kNoInformation = 0x00,
    kI2c = 0x0D,          // two-wire EEPROM, one address byte
    kExtendedI2c = 0x0E,  // two-wire EEPROM, two address bytes
    kTwoWire = 0x0F,      // two-wire bus protocol with a reset line
    kThreeWire = 0x10,    // three-wire bus protocol
};

// A code of the card: the library's selector of it and its length in bytes.
// An erase key has no attempts counter: a refused one answers 6300.
struct CardCode {
    uint8_t selector;
    uint8_t length;
    bool key = false;
    // An erase key presented with its counter: the card spends a counter bit
    // and gives no verdict, so VERIFY answers 6300 whatever the key.
    bool counted = false;
};

struct StorageCard {
    uint8_t type;                          // the library's memory-card type code
    const char* name;                      // for logs and documentation
    CardBus bus;                           // standard byte of the answer to reset
    uint16_t card_name = 0x0000;           // the registered card name; 0000 where there is none
    uint32_t size = 0;                     // bytes READ BINARY reaches; 0: no byte reads
    bool byte_writes = false;              // UPDATE BINARY
    std::span<const CardCode> codes = {};  // the first is the one P2 00 names
    uint8_t selector_mask = 0xFF;          // selector bits that name a code; the rest are passed on
    bool change_code = false;              // CHANGE REFERENCE DATA of the first code
    bool protection = false;               // bytes carry protection flags
    bool bit_operations = false;           // bit-addressed reads, writes and erases
    bool authentication = false;           // mutual authentication with the card's cipher
    uint16_t protected_area = 0;           // bytes from 0 that carry a protection flag
    bool raised_write = false;             // a bit written with the reset contact high
    bool fuse_contact = false;             // the card scripts drive a fuse contact
    bool control_write = false;            // the configuration's control byte counts down
    // The answer to reset of the driver's own form: for a family the bus
    // byte does not describe (or shares with another family) and that has no
    // registered card name, so that every family is told apart.
    bool own_atr = false;
};

// The row of a memory-card type, or nullptr for a type the driver does not serve.
const StorageCard* FindStorageCard(uint8_t type);
std::span<const StorageCard> StorageCards();

// 3B 8F 80 01 80 4F 0C A0 00 00 03 06 SS NN NN 00 00 00 00 TCK, or for a row
// with own_atr 3B 8C 80 01 then "DIVOR MEM " and the type as two decimal
// digits (proprietary historical bytes: the category byte 'D'), then TCK.
inline constexpr size_t kStorageAtrLength = 20;
inline constexpr size_t kOwnAtrLength = 17;
std::vector<uint8_t> StorageAtr(const StorageCard& card);

// The longest code of any family.
inline constexpr size_t kMaxCodeLength = 8;

// What the driver keeps about a powered memory card between commands. A new
// session (power-up, power-down, removal) overwrites the old one, the kept
// code with it.
struct MemorySession {
    int32_t handle = 0;
    const StorageCard* card = nullptr;
    bool code_presented = false;  // a code was verified since the card's last reset
    // The card's first code as last proven right since its reset: the change
    // of code that carries only the new one presents it as the old one.
    std::array<uint8_t, kMaxCodeLength> kept_code{};
    bool code_kept = false;
    // The attempts left of the first code as the card last showed them.
    uint8_t attempts_left = 0;
    bool attempts_known = false;
};

// The control code (IFDHControl, SCardControl) that sets the fuse contact
// of the AT88SC102/1604-family card scripts: SCARD_CTL_CODE(3500) of pcscd.
inline constexpr unsigned long kIoctlFuseContact = 0x42000000UL + 3500;

enum class StorageResult { kAnswered, kLinkFailure };

// Carries out one FF-class command on the memory card; `answer` receives the
// answer bytes and the status word. kLinkFailure when the reader did not answer.
StorageResult StorageCommand(MemorySession& session, std::span<const uint8_t> apdu,
                             std::vector<uint8_t>& answer);

}  // namespace divor::pcsc
