// The memory-card drivers, one source file per card family, reached from the
// dispatch and from detection and reset.
#pragma once

#include <cstdint>

#include "memcard/drivers/driver.h"
#include "memcard/operation.h"

namespace divor {

// The rows of the table of families (card_table.cpp), each described in
// the driver file of its family, with the rows of operations they name.
extern const CardFamily kTwoWireEepromFamily;
extern const CardFamily kSle4428Family;
extern const CardFamily kSle4442Family;
extern const CardFamily kBits416Family;
extern const CardFamily kCounter128Family;
extern const CardFamily kAt88Family;
extern const CardFamily kSerialFlashFamily;
extern const CardFamily kAt1608Family;

extern const CardDriver kMem8Driver;
extern const CardDriver kMem9Driver;
extern const CardDriver kMem10Driver;
extern const CardDriver kMem11Driver;
extern const CardDriver kMem12Driver;
extern const CardDriver kMem19Driver;
extern const CardDriver kMem20Driver;
extern const CardDriver kAt88Driver14To16;
extern const CardDriver kAt88Driver17;
extern const CardDriver kAt88Driver18;
extern const CardDriver kAt1608Driver;

// Type 20: serial flash card (mem20.cpp). Detection resets it through its
// own answer to reset; the page operations below the linear read and write
// are reached by no export, and are declared for the tests of the chip.
uint16_t MEM20_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp);
uint16_t MEM20_PageCommand(CardOperation& r, int32_t page, uint8_t code);
uint16_t MEM20_ReadPage(CardOperation& r, uint32_t page, uint32_t offset, uint32_t len,
                        uint8_t* buf);
uint16_t MEM20_WritePage(CardOperation& r, uint8_t buffer, uint32_t page, uint32_t offset,
                         uint32_t len, const uint8_t* data);

}  // namespace divor
