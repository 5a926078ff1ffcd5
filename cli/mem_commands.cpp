// Memory-card commands: type, read, dump, write, codes, bits, protection.
#include <array>
#include <bit>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "divor.h"
#include "link/reader_handle.h"
#include "memcard/drivers/driver.h"

namespace divor::cli {
namespace {

constexpr int32_t kChunk = 4096;          // bytes per library call on long ranges
constexpr int64_t kMaxLength = 16 << 20;  // larger than any memory card
constexpr int64_t kMaxBits = 1 << 20;
constexpr size_t kCodeRoom = 8;  // code buffers are never shorter than this
constexpr int kBitsPerLine = 32;

struct Detected {
    uint8_t code;
    const FamilyType* type;  // nullptr for a type the library does not describe
};

Detected Detect(Session& reader) {
    const uint8_t code = reader.MemType();
    return {code, FindMemoryType(code)};
}

int32_t Address(Args& args, std::string_view what = "ADDR") {
    return ParseNumber(args.Next(what), what);
}

// The data to write: hex on the command line or the bytes of --in FILE.
std::vector<uint8_t> DataArgument(Args& args) {
    std::vector<uint8_t> data;
    if (std::optional<std::string> path = args.Option("--in")) {
        data = ReadFileBytes(*path);
    } else {
        data = ParseHex(args.Next("HEX data (or --in FILE)"), "data");
    }
    if (data.empty()) throw UsageError("no data to write");
    if (data.size() > static_cast<size_t>(kMaxLength)) {
        throw UsageError(std::to_string(data.size()) + " bytes is more than any card holds");
    }
    return data;
}

// The card's areas, in the unit of the commands that address them.
enum class Area { kBytes, kProtected, kBits };

// Refuses a range outside the card's area while the run is being checked,
// so that no line of a run file reaches the card when a later line would be
// refused: the card is detected for it (only once in a run). Cards the tool
// knows no linear size of, and operations the card lacks, are left to the
// operation itself.
void CheckArea(Context& context, int64_t address, int64_t length, Area area, MemOp op) {
    const std::optional<uint8_t> detected = context.MemTypeForChecks();
    if (!detected) return;
    const uint8_t code = *detected;
    const FamilyType* type = FindMemoryType(code);
    if (type == nullptr || type->bytes == 0 || !context.session()->Supports(op)) return;
    int64_t size = type->bytes;
    if (area == Area::kProtected && type->protected_bytes > 0) size = type->protected_bytes;
    if (area == Area::kBits) size = type->bits;
    const bool bits = area == Area::kBits;
    const std::string where = bits ? "bit " + std::to_string(address) : HexAddress(address);
    const std::string card =
        "type " + std::to_string(code) + " (" + std::string(type->name) + ") has " +
        Count(static_cast<uint64_t>(size), bits ? "bit" : "byte", bits ? "bits" : "bytes") +
        (area == Area::kProtected ? " under protection flags" : "");
    if (address >= size) throw UsageError(where + ": address out of range; " + card);
    if (address + length > size) {
        throw UsageError(
            where + " + " +
            Count(static_cast<uint64_t>(length), bits ? "bit" : "byte", bits ? "bits" : "bytes") +
            ": range past the end; " + card);
    }
}

bool RunsPastMemory(const Detected& card, int32_t address, size_t length) {
    return card.type != nullptr && card.type->bytes > 0 &&
           static_cast<int64_t>(address) + static_cast<int64_t>(length) > card.type->bytes;
}

// Length of the next library call: at most kChunk bytes, ending on a page
// boundary when the card has pages, so no call splits a page needlessly.
int32_t ChunkLength(const Detected& card, int64_t at, int64_t left) {
    const int64_t page = card.type != nullptr ? card.type->page : 0;
    int64_t end = at + std::min<int64_t>(left, kChunk);
    if (page > 0 && left > kChunk) {
        const int64_t aligned = (at + kChunk) / page * page;
        if (aligned > at) end = aligned;
    }
    return static_cast<int32_t>(end - at);
}

std::string Partly(size_t done, size_t total) {
    return std::to_string(done) + " of " + Bytes(total);
}

std::vector<uint8_t> ReadRange(Session& reader, const Detected& card, int32_t address,
                               int32_t length) {
    std::vector<uint8_t> data(static_cast<size_t>(length));
    // The library refuses a bad range before any traffic; let it say why.
    if (length == 0 || RunsPastMemory(card, address, data.size())) {
        reader.CheckMem(reader.Read(address, data), MemOp::kRead,
                        "read of " + Bytes(data.size()) + " at " + HexAddress(address));
        return data;
    }
    Progress progress("reading", data.size());
    int64_t done = 0;
    while (done < length) {
        const int32_t n = ChunkLength(card, address + done, length - done);
        const auto at = static_cast<int32_t>(address + done);
        const uint16_t sw = reader.Read(
            at, std::span(data).subspan(static_cast<size_t>(done), static_cast<size_t>(n)));
        if (sw != DIVOR_SW_OK) {
            progress.Finish();
            reader.CheckMem(sw, MemOp::kRead,
                            "read stopped at " + HexAddress(at) + " after " +
                                Partly(static_cast<size_t>(done), data.size()));
        }
        done += n;
        progress.Update(static_cast<uint64_t>(done));
        if (Interrupted() && done < length) {
            progress.Finish();
            throw UsageError("interrupted after reading " +
                             Partly(static_cast<size_t>(done), data.size()));
        }
    }
    return data;
}

// After a failed write call: how many bytes of `chunk` the card holds at
// `at`, proved by reading them back, and the first address that differs;
// nothing when the read-back itself fails.
struct Proven {
    size_t matching;
    std::optional<int32_t> first_different;
};
std::optional<Proven> ReadBack(Session& reader, int32_t at, std::span<const uint8_t> chunk) {
    std::vector<uint8_t> now(chunk.size());
    if (reader.Read(at, now) != DIVOR_SW_OK) return std::nullopt;
    Proven proven{0, std::nullopt};
    for (size_t i = 0; i < chunk.size(); ++i) {
        if (now[i] == chunk[i]) {
            ++proven.matching;
        } else if (!proven.first_different) {
            proven.first_different = at + static_cast<int32_t>(i);
        }
    }
    return proven;
}

// Reports a failed write call honestly: the count of bytes written is what a
// read-back proves, or unknown; never a guess.
[[noreturn]] void WriteFailed(Session& reader, uint16_t sw, int32_t address, size_t done,
                              int32_t at, std::span<const uint8_t> chunk, size_t total,
                              Report& report) {
    // These the library answers before any traffic.
    const bool refused =
        sw == DIVOR_SW_BAD_ADDRESS || sw == DIVOR_SW_BAD_LENGTH || sw == DIVOR_SW_PAST_END;
    std::string text;
    if (refused) {
        report.Num("written", static_cast<int64_t>(done));
        text = done == 0 ? "nothing written"
                         : Partly(done, total) + " from " + HexAddress(address) +
                               " are written; the write at " + HexAddress(at) + " was refused";
    } else if (const std::optional<Proven> proven = ReadBack(reader, at, chunk)) {
        const size_t written = done + proven->matching;
        report.Num("written", static_cast<int64_t>(written));
        if (proven->first_different) report.Num("first_unwritten", *proven->first_different);
        text = "write at " + HexAddress(at) + " failed; read back: " + Partly(written, total) +
               " from " + HexAddress(address) + " hold the new data";
        if (proven->first_different)
            text += ", " + HexAddress(*proven->first_different) + " does not";
    } else {
        report.Raw("written", "null");
        text = "write at " + HexAddress(at) + " failed; " + Partly(done, total) + " from " +
               HexAddress(address) +
               " are written, how many more went in is unknown (the "
               "read-back failed)";
    }
    reader.CheckMem(sw, MemOp::kWrite, text);
    throw CardError(sw, text);  // not reached: sw is not 9000
}

void WriteRange(Session& reader, const Detected& card, int32_t address,
                std::span<const uint8_t> data, Report& report) {
    if (RunsPastMemory(card, address, data.size())) {
        const uint16_t sw = reader.Write(address, data);
        if (sw != DIVOR_SW_OK)
            WriteFailed(reader, sw, address, 0, address, data, data.size(), report);
        return;
    }
    Progress progress("writing", data.size());
    size_t done = 0;
    while (done < data.size()) {
        const auto n = static_cast<size_t>(ChunkLength(card, address + static_cast<int64_t>(done),
                                                       static_cast<int64_t>(data.size() - done)));
        const auto at = static_cast<int32_t>(address + static_cast<int64_t>(done));
        const uint16_t sw = reader.Write(at, data.subspan(done, n));
        if (sw != DIVOR_SW_OK) {
            progress.Finish();
            WriteFailed(reader, sw, address, done, at, data.subspan(done, n), data.size(), report);
        }
        done += n;
        progress.Update(done);
        if (Interrupted() && done < data.size()) {
            progress.Finish();
            report.Num("written", static_cast<int64_t>(done));
            throw UsageError("interrupted after writing " + Partly(done, data.size()) + " from " +
                             HexAddress(address));
        }
    }
    report.Num("written", static_cast<int64_t>(done));
}

// --out FILE; `-` is standard output, which the JSON objects of --json
// have already: the two would mix there.
std::optional<std::string> OutOption(Context& context, Args& args) {
    std::optional<std::string> out = args.Option("--out");
    if (out && *out == "-" && context.options().json) {
        throw UsageError("--out - and --json would both write standard output; give --out FILE");
    }
    return out;
}

// Shows bytes as a hex dump, or writes them to --out FILE.
void ShowBytes(Report& report, std::span<const uint8_t> data, int32_t address,
               const std::optional<std::string>& out) {
    report.Num("address", address);
    report.Num("length", static_cast<int64_t>(data.size()));
    if (out) {
        WriteFileBytes(*out, data);
        report.Str("file", *out);
        // On standard output the bytes stand alone.
        if (*out != "-") {
            report.Line("wrote " + Bytes(data.size()) + " from " + HexAddress(address) + " to " +
                        *out);
        }
        return;
    }
    report.Str("data", HexString(data));
    for (std::string& line : HexDump(data, static_cast<uint32_t>(address))) {
        report.Line(std::move(line));
    }
}

void ReportType(Report& report, const Detected& card) {
    report.Num("type", card.code);
    report.Str("type_name", MemoryTypeName(card.code));
    if (card.type != nullptr && card.type->bytes > 0) report.Num("size", card.type->bytes);
}

void RunType(Context& context, Args& args, Report& report) {
    args.Done();
    const Detected card = Detect(context.reader());
    ReportType(report, card);
    std::string line = TypeLabel(card.code);
    if (card.type != nullptr && card.type->bytes > 0) {
        line += ", " + std::to_string(card.type->bytes) + " bytes";
    }
    report.Line(line);
}

void RunRead(Context& context, Args& args, Report& report) {
    const std::optional<std::string> out = OutOption(context, args);
    const int32_t address = Address(args);
    const int32_t length = ParseNumber(args.Next("LEN"), "LEN", kMaxLength);
    args.Done();
    CheckArea(context, address, length, Area::kBytes, MemOp::kRead);
    Session& reader = context.reader();
    const Detected card = Detect(reader);
    ShowBytes(report, ReadRange(reader, card, address, length), address, out);
}

void RunDump(Context& context, Args& args, Report& report) {
    const std::optional<std::string> out = OutOption(context, args);
    args.Done();
    Session& reader = context.reader();
    const Detected card = Detect(reader);
    ReportType(report, card);
    if (card.type == nullptr || card.type->bytes == 0) {
        throw UsageError("the memory of " + TypeLabel(card.code) +
                         " is not one linear range; use mem read ADDR LEN");
    }
    ShowBytes(report, ReadRange(reader, card, 0, static_cast<int32_t>(card.type->bytes)), 0, out);
}

void RunWrite(Context& context, Args& args, Report& report) {
    const int32_t address = Address(args);
    const std::vector<uint8_t> data = DataArgument(args);
    args.Done();
    CheckArea(context, address, static_cast<int64_t>(data.size()), Area::kBytes, MemOp::kWrite);
    Session& reader = context.reader();
    const Detected card = Detect(reader);
    report.Num("address", address);
    WriteRange(reader, card, address, data, report);
    report.Line("wrote " + Bytes(data.size()) + " at " + HexAddress(address) +
                ", read back and compared");
}

struct CodeRule {
    const CodeSlot* slot;
    uint8_t selector;
};

// The code --selector names, or the card's default code. The card would
// answer only "no verdict" for a code it does not have, so a selector it
// lacks is refused here with the ones it has.
CodeRule RuleFor(const std::optional<std::string>& selector, const Detected& card) {
    if (card.type == nullptr || card.type->codes.empty()) throw UsageError(CodeList(card.code));
    if (selector) {
        const auto value = static_cast<uint8_t>(ParseNumber(*selector, "--selector", 255));
        const CodeSlot* slot = CodeFor(*card.type, value);
        if (slot == nullptr) {
            throw UsageError(TypeLabel(card.code) + " has no code with selector " +
                             std::to_string(value) + "; " + CodeList(card.code));
        }
        return {slot, value};
    }
    const CodeSlot* slot = DefaultCode(*card.type);
    if (slot == nullptr) {
        throw UsageError(TypeLabel(card.code) + " has no default code; give --selector N (" +
                         CodeList(card.code) + ")");
    }
    return {slot, slot->selector};
}

// The code as the library takes it: the card's code length or more, in a
// buffer long enough for any card's code.
std::vector<uint8_t> CodeBytes(const std::string& text, std::string_view what,
                               const CodeRule& rule) {
    std::vector<uint8_t> code = ParseSecretHex(text, what);
    if (code.empty() || code.size() > kCodeRoom) {
        throw UsageError(std::string(what) + " must be 1 to 8 bytes");
    }
    if (const size_t length = rule.slot->length; code.size() != length) {
        throw UsageError(std::string(what) + " must be " + std::to_string(length) + " bytes (" +
                         std::to_string(2 * length) + " hex digits) for selector " +
                         SelectorText(*rule.slot) + " on this card");
    }
    code.resize(kCodeRoom, 0);
    return code;
}

// Attempts left before this presentation, where the card lets anyone read
// its error counter; nothing where the tool cannot know them.
std::optional<unsigned> AttemptsLeft(Session& reader, uint8_t selector) {
    uint8_t left = 0;
    if (CodeAttemptsLeft(reader.handle(), selector, left) != DIVOR_SW_OK) return std::nullopt;
    return left;
}

void RunVerify(Context& context, Args& args, Report& report) {
    const std::optional<std::string> selector = args.Option("--selector");
    const bool force = args.Flag("--force");
    const std::string text = args.Next("CODE (hex)");
    args.Done();
    ParseSecretHex(text, "CODE");  // refuse bad hex before the card is touched
    Session& reader = context.reader();
    const Detected card = Detect(reader);
    const CodeRule rule = RuleFor(selector, card);
    std::vector<uint8_t> code = CodeBytes(text, "CODE", rule);
    if (!force && AttemptsLeft(reader, rule.selector) == 1u) {
        throw UsageError(
            "the card has 1 attempt left: a wrong code blocks it for good; "
            "give --force to present the code anyway");
    }
    const bool key = rule.slot->max_attempts == 0;  // an erase key has no counter
    reader.CheckMem(reader.Verify(rule.selector, code), MemOp::kVerify,
                    key ? "key not accepted" : "code not accepted");
    report.Status(DIVOR_SW_OK);
    if (key) {
        report.Line("key accepted");
        return;
    }
    report.Num("attempts_left", code[0]);
    report.Line("code accepted, " + Count(code[0], "attempt", "attempts") + " left");
}

void RunChangePin(Context& context, Args& args, Report& report) {
    const std::optional<std::string> selector = args.Option("--selector");
    const bool force = args.Flag("--force");
    const std::string old_text = args.Next("OLD code (hex)");
    const std::string new_text = args.Next("NEW code (hex)");
    args.Done();
    ParseSecretHex(old_text, "OLD code");
    ParseSecretHex(new_text, "NEW code");
    Session& reader = context.reader();
    const Detected card = Detect(reader);
    const CodeRule rule = RuleFor(selector, card);
    const std::vector<uint8_t> old_code = CodeBytes(old_text, "OLD", rule);
    const std::vector<uint8_t> new_code = CodeBytes(new_text, "NEW", rule);
    if (!force && AttemptsLeft(reader, rule.selector) == 1u) {
        throw UsageError(
            "the card has 1 attempt left: a wrong OLD code blocks it for good; "
            "give --force to present it anyway");
    }
    reader.CheckMem(reader.ChangePin(rule.selector, old_code, new_code), MemOp::kChangePin,
                    "code not changed");
    report.Line("code changed");
}

void RunReadBits(Context& context, Args& args, Report& report) {
    const int32_t address = Address(args);
    const int32_t count = ParseNumber(args.Next("COUNT"), "COUNT", kMaxBits);
    args.Done();
    CheckArea(context, address, count, Area::kBits, MemOp::kReadBits);
    Session& reader = context.reader();
    Detect(reader);
    std::vector<uint8_t> bits(static_cast<size_t>(count));
    reader.CheckMem(reader.ReadBits(address, bits), MemOp::kReadBits, "bit read");
    std::string text;
    for (uint8_t bit : bits) text += bit != 0 ? '1' : '0';
    report.Num("bit_address", address);
    report.Str("bits", text);
    for (size_t at = 0; at < text.size(); at += kBitsPerLine) {
        std::string line = "bit " + std::to_string(address + static_cast<int64_t>(at)) + ":";
        for (size_t i = at; i < std::min(text.size(), at + kBitsPerLine); i += 8) {
            line += ' ';
            line += text.substr(i, 8);
        }
        report.Line(line);
    }
}

void RunWriteBits(Context& context, Args& args, Report& report) {
    const int32_t address = Address(args);
    const std::vector<uint8_t> bits = ParseBits(args.Next("BITS (0 and 1)"), "BITS");
    args.Done();
    CheckArea(context, address, static_cast<int64_t>(bits.size()), Area::kBits, MemOp::kWriteBits);
    Session& reader = context.reader();
    Detect(reader);
    reader.CheckMem(reader.WriteBits(address, bits), MemOp::kWriteBits, "bit write");
    report.Num("bit_address", address);
    report.Num("count", static_cast<int64_t>(bits.size()));
    report.Line("wrote " + Count(bits.size(), "bit", "bits") + " at bit " +
                std::to_string(address));
}

void RunEraseBit(Context& context, Args& args, Report& report) {
    const int32_t address = Address(args);
    args.Done();
    CheckArea(context, address, 1, Area::kBits, MemOp::kEraseBit);
    Session& reader = context.reader();
    Detect(reader);
    reader.CheckMem(reader.EraseBit(address), MemOp::kEraseBit, "bit erase");
    report.Num("bit_address", address);
    report.Line("erased bit " + std::to_string(address));
}

std::string Ranges(const std::vector<int32_t>& addresses) {
    std::string out;
    for (size_t i = 0; i < addresses.size();) {
        size_t j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += HexAddress(addresses[i]);
        if (j > i) {
            out += '-';
            out += HexAddress(addresses[j]);
        }
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

void RunProtectRead(Context& context, Args& args, Report& report) {
    const int32_t address = Address(args);
    const int32_t length = ParseNumber(args.Next("LEN"), "LEN", kMaxLength);
    args.Done();
    CheckArea(context, address, length, Area::kProtected, MemOp::kReadProtected);
    Session& reader = context.reader();
    Detect(reader);
    std::vector<uint8_t> pairs(2 * static_cast<size_t>(length));
    reader.CheckMem(reader.ReadProtected(address, length, pairs), MemOp::kReadProtected,
                    "protected read");
    std::vector<uint8_t> data;
    std::vector<uint8_t> flags;
    std::vector<int32_t> locked;
    for (size_t i = 0; i < pairs.size(); i += 2) {
        data.push_back(pairs[i]);
        flags.push_back(pairs[i + 1]);
        if (pairs[i + 1] == 0) locked.push_back(address + static_cast<int32_t>(i / 2));
    }
    report.Num("address", address);
    report.Str("data", HexString(data));
    report.Str("flags", HexString(flags));
    std::string raw = "[";
    for (size_t i = 0; i < locked.size(); ++i) {
        if (i != 0) raw += ',';
        raw += std::to_string(locked[i]);
    }
    raw += ']';
    report.Raw("protected", raw);
    for (std::string& line : HexDump(data, static_cast<uint32_t>(address))) {
        report.Line(std::move(line));
    }
    report.Line("protected: " + Ranges(locked));
}

void RunProtectWrite(Context& context, Args& args, Report& report) {
    const bool protect = args.Flag("--protect");
    const int32_t address = Address(args);
    const std::vector<uint8_t> data = DataArgument(args);
    args.Done();
    CheckArea(context, address, static_cast<int64_t>(data.size()), Area::kProtected,
              MemOp::kWriteProtected);
    std::vector<uint8_t> pairs;
    for (uint8_t b : data) pairs.insert(pairs.end(), {b, static_cast<uint8_t>(protect ? 0 : 1)});
    Session& reader = context.reader();
    Detect(reader);
    reader.CheckMem(reader.WriteProtected(address, pairs), MemOp::kWriteProtected,
                    "protected write");
    report.Num("address", address);
    report.Num("written", static_cast<int64_t>(data.size()));
    report.Bool("protected", protect);
    report.Line("wrote " + Bytes(data.size()) + " at " + HexAddress(address) +
                (protect ? " and protected them for good" : ""));
}

constexpr std::array kCommands{
    Command{"mem type", "", "detect the memory card and show its type",
            "Types: 8 two-wire EEPROM 2 KiB, 9 SLE4428-class, 10 SLE4442-class,\n"
            "19 two-wire EEPROM 8 KiB, 20 serial flash 528 KiB, and others.",
            RunType},
    Command{"mem read", "ADDR LEN [--out FILE]", "read LEN bytes from ADDR",
            "Shows a hex dump, or writes the bytes to FILE with --out. Long ranges are\n"
            "read in chunks, with a progress bar on a terminal.",
            RunRead},
    Command{"mem dump", "[--out FILE]", "read the whole memory of the card",
            "Sizes: type 8 2048, 9 1024, 10 256, 19 8192, 20 540672 bytes.", RunDump},
    Command{"mem write", "ADDR HEX | ADDR --in FILE", "write bytes at ADDR and read them back",
            "A write that fails part of the way says how much of the card was written.\n"
            "An SLE4442-class card takes writes only after mem verify in the same run.",
            RunWrite},
    Command{"mem verify", "CODE [--selector N] [--force]", "present a code (hex)",
            "Without --selector the card type's default code is presented (SLE4442-class\n"
            "3, SLE4428-class 2); --selector N names another, and the CODE must have that\n"
            "code's length. `divor --help` lists every type's codes and keys.\n"
            "A wrong code answers 63Cn, n attempts left.\n"
            "Where the card's error counter can be read (SLE4428-, SLE4442-class, the\n"
            "AT88SC102/1604 family), it is read first:\n"
            "with one attempt left the code is presented only with --force, since a wrong\n"
            "code then blocks the card for good.",
            RunVerify},
    Command{"mem change-pin", "OLD NEW [--selector N] [--force]",
            "present OLD and write NEW as the code",
            "Both codes in hex, of the card's code length. --force as for mem verify.",
            RunChangePin},
    Command{"mem read-bits", "ADDR COUNT", "read COUNT bits from bit address ADDR",
            "For bit-addressed cards.", RunReadBits},
    Command{"mem write-bits", "ADDR BITS", "write a string of 0 and 1 from bit address ADDR",
            "For bit-addressed cards.", RunWriteBits},
    Command{"mem erase-bit", "ADDR", "erase the bit (or word) at bit address ADDR",
            "For bit-addressed cards.", RunEraseBit},
    Command{"mem protect read", "ADDR LEN", "read bytes with their protection flags",
            "Shows a hex dump and the protected addresses.", RunProtectRead},
    Command{"mem protect write", "ADDR HEX [--protect] | ADDR --in FILE [--protect]",
            "write bytes through the protection operation",
            "With --protect each written byte is protected; that cannot be undone.",
            RunProtectWrite},
};

}  // namespace

std::span<const Command> MemoryCommands() {
    return kCommands;
}

}  // namespace divor::cli
