// Reading what people type (numbers, hex, bits, files) and writing what they
// read (hex dumps, hex strings).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace divor::cli {

// Decimal or 0x-hex, 0 to `max`. Throws UsageError naming `what`.
int32_t ParseNumber(std::string_view text, std::string_view what, int64_t max = INT32_MAX);

// Hex digits, two per byte; spaces and colons between bytes are allowed.
std::vector<uint8_t> ParseHex(std::string_view text, std::string_view what);
// The same for a code, a key or a seed: an error names `what` but does not
// quote the text.
std::vector<uint8_t> ParseSecretHex(std::string_view text, std::string_view what);

// A string of 0 and 1, one byte per bit.
std::vector<uint8_t> ParseBits(std::string_view text, std::string_view what);

std::string HexString(std::span<const uint8_t> bytes);  // "A21310"
std::string HexAddress(int64_t address);                // "0x00A0"

// xxd-style lines: address, 16 bytes in pairs, the printable characters.
std::vector<std::string> HexDump(std::span<const uint8_t> bytes, uint32_t first_address);

// The bytes of a file; "-" is standard input.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);

// Writes an output file: "-" is standard output; a regular file (or a new
// one) is replaced atomically, so a failure leaves the old content; anything
// else (a device, a FIFO) is written through, as is the target of a symbolic
// link. A regular file in a directory where no temporary file can be made is
// written in place. Throws UsageError naming the file and the reason.
void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace divor::cli
