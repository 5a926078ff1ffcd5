// The driver's log: messages by level, switched on by a mask read from
// DIVOR_IFD_LOG_LEVEL in pcscd's environment, written to pcscd's standard
// error (its log). Critical messages are on when the variable is not set.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace divor::pcsc {

enum LogLevel : unsigned {
    kLogCritical = 1,  // a reader that cannot be opened, a card that cannot be served
    kLogInfo = 2,      // channels opened and closed, cards powered
    kLogWire = 4,      // every command and answer in hex, secrets redacted
    kLogPeriodic = 8,  // presence polls
};
inline constexpr unsigned kLogDefault = kLogCritical;

// The mask of a variable's value: decimal or 0x hexadecimal; the default for
// no value or one that is not a number.
unsigned LogMaskFrom(const char* value);

// The mask in force, read from the environment at the first message.
unsigned LogMask();
void SetLogMask(unsigned mask);
bool Logging(unsigned level);

void Log(unsigned level, const char* what, const char* detail = "");

// One line of the wire trace: "> " for a command, "< " for an answer, then
// the bytes in hex. A command with a code, key or authentication value shows
// with `secret` shows its header and length only, the rest as "**" per
// byte; an answer with `secret` only its status word.
std::string WireLine(bool command, std::span<const uint8_t> bytes, bool secret);

// Whether a command's data or its answer's may carry a code, a key or an
// authentication value: the verify, change, reset-retry and authentication
// instructions of any class, and every command of a memory card that keeps
// a code (its memory may show the code once the card is unlocked).
bool SecretExchange(std::span<const uint8_t> apdu, bool card_has_codes);

}  // namespace divor::pcsc
