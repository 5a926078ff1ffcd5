// Command APDUs as applications write them (ISO/IEC 7816-4 cases 1 to 4),
// carried over T=0: the APDU becomes the T=0 command the card expects, and
// the answer is completed with GET RESPONSE (61xx) or fetched again with the
// length the card names (6Cxx). Built on the library's exports alone, so the
// PC/SC driver (which sees only the shared library) and the command-line
// tool share this one implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace divor::apdu {

enum class T0Result { kAnswered, kLinkFailure, kNoAnswer };

// A status word that is no answer of the card or reader: a link failure, a
// reader that stayed busy, or a serial answer without a status word.
bool NoAnswer(uint16_t sw);

// One T=0 command to the card: the data bytes of its answer into `data`,
// the status word (or the library's 0xFFFF / 0x6FF0) returned.
using T0Exchange =
    std::function<uint16_t(std::span<const uint8_t> tpdu, std::vector<uint8_t>& data)>;

// The case (1 to 4) of a well-formed short APDU, or 0: shorter than a
// header, an extended length, or a length byte the bytes do not match.
int ShortApduCase(std::span<const uint8_t> apdu);
// The most bytes a short APDU has: header, Lc, 255 data bytes, Le.
constexpr size_t kMaxShortApdu = 4 + 1 + 255 + 1;

// Sends `apdu` (a short APDU of case 1 to 4) through `exchange`; `answer`
// receives the answer bytes and SW1 SW2. A malformed or extended APDU is
// answered 6700 without traffic. kLinkFailure: the reader did not answer;
// kNoAnswer: it answered without a status word or stayed busy.
T0Result TransmitT0(std::span<const uint8_t> apdu, std::vector<uint8_t>& answer,
                    const T0Exchange& exchange);

// The same through ICC_tsi_apiT0 on the reader of `handle`.
T0Result TransmitT0(int32_t handle, std::span<const uint8_t> apdu, std::vector<uint8_t>& answer);

}  // namespace divor::apdu
