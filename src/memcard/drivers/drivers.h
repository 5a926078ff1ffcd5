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

// Type 10: SLE4442-class (mem10.cpp).
uint16_t MEM10_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf);
uint16_t MEM10_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data);
uint16_t MEM10_ReadProtected(CardOperation& r, int32_t addr, int32_t len, uint8_t* pairs);
uint16_t MEM10_WriteProtected(CardOperation& r, int32_t addr, int32_t len, const uint8_t* pairs);
uint16_t MEM10_Verify(CardOperation& r, uint8_t code_len, const uint8_t* code, uint8_t& remaining);
uint16_t MEM10_ChangeCode(CardOperation& r, uint8_t code_len, const uint8_t* code);

// Type 9: SLE4428-class (mem9.cpp).
uint16_t MEM9_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf);
uint16_t MEM9_ReadProtected(CardOperation& r, int32_t addr, int32_t len, uint8_t* pairs);
uint16_t MEM9_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data);
uint16_t MEM9_WriteProtected(CardOperation& r, int32_t addr, int32_t len, const uint8_t* pairs);
uint16_t MEM9_Verify(CardOperation& r, const uint8_t* code, uint8_t& tries);
uint16_t MEM9_ChangeCode(CardOperation& r, const uint8_t* old_code, const uint8_t* new_code);

// Types 8 and 19: two-wire EEPROMs of 2048 and 8192 bytes (mem8_19.cpp).
uint16_t MEM8_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf);
uint16_t MEM8_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data);
uint16_t MEM8_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp);
uint16_t MEM19_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf);
uint16_t MEM19_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data);
uint16_t MEM19_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp);

// Type 20: serial flash card, 2048 pages of 264 bytes (mem20.cpp).
uint16_t MEM20_Read(CardOperation& r, int32_t addr, int32_t len, uint8_t* buf);
uint16_t MEM20_Write(CardOperation& r, int32_t addr, int32_t len, const uint8_t* data);
uint16_t MEM20_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp);
uint16_t MEM20_Status(CardOperation& r, uint8_t& status);
uint16_t MEM20_PageCommand(CardOperation& r, int32_t page, uint8_t code);
uint16_t MEM20_ReadPage(CardOperation& r, uint32_t page, uint32_t offset, uint32_t len,
                        uint8_t* buf);
uint16_t MEM20_WritePage(CardOperation& r, uint8_t buffer, uint32_t page, uint32_t offset,
                         uint32_t len, const uint8_t* data);

}  // namespace divor
