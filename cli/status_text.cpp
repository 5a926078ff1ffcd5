#include "cli/status_text.h"

#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "cli/tool.h"
#include "divor.h"

namespace divor::cli {
namespace {

struct Meaning {
    uint16_t sw;
    std::string_view text;
};

// What the reader itself and the link answer, whatever was sent.
constexpr std::array kReaderMeanings{
    Meaning{DIVOR_SW_OK, "success"},
    Meaning{DIVOR_SW_LINK_FAILURE, "link failure: no answer from the reader or a damaged answer"},
    Meaning{0x6401, "no card in the reader"},
};

// The library's status words for memory-card operations.
constexpr std::array kLibraryMeanings{
    Meaning{DIVOR_SW_FAILED, "no answer from the card, or the operation is not supported"},
    Meaning{DIVOR_SW_NO_CARD_TYPE, "no card type matches"},
    Meaning{DIVOR_SW_NO_ATTEMPTS, "no attempt left: the code is blocked"},
    Meaning{DIVOR_SW_NOT_WRITTEN, "write not accepted by the card"},
    Meaning{DIVOR_SW_BAD_ADDRESS, "address out of range"},
    Meaning{DIVOR_SW_BAD_LENGTH, "bad length"},
    Meaning{DIVOR_SW_PAST_END, "range past the end of memory"},
    Meaning{DIVOR_SW_PART_READ, "part of the data may be corrupted"},
    Meaning{DIVOR_SW_LENGTH_TOO_LONG, "not enough memory space"},
    Meaning{DIVOR_SW_WRITE_REFUSED, "memory unchanged"},
    Meaning{DIVOR_SW_CODE_NOT_COUNTED, "verification failed"},
    Meaning{DIVOR_SW_NOT_ACKNOWLEDGED, "warning, memory unchanged"},
    Meaning{DIVOR_SW_OK_UNCHANGED, "success, with a note from the card"},
    Meaning{0x6A81, "function not supported"},
};

// ISO/IEC 7816-4 meanings of a card's answer to an APDU.
constexpr std::array kIsoMeanings{
    Meaning{0x6200, "warning: no information given, memory unchanged"},
    Meaning{0x6281, "warning: part of the returned data may be corrupted"},
    Meaning{0x6282, "warning: end of file reached before Le bytes"},
    Meaning{0x6283, "warning: selected file invalidated"},
    Meaning{0x6284, "warning: file control information badly formatted"},
    Meaning{0x6300, "warning: no information given, memory changed"},
    Meaning{0x6581, "memory failure"},
    Meaning{0x6700, "wrong length"},
    Meaning{0x6881, "logical channel not supported"},
    Meaning{0x6882, "secure messaging not supported"},
    Meaning{0x6981, "command incompatible with the file structure"},
    Meaning{0x6982, "security status not satisfied"},
    Meaning{0x6983, "authentication method blocked"},
    Meaning{0x6984, "reference data not usable"},
    Meaning{0x6985, "conditions of use not satisfied"},
    Meaning{0x6986, "command not allowed, no current file"},
    Meaning{0x6A80, "incorrect data"},
    Meaning{0x6A81, "function not supported"},
    Meaning{0x6A82, "file not found"},
    Meaning{0x6A83, "record not found"},
    Meaning{0x6A84, "not enough memory space in the file"},
    Meaning{0x6A86, "incorrect parameters P1-P2"},
    Meaning{0x6A88, "referenced data not found"},
    Meaning{0x6B00, "wrong parameters P1-P2"},
    Meaning{0x6D00, "instruction not supported"},
    Meaning{0x6E00, "class not supported"},
    Meaning{0x6F00, "no precise diagnosis"},
    Meaning{0x6FF0, "the reader gave up on a busy card"},
};

const std::string_view* Find(std::span<const Meaning> table, uint16_t sw) {
    for (const Meaning& m : table) {
        if (m.sw == sw) return &m.text;
    }
    return nullptr;
}

std::string Attempts(unsigned n) {
    return Count(n, "attempt", "attempts") + " left";
}

}  // namespace

std::string Count(uint64_t n, const std::string& singular, const std::string& plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

std::string Bytes(uint64_t n) {
    return Count(n, "byte", "bytes");
}

std::string SwHex(uint16_t sw) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", sw);
    return buf;
}

std::string SwMeaning(uint16_t sw) {
    if (const auto* m = Find(kReaderMeanings, sw)) return std::string(*m);
    if (const auto* m = Find(kLibraryMeanings, sw)) return std::string(*m);
    const unsigned sw1 = sw >> 8;
    if (DIVOR_SW_IS_WRONG_CODE(sw)) return "wrong code, " + Attempts(DIVOR_SW_ATTEMPTS_LEFT(sw));
    if (DIVOR_SW_IS_LEVEL(sw)) return "answer block without a status word";
    if (sw1 == 0x62 || sw1 == 0x63) return "warning";
    if (sw1 == 0x64 || sw1 == 0x65) return "execution error";
    return "error";
}

std::string SwText(uint16_t sw) {
    return SwHex(sw) + " " + SwMeaning(sw);
}

std::string ApduSwMeaning(uint16_t sw) {
    if (const auto* m = Find(kReaderMeanings, sw)) return std::string(*m);
    if (const auto* m = Find(kIsoMeanings, sw)) return std::string(*m);
    const unsigned sw1 = sw >> 8;
    const unsigned sw2 = sw & 0xFFu;
    if (DIVOR_SW_IS_WRONG_CODE(sw)) return "warning: verification failed, " + Attempts(sw2 & 0x0Fu);
    if (sw1 == 0x61) return Bytes(sw2 == 0 ? 256 : sw2) + " more available";
    if (sw1 == 0x6C) return "wrong Le, " + Bytes(sw2 == 0 ? 256 : sw2) + " available";
    if (DIVOR_SW_IS_LEVEL(sw)) return "answer block without a status word";
    if (sw1 == 0x62 || sw1 == 0x63) return "warning";
    if (sw1 == 0x64 || sw1 == 0x65) return "execution error";
    if (sw1 == 0x67) return "wrong length";
    if (sw1 == 0x68) return "function in CLA not supported";
    if (sw1 == 0x69) return "command not allowed";
    if (sw1 == 0x6A) return "wrong parameters";
    return "error";
}

std::string ApduSwText(uint16_t sw) {
    return SwHex(sw) + " " + ApduSwMeaning(sw);
}

bool IsApduWarning(uint16_t sw) {
    const unsigned sw1 = sw >> 8;
    return sw1 == 0x61 || sw1 == 0x62 || sw1 == 0x63;
}

int ExitCodeFor(uint16_t sw) {
    if (sw == DIVOR_SW_OK) return kExitOk;
    if (sw == DIVOR_SW_LINK_FAILURE) return kExitLink;
    return kExitCard;
}

}  // namespace divor::cli
