// The facts of each memory-card family, written once in its driver file next
// to its row of operations: the types it serves, their names, areas, codes
// and keys, the answer-to-reset ids detection knows them by, the virtual
// cards that play them and what a storage-card front end needs to know of
// them. Detection, the dispatch, the command-line tool, its help and the
// checks of the public header all read them from here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace divor {

class CardOperation;
struct CardDriver;
struct CodeSlot;

// A code presentation. `remaining` is 0 on entry; a driver that reports the
// attempts left writes it.
using VerifyOp = uint16_t (*)(CardOperation&, const CodeSlot& slot, uint8_t selector,
                              const uint8_t* code, uint8_t& remaining);
// The attempts a code has left, read without presenting it.
using AttemptsOp = uint16_t (*)(CardOperation&, const CodeSlot& slot, uint8_t& left);

// One code or key of a card type, as a selector names it.
struct CodeSlot {
    uint8_t selector;       // the selector value, compared under selector_mask
    uint8_t selector_mask;  // 0xFF: the whole byte names the code
    uint16_t code_address;  // where the driver finds the code (its unit is the family's)
    uint8_t length;         // bytes ICC_verify reads from the caller's buffer
    // Attempts a full error counter allows; 0: no counter (an erase key).
    uint8_t max_attempts = 0;
    // The code mem verify and mem change-pin use without --selector, and the
    // one ICC_change_pin changes (where the row can change a code).
    bool default_code = false;
    // The presentation runs, then the call answers 0x6FF0 whatever the
    // driver returned (a counted erase key).
    bool answers_failed = false;
    VerifyOp verify = nullptr;
    // Where the card lets anyone read the code's error counter; tools use it
    // to warn before the last attempt. Not an export.
    AttemptsOp attempts = nullptr;
    const char* guards = "";  // what it opens, for people
};

// What a storage-card front end (the PC/SC driver) needs to know of a type;
// it reaches the library only through its exports, so it keeps its own
// table, which tests check against this one.
struct StorageFacts {
    bool served = false;          // the front end offers cards of this type
    uint8_t bus = 0;              // the bus byte of the storage-card answer to reset (0: none fits)
    bool own_atr = false;         // the front end's own answer to reset, naming the type
    bool authentication = false;  // mutual authentication with the card's cipher
};

// One card type code of a family. The fields keep the order people read a
// description in; the few rows there are make their padding immaterial.
struct FamilyType {    // NOLINT(clang-analyzer-optin.performance.Padding)
    uint8_t code;      // as MEM_GetType reports it
    const char* name;  // for people: "SLE4442-class"
    const CardDriver* driver;
    // Areas, in the unit the operations address them. 0: the type has no
    // such area, or (sized_by_chip) its size follows the chip found.
    uint32_t bytes = 0;
    uint32_t protected_bytes = 0;  // bytes under protection flags, from address 0
    uint32_t bits = 0;
    uint32_t page = 0;  // bytes per page, for reads in large chunks; 0: none
    std::span<const CodeSlot> codes{};
    // First two bytes of the answer to reset that detection gives this type.
    std::span<const uint16_t> atr_ids{};
    const char* sim_card = nullptr;  // the virtual reader's card of the type (--sim), if any
    bool sized_by_chip = false;      // the driver tells the chip at every operation
    bool fuse_contact = false;       // its scripts drive the fuse contact (AT88_SetFusepin)
    StorageFacts storage{};
};

struct CardFamily {
    const char* name;  // for people: "two-wire EEPROM"
    std::span<const FamilyType> types;
};

// Every family the library has, in type order.
std::span<const CardFamily* const> Families();
// The family serving a card type, and the type's own facts; nullptr for 255
// and unknown types.
const CardFamily* FamilyFor(uint8_t card_type);
const FamilyType* TypeFacts(uint8_t card_type);

// The code a selector names on a type, or nullptr.
const CodeSlot* CodeFor(const FamilyType& type, uint8_t selector);
// The default code of a type, or nullptr where it has none.
const CodeSlot* DefaultCode(const FamilyType& type);
// A selector for people: "2", or "0xN3" where the high four bits pass
// (N = 0 to 15).
std::string SelectorText(const CodeSlot& slot);

}  // namespace divor
