// Commands about the reader and the card as a whole: info, atr, apdu, cards.
#include <algorithm>
#include <array>
#include <cctype>

#include "cli/commands.h"
#include "cli/ports.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "divor.h"
#include "sim/card.h"
#include "src/apdu/t0_cases.h"

namespace divor::cli {
namespace {

constexpr size_t kAnswerOnOneLine = 16;  // longer answers are shown as a hex dump

constexpr size_t kApduMin = 4;
constexpr size_t kApduMax = 505;

std::vector<uint8_t> ParseApdu(const std::string& word, bool raw) {
    std::vector<uint8_t> apdu = ParseHex(word, "APDU");
    if (apdu.size() < kApduMin || apdu.size() > kApduMax) {
        throw UsageError("'" + word + "' is " + Bytes(apdu.size()) + "; an APDU has 4 to 505");
    }
    // Longer than any short APDU: one of the reader's long T=0 commands,
    // sent as it stands.
    if (!raw && apdu.size() <= apdu::kMaxShortApdu && apdu::ShortApduCase(apdu) == 0) {
        throw UsageError("'" + word + "' is no APDU of case 1 to 4: its length byte " +
                         HexString(std::span(apdu).subspan(4, 1)) + " announces " +
                         Bytes(apdu[4] == 0 ? 256 : apdu[4]) + " of data and " +
                         std::to_string(apdu.size() - 5) +
                         " follow (--raw sends the bytes as they are)");
    }
    return apdu;
}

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

void RunInfo(Context& context, Args& args, Report& report) {
    args.Done();
    Session& reader = context.reader();
    std::vector<uint8_t> version;
    Check(reader.Version(version), "reader version");
    report.Str("version", Printable(version));
    report.Str("via", reader.where());
    report.Line("reader: " + Printable(version) + " (" + reader.where() + ")");
    const uint16_t present = reader.Present();
    report.Bool("card_present", present == DIVOR_SW_OK);
    if (present != DIVOR_SW_OK) {
        report.Line("card:   none");
        throw CardError(present, "card presence");
    }
    ResetCard(reader, report);
}

std::string Hex1(uint8_t b) {
    return HexString(std::span(&b, 1));
}

// An ISO/IEC 7816-3 answer to reset in words: TS, T0, the interface bytes
// with the protocols they name, the historical bytes and the check byte.
std::vector<std::string> ExplainAtr(std::span<const uint8_t> atr) {
    std::vector<std::string> out;
    if (atr.size() < 2) return {"too short for an answer to reset"};
    const uint8_t ts = atr[0];
    out.push_back("TS  " + Hex1(ts) +
                  (ts == 0x3B   ? "  direct convention"
                   : ts == 0x3F ? "  inverse convention"
                                : "  not 3B or 3F: no ISO/IEC 7816-3 answer"));
    if (ts != 0x3B && ts != 0x3F) return out;
    const size_t historical = atr[1] & 0x0F;
    out.push_back("T0  " + Hex1(atr[1]) + "  " + std::to_string(historical) + " historical bytes");
    size_t at = 1;
    uint8_t y = atr[1] >> 4;
    std::vector<int> protocols;
    for (int level = 1; y != 0; ++level) {
        const char* names[] = {"TA", "TB", "TC", "TD"};
        uint8_t td = 0;
        bool has_td = false;
        for (int bit = 0; bit < 4; ++bit) {
            if ((y & (1 << bit)) == 0) continue;
            if (++at >= atr.size()) {
                out.push_back("interface bytes cut short");
                return out;
            }
            std::string line =
                std::string(names[bit]) + std::to_string(level) + " " + Hex1(atr[at]);
            if (bit == 3) {
                td = atr[at];
                has_td = true;
                if (std::find(protocols.begin(), protocols.end(), td & 0x0F) == protocols.end()) {
                    protocols.push_back(td & 0x0F);
                }
                line += "  protocol T=" + std::to_string(td & 0x0F);
            } else if (bit == 0 && level == 1) {
                line += "  clock rate factor Fi index " + std::to_string(atr[at] >> 4) +
                        ", baud rate factor Di index " + std::to_string(atr[at] & 0x0F);
            } else if (bit == 2 && level == 1) {
                line += "  extra guard time " + std::to_string(atr[at]) + " etu";
            }
            out.push_back(line);
        }
        y = has_td ? static_cast<uint8_t>(td >> 4) : 0;
    }
    if (protocols.empty()) protocols.push_back(0);
    std::string names;
    for (int p : protocols) names += (names.empty() ? "T=" : ", T=") + std::to_string(p);
    out.push_back("protocols: " + names);
    const size_t start = at + 1;
    if (start + historical > atr.size()) {
        out.push_back("historical bytes cut short");
        return out;
    }
    out.push_back("historical bytes: " +
                  (historical == 0 ? std::string("none") : Spaced(atr.subspan(start, historical))));
    const bool needs_tck =
        std::any_of(protocols.begin(), protocols.end(), [](int p) { return p != 0; });
    const size_t tck = start + historical;
    if (!needs_tck) {
        out.push_back(tck < atr.size() ? "TCK " + Hex1(atr[tck]) + "  not expected with T=0 alone"
                                       : "TCK none (T=0 alone)");
    } else if (tck >= atr.size()) {
        out.push_back("TCK missing");
    } else {
        uint8_t x = 0;
        for (size_t i = 1; i <= tck; ++i) x ^= atr[i];
        out.push_back("TCK " + Hex1(atr[tck]) + (x == 0 ? "  correct" : "  wrong"));
    }
    return out;
}

void RunAtr(Context& context, Args& args, Report& report) {
    args.Done();
    Session& reader = context.reader();
    Check(reader.Present(), "card presence");
    // A memory card's 4 bytes follow another scheme; its family is named.
    const std::vector<uint8_t> atr = ResetCard(reader, report);
    if (atr.empty()) return;
    const std::vector<std::string> lines = ExplainAtr(atr);
    report.Raw("atr_explained", JsonStringArray(lines));
    for (const std::string& line : lines) report.Line("        " + line);
}

void RunApdu(Context& context, Args& args, Report& report) {
    const bool strict = args.Flag("--strict");
    const bool raw = args.Flag("--raw");
    std::vector<std::vector<uint8_t>> commands;
    for (const std::string& word : args.Rest()) commands.push_back(ParseApdu(word, raw));
    if (commands.empty()) throw UsageError("missing APDU (hex)");
    Session& reader = context.reader();
    reader.ResetOnce();
    std::vector<std::string> exchanges;
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<uint8_t> answer;
        const bool by_case = !raw && commands[i].size() <= apdu::kMaxShortApdu;
        const uint16_t sw =
            by_case ? reader.ApduByCase(commands[i], answer) : reader.Apdu(commands[i], answer);
        Report exchange("apdu");
        exchange.Str("command", HexString(commands[i]));
        exchange.Str("answer", HexString(answer));
        exchange.Status(sw, ApduSwMeaning(sw));
        exchanges.push_back(exchange.Json());
        std::string list = "[";
        for (size_t j = 0; j < exchanges.size(); ++j) list += (j != 0 ? "," : "") + exchanges[j];
        report.Raw("exchanges", list + "]");
        report.Line("> " + Spaced(commands[i]));
        if (answer.size() > kAnswerOnOneLine) {
            for (const std::string& line : HexDump(answer, 0)) report.Line("< " + line);
            report.Line("< " + ApduSwText(sw));
        } else {
            report.Line("< " + (answer.empty() ? std::string() : Spaced(answer) + "  ") +
                        ApduSwText(sw));
        }
        // A warning (61xx to 63xx) says the command ran: the chain goes on
        // unless --strict asks otherwise.
        if (sw == DIVOR_SW_OK || (IsApduWarning(sw) && !strict)) continue;
        throw CardError(sw,
                        "APDU " + std::to_string(i + 1) + " of " + std::to_string(commands.size()),
                        ApduSwMeaning(sw));
    }
}

void RunReset(Context& context, Args& args, Report& report) {
    args.Done();
    Session& reader = context.reader();
    Check(reader.Present(), "card presence");
    ResetCard(reader, report);
}

void RunPorts(Context&, Args& args, Report& report) {
    args.Done();
    std::string raw = "[";
    for (const PortEntry& port : PresentPorts()) {
        if (raw.size() > 1) raw += ",";
        raw += "{\"name\":" + JsonString(port.name) + ",\"path\":" + JsonString(port.path) +
               ",\"kind\":" + JsonString(port.kind) + "}";
        std::string name = port.name;
        name.resize(std::max<size_t>(name.size(), 14), ' ');
        report.Line(name + " " + port.kind + (port.name == port.path ? "" : ", " + port.path));
    }
    if (raw.size() == 1) report.Line("no serial port or USB reader found");
    report.Raw("ports", raw + "]");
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
    Command{"atr", "", "reset the card and explain its answer to reset",
            "A microprocessor card answers the reader's reset: its answer is explained\n"
            "byte by byte (TS, T0, the interface bytes and the protocols they name, the\n"
            "historical bytes, the check byte). A memory card is detected and reset with\n"
            "contact scripts, answers 4 bytes, and its family is named.",
            RunAtr},
    Command{"reset", "", "reset the card, as atr does",
            "Resets the card and shows its answer to reset. In a command file or a +\n"
            "chain it starts a new card session: a code presented before is gone.",
            RunReset},
    Command{"apdu", "[--strict] [--raw] HEX...", "send APDUs to a microprocessor card (T=0)",
            "Sends each APDU (4 to 505 bytes of hex) in turn; the card is reset once, before\n"
            "the first APDU of the run, so later commands and lines see what earlier ones\n"
            "did. APDUs are written as applications write them (ISO/IEC 7816-4 cases 1 to 4,\n"
            "e.g. 00A4000002000100 with its Le): each goes to the card the way T=0 takes it,\n"
            "an answer waiting behind 61xx is fetched with GET RESPONSE and a 6Cxx asks\n"
            "again with the length the card names. --raw sends the bytes as they are, one\n"
            "T=0 command each. Commands longer than a short APDU (262 to 505 bytes) and\n"
            "answers of up to 256 bytes pass whole. Stops at\n"
            "the first status word that is neither 9000 nor a warning (61xx, 62xx, 63xx);\n"
            "--strict stops at warnings too. A line of a command file that is bare hex is\n"
            "an APDU.\n"
            "  divor --sim iso7816 apdu 00A40000020001 + apdu 00B0000010",
            RunApdu},
    Command{"cards", "", "list the cards the virtual reader can emulate",
            "Names to give --sim CARD[:IMAGE], in any letter case.", RunCards},
    Command{"ports", "", "list the serial ports and USB readers present",
            "Names to give --port: serial ports with a UART or an adapter behind them,\n"
            "and USB reader nodes (rudur0 to rudur9 in /dev or $DIVOR_DEVICE_DIR).\n"
            "A reader behind a serial device server (or a port shared with ser2net) is\n"
            "not listed; it is named by the server's address, HOST a name, an IPv4\n"
            "address or an IPv6 address in brackets:\n"
            "  rfc2217://HOST:PORT  Telnet with the COM port option: the server sets\n"
            "                       --baud with 8 data bits, even parity, one stop bit\n"
            "  socket://HOST:PORT   raw TCP: the server keeps its own line settings;\n"
            "                       --baud gives their rate, for timing\n"
            "  divor --port rfc2217://192.0.2.7:2000 --baud 9600 info",
            RunPorts},
};

}  // namespace

// A microprocessor card answers the reader's reset; a memory card is
// detected and reset by contact scripts.
std::vector<uint8_t> ResetCard(Session& reader, Report& report) {
    std::vector<uint8_t> atr;
    if (reader.Reset(atr) == DIVOR_SW_OK && !atr.empty()) {
        report.Str("card", "microprocessor");
        report.Str("atr", HexString(atr));
        report.Line("card:   microprocessor card");
        report.Line("atr:    " + Spaced(atr));
        return atr;
    }
    // The memory-card reset detects the card itself: one detection.
    const uint16_t sw = reader.MemReset(atr);
    if (sw == DIVOR_SW_FAILED && !reader.ReaderAnswers()) {
        throw LinkError("the reader on " + reader.where() + " does not answer");
    }
    if (sw == DIVOR_SW_FAILED) {
        throw CardError(sw, "the card answered neither reset", "no answer from the card");
    }
    Check(sw, "the card answered neither reset");
    const uint8_t type = reader.MemType();
    report.Str("card", "memory");
    report.Num("type", type);
    report.Str("type_name", MemoryTypeName(type));
    report.Str("atr", HexString(atr));
    report.Line("card:   memory card, type " + std::to_string(type) + " (" + MemoryTypeName(type) +
                ")");
    report.Line("atr:    " + Spaced(atr));
    return {};
}

std::span<const Command> CardCommands() {
    return kCommands;
}

}  // namespace divor::cli
