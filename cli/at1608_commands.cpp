// Commands of the AT88SC1608-class cards: auth.
#include <array>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "divor.h"

namespace divor::cli {
namespace {

constexpr uint8_t kAt1608Type = 21;
constexpr size_t kBlock = 8;

std::vector<uint8_t> Block(Args& args, std::string_view what, bool secret) {
    const std::string text = args.Next(what);
    std::vector<uint8_t> bytes = secret ? ParseSecretHex(text, what) : ParseHex(text, what);
    if (bytes.size() != kBlock) {
        throw UsageError(std::string(what) + " must be 8 bytes (16 hex digits)");
    }
    return bytes;
}

// The outcome in words; the seed is never shown.
std::string Outcome(uint16_t sw) {
    if (sw == DIVOR_SW_OK)
        return "authenticated: the card took the answer and its card value is the one expected";
    if (sw == DIVOR_SW_OK_UNCHANGED) {
        return "not authenticated: the card took the answer, but its card value is not the "
               "one expected";
    }
    if (DIVOR_SW_IS_WRONG_CODE(sw)) {
        const unsigned n = sw & 0x0Fu;
        return "not authenticated: the card refused the answer, " + std::to_string(n) +
               (n == 1 ? " attempt left" : " attempts left");
    }
    return "not authenticated: " + SwText(sw);
}

void RunAuth(Context& context, Args& args, Report& report) {
    const std::vector<uint8_t> random = Block(args, "RANDOM", false);
    std::vector<uint8_t> seed = Block(args, "SEED", true);
    args.Done();
    Session& reader = context.reader();
    const uint8_t type = reader.MemType();
    if (type != kAt1608Type) {
        throw UsageError("mem auth is for AT88SC1608-class cards (type 21); this card is type " +
                         std::to_string(type));
    }
    const uint16_t sw = reader.At1608Auth(std::span<const uint8_t, kBlock>(random.data(), kBlock),
                                          std::span<const uint8_t, kBlock>(seed.data(), kBlock));
    std::fill(seed.begin(), seed.end(), 0);
    report.Bool("authenticated", sw == DIVOR_SW_OK);
    if (DIVOR_SW_IS_WRONG_CODE(sw)) report.Num("attempts_left", DIVOR_SW_ATTEMPTS_LEFT(sw));
    if (sw != DIVOR_SW_OK) throw CardError(sw, "authentication", Outcome(sw));
    report.Status(sw);
    report.Line(Outcome(sw));
}

constexpr std::array kCommands{
    Command{"mem auth", "RANDOM SEED", "authenticate with an AT88SC1608-class card",
            "RANDOM is the host random sent to the card, SEED the secret seed it shares\n"
            "with the card (8 bytes each, in hex); the seed is never sent. The card's\n"
            "attempts counter loses an attempt for a wrong seed.",
            RunAuth},
};

}  // namespace

std::span<const Command> At1608Commands() {
    return kCommands;
}

}  // namespace divor::cli
