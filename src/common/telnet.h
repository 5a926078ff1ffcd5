// Telnet's command bytes and options, and the COM port option's commands
// (RFC 854, 856, 858, 2217), for both sides of the protocol: the library's
// rfc2217:// link and the virtual reader's server. A leaf header.
#pragma once

#include <cstdint>

namespace divor::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptSuppressGoAhead = 3;
inline constexpr uint8_t kOptComPort = 44;

// COM port option commands, client to server; the server answers each with
// the same code plus kServerOffset.
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kSetLineStateMask = 10;
inline constexpr uint8_t kSetModemStateMask = 11;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;

inline constexpr uint8_t kParityEven = 3;
inline constexpr uint8_t kOneStopBit = 1;
inline constexpr uint8_t kNoFlowControl = 1;
inline constexpr uint8_t kPurgeReceived = 1;  // the server's buffer of what its port received

}  // namespace divor::telnet
