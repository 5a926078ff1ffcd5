// Commands about the reader and the card as a whole: info, atr, apdu, cards.
#include <array>
#include <cctype>

#include "cli/commands.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "sim/card.h"

namespace divor::cli {
namespace {

constexpr size_t kApduMin = 4;
constexpr size_t kApduMax = 505;
constexpr size_t kAnswerOnOneLine = 16;  // longer answers are shown as a hex dump

std::string Printable(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        if (b < 0x20 || b > 0x7E) return HexString(bytes);
    }
    return {bytes.begin(), bytes.end()};
}

std::string Spaced(std::span<const uint8_t> bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += HexString(bytes.subspan(i, 1));
    }
    return out;
}

// Resets the card the way its kind needs: a microprocessor card answers the
// reader's reset; a memory card is detected and reset by contact scripts.
void ResetCard(Session& reader, Report& report) {
    std::vector<uint8_t> atr;
    if (reader.Reset(atr) == 0x9000 && !atr.empty()) {
        report.Str("card", "microprocessor");
        report.Str("atr", HexString(atr));
        report.Line("card:   microprocessor card");
        report.Line("atr:    " + Spaced(atr));
        return;
    }
    uint8_t type = 0xFF;
    Check(reader.MemGetType(type), "the card answered neither reset");
    Check(reader.MemReset(atr), "memory-card reset");
    report.Str("card", "memory");
    report.Num("type", type);
    report.Str("type_name", MemoryTypeName(type));
    report.Str("atr", HexString(atr));
    report.Line("card:   memory card, type " + std::to_string(type) + " (" + MemoryTypeName(type) +
                ")");
    report.Line("atr:    " + Spaced(atr));
}

void RunInfo(Context& context, Args& args, Report& report) {
    args.Done();
    Session& reader = context.reader();
    std::vector<uint8_t> version;
    Check(reader.Version(version), "reader version");
    report.Str("reader", Printable(version));
    report.Str("via", reader.where());
    report.Line("reader: " + Printable(version) + " (" + reader.where() + ")");
    const uint16_t present = reader.Present();
    report.Bool("card_present", present == 0x9000);
    if (present != 0x9000) {
        report.Line("card:   none");
        throw CardError(present, "card presence");
    }
    ResetCard(reader, report);
}

void RunAtr(Context& context, Args& args, Report& report) {
    args.Done();
    Session& reader = context.reader();
    Check(reader.Present(), "card presence");
    ResetCard(reader, report);
}

void RunApdu(Context& context, Args& args, Report& report) {
    std::vector<std::vector<uint8_t>> commands;
    for (const std::string& word : args.Rest()) {
        std::vector<uint8_t> apdu = ParseHex(word, "APDU");
        if (apdu.size() < kApduMin || apdu.size() > kApduMax) {
            throw UsageError("'" + word + "' is " + std::to_string(apdu.size()) +
                             " bytes; an APDU has 4 to 505");
        }
        commands.push_back(std::move(apdu));
    }
    if (commands.empty()) throw UsageError("missing APDU (hex)");
    Session& reader = context.reader();
    std::vector<uint8_t> atr;
    Check(reader.Reset(atr), "card reset");
    std::vector<std::string> exchanges;
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<uint8_t> answer;
        const uint16_t sw = reader.Apdu(commands[i], answer);
        Report exchange("apdu");
        exchange.Str("command", HexString(commands[i]));
        exchange.Str("answer", HexString(answer));
        exchange.Status(sw);
        exchanges.push_back(exchange.Json());
        std::string raw = "[";
        for (size_t j = 0; j < exchanges.size(); ++j) raw += (j != 0 ? "," : "") + exchanges[j];
        report.Raw("exchanges", raw + "]");
        report.Line("> " + Spaced(commands[i]));
        if (answer.size() > kAnswerOnOneLine) {
            for (const std::string& line : HexDump(answer, 0)) report.Line("< " + line);
            report.Line("< " + SwText(sw));
        } else {
            report.Line("< " + (answer.empty() ? std::string() : Spaced(answer) + "  ") +
                        SwText(sw));
        }
        Check(sw, "APDU " + std::to_string(i + 1) + " of " + std::to_string(commands.size()));
    }
}

void RunCards(Context&, Args& args, Report& report) {
    args.Done();
    std::vector<std::string> names;
    std::string raw = "[";
    for (const sim::CardKind& kind : sim::CardKinds()) {
        if (!names.empty()) raw += ",";
        names.push_back(kind.name);
        raw += "{\"name\":" + JsonString(kind.name) +
               ",\"description\":" + JsonString(kind.description) + "}";
        std::string name = kind.name;
        name.resize(std::max<size_t>(name.size(), 14), ' ');
        report.Line(name + " " + kind.description);
    }
    report.Raw("cards", raw + "]");
}

constexpr std::array kCommands{
    Command{"info", "", "show the reader, the card and its answer to reset",
            "Prints the reader's version, whether a card is present, its answer to reset\n"
            "and, for a memory card, its detected type.",
            RunInfo},
    Command{"atr", "", "reset the card and show its answer to reset",
            "A microprocessor card answers the reader's reset; a memory card is detected\n"
            "and reset with contact scripts and answers 4 bytes.",
            RunAtr},
    Command{"apdu", "HEX...", "send APDUs to a microprocessor card (T=0)",
            "Resets the card, then sends each APDU (4 to 505 bytes of hex) in turn in one\n"
            "card session; long T=0 commands and answers of up to 256 bytes pass whole.\n"
            "Stops at the first status word other than 9000.\n"
            "  divor --sim iso7816 apdu 00A40000020001 00B0000010",
            RunApdu},
    Command{"cards", "", "list the cards the virtual reader can emulate",
            "Names to give --sim CARD[:IMAGE].", RunCards},
};

}  // namespace

std::span<const Command> CardCommands() {
    return kCommands;
}

}  // namespace divor::cli
