#include "cli/status_text.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "cli/tool.h"

namespace divor::cli {
namespace {

struct Meaning {
    uint16_t sw;
    std::string_view text;
};

// Exact status words. The library's own come first; the rest are the card
// answers a developer meets most often.
constexpr std::array kMeanings{
    Meaning{0x9000, "success"},
    Meaning{0xFFFF, "link failure"},
    Meaning{0x6FF0, "no answer from the card or operation not supported"},
    Meaning{0x6F00, "no card type matches, or no precise diagnosis"},
    Meaning{0x6983, "no attempt left"},
    Meaning{0x6581, "write not accepted by the card"},
    Meaning{0x6B00, "address out of range"},
    Meaning{0x6A86, "bad length"},
    Meaning{0x6282, "range past the end of memory"},
    Meaning{0x6281, "part of the data may be corrupted"},
    Meaning{0x6A84, "not enough memory space"},
    Meaning{0x6500, "memory unchanged"},
    Meaning{0x6300, "verification failed"},
    Meaning{0x6200, "warning, memory unchanged"},
    Meaning{0x9001, "success, with a note from the card"},
    Meaning{0x6401, "no card in the reader"},
    Meaning{0x6700, "wrong length"},
    Meaning{0x6982, "security status not satisfied"},
    Meaning{0x6985, "conditions of use not satisfied"},
    Meaning{0x6986, "command not allowed, no file selected"},
    Meaning{0x6A81, "function not supported"},
    Meaning{0x6A82, "file not found"},
    Meaning{0x6A83, "record not found"},
    Meaning{0x6D00, "instruction not supported"},
    Meaning{0x6E00, "class not supported"},
};

}  // namespace

std::string SwHex(uint16_t sw) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", sw);
    return buf;
}

std::string SwMeaning(uint16_t sw) {
    for (const Meaning& m : kMeanings) {
        if (m.sw == sw) return std::string(m.text);
    }
    const unsigned sw1 = sw >> 8;
    const unsigned sw2 = sw & 0xFFu;
    if ((sw & 0xFFF0u) == 0x63C0u) {
        const unsigned n = sw2 & 0x0Fu;
        return "wrong code, " + std::to_string(n) + (n == 1 ? " attempt left" : " attempts left");
    }
    if (sw1 == 0x61) return std::to_string(sw2) + " more answer bytes available";
    if (sw1 == 0x6C) return "wrong expected length, " + std::to_string(sw2) + " bytes available";
    if (sw <= 0x00FF) return "answer block without a status word";
    if (sw1 == 0x62 || sw1 == 0x63) return "warning";
    if (sw1 == 0x64 || sw1 == 0x65) return "execution error";
    return "error";
}

std::string SwText(uint16_t sw) {
    return SwHex(sw) + " " + SwMeaning(sw);
}

int ExitCodeFor(uint16_t sw) {
    if (sw == 0x9000) return kExitOk;
    if (sw == 0xFFFF) return kExitLink;
    return kExitCard;
}

}  // namespace divor::cli
