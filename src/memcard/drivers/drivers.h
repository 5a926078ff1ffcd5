// What the memory-card drivers offer outside their own files: detection's
// reset of the serial flash card, and the flash card's page operations for
// the tests of the chip. Each family's description and rows of operations
// stay in its driver file; card_table.cpp lists the families.
#pragma once

#include <cstdint>

#include "memcard/drivers/driver.h"
#include "memcard/operation.h"

namespace divor {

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
