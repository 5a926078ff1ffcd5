// The shape every memory-card driver has at the dispatch: one row per card
// family naming its operations, each with one signature. A null operation
// means the family does not have it; the dispatch then answers 0x6FF0
// without any traffic. Adding a card family is one driver file defining its
// row and its description (memcard/family.h), and one line in the table of
// families (card_table.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "memcard/family.h"
#include "memcard/operation.h"

namespace divor {

// Byte or bit operations: the caller's address and length as they came
// through the ABI. The dispatch has refused a null buffer already, for every
// operation whose row says it uses one.
using ReadOp = uint16_t (*)(CardOperation&, int32_t addr, int32_t len, uint8_t* out);
using WriteOp = uint16_t (*)(CardOperation&, int32_t addr, int32_t len, const uint8_t* in);
using EraseOp = uint16_t (*)(CardOperation&, int32_t bit_addr);
// The card's reset; `resp` has room for 255 bytes.
using ResetOp = uint16_t (*)(CardOperation&, uint8_t& resp_len, uint8_t* resp);

using ChangeOp = uint16_t (*)(CardOperation&, const uint8_t* old_code, const uint8_t* new_code);
// Brings a card that an operation left mid-output or mid-processing back to
// idle; its answers do not matter.
using RecoverOp = void (*)(CardOperation&);

// Where the protected write of a family takes nothing from the caller's
// buffer (only the address, or only the handle).
enum class BufferUse : uint8_t { kUsed, kUnused };

struct CardDriver {
    ReadOp read = nullptr;              // ICC_read_bin
    WriteOp write = nullptr;            // ICC_write_bin
    ReadOp read_protected = nullptr;    // ICC_read_bin_p
    WriteOp write_protected = nullptr;  // ICC_write_bin_p
    BufferUse write_protected_buffer = BufferUse::kUsed;
    ReadOp read_bits = nullptr;    // ICC_read_bit
    WriteOp write_bits = nullptr;  // ICC_write_bit
    EraseOp erase_bit = nullptr;   // ICC_erase_bit

    // ICC_verify: what a selector none of the type's codes has answers (the
    // codes are the type's, in its family description).
    uint16_t wrong_code_selector = kSwFailed;

    // ICC_change_pin: changes the type's default code; another selector
    // answers 0x6A86.
    ChangeOp change_pin = nullptr;

    // MEM_Reset: the family's own reset; nullptr uses the common reset
    // script of the types that answer to reset on I/O.
    ResetOp reset = nullptr;

    // Run after an operation failed inside a card transaction, or before the
    // next operation where the link was lost; with recover_when_unknown also
    // before the first operation after CT_open or MEM_SetType, for cards
    // that an earlier user of the reader may have left sending.
    RecoverOp recover = nullptr;
    bool recover_when_unknown = false;
};

// The row serving a card type (its family description's), or nullptr (255
// and unknown types).
const CardDriver* DriverFor(uint8_t card_type);

// The attempts left of the code the selector names on the handle's card
// type, read as one operation: 0x9000 with `left`, 0x6FF0 where the type
// cannot tell, or the status of the failed read; 0xFFFF for a bad handle.
uint16_t CodeAttemptsLeft(int32_t handle, uint8_t selector, uint8_t& left);

// Argument checks in the order every driver applies them: start address
// (0x6B00), length (0x6A86), end of the range (0x6282). Negative values
// come in as the large unsigned numbers they are at the ABI and fail the
// same checks. `size` is the area's size in the unit of addr and len.
struct AreaLimits {
    uint32_t size;
    uint32_t min_len = 1;
    uint32_t max_len = 0;  // 0: the size
};
uint16_t CheckRange(int32_t addr, int32_t len, const AreaLimits& area);

}  // namespace divor
