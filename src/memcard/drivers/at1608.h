// Type 21: AT88SC1608-class cards (at1608.cpp), the operations the row and
// the authentication are built from.
#pragma once

#include <cstdint>

#include "memcard/operation.h"

namespace divor {

uint16_t AT1608_Reset(CardOperation& r, uint8_t& resp_len, uint8_t* resp);
// Only the low three bits of zone are sent.
uint16_t AT1608_SetZone(CardOperation& r, uint32_t zone);
// Zone operations: only the low 8 bits of address count; `configuration`
// chooses the configuration zone instead of the selected user zone.
uint16_t AT1608_ReadZone(CardOperation& r, uint32_t address, int32_t length, uint8_t* buf,
                         bool configuration);
uint16_t AT1608_WriteZone(CardOperation& r, uint32_t address, int32_t length, const uint8_t* data,
                          bool configuration);
// Whole-card operations over addresses 0 to 2175: the user zones, then the
// configuration zone at 2048.
uint16_t AT1608_Read(CardOperation& r, uint32_t address, int32_t length, uint8_t* buf);
uint16_t AT1608_Write(CardOperation& r, uint32_t address, int32_t length, const uint8_t* data);
// index: the low four bits count; password: 3 bytes.
uint16_t AT1608_VerifyPassword(CardOperation& r, uint8_t index, const uint8_t* password,
                               uint8_t& attempts);
uint16_t AT1608_ReadControl(CardOperation& r, uint8_t& control);
uint16_t AT1608_WriteControl(CardOperation& r);
// random and host_answer: 8 bytes.
uint16_t AT1608_InitAuth(CardOperation& r, const uint8_t* random);
uint16_t AT1608_VerifyAuth(CardOperation& r, const uint8_t* host_answer, uint8_t& attempts);
uint16_t AT1608_Auth(CardOperation& r, const uint8_t* random, const uint8_t* seed);

}  // namespace divor
