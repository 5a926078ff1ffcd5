// Commands of the AT88SC102/1604-family cards: fuse, the types detection
// never gives, and the operations at the card's address counter.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/text.h"
#include "divor.h"
#include "link/reader_handle.h"

namespace divor::cli {
namespace {

constexpr uint8_t kFirstType = 14;  // the family's types
constexpr uint8_t kLastType = 18;
constexpr int64_t kMaxSteps = 16383;  // fewer than the largest card's bits

bool InFamily(uint8_t type) {
    return type >= kFirstType && type <= kLastType;
}

std::string Described(uint8_t type) {
    return "type " + std::to_string(type) + " (" + MemoryTypeName(type) + ")";
}

// The card's type, which must be one of this family's.
uint8_t FamilyType(Session& reader, std::string_view command) {
    const uint8_t type = reader.MemType();
    if (!InFamily(type)) {
        throw UsageError(std::string(command) +
                         " is for AT88SC102/1604-family cards (types 14 to 18); this card is " +
                         Described(type));
    }
    return type;
}

// Where the library says the card's address counter stands, if it knows.
std::optional<uint32_t> CounterNow(const Session& reader) {
    const HandleRef handle = LookupReader(reader.handle());
    if (!handle || handle->CardCounter == ReaderHandle::kCounterUnknown) return std::nullopt;
    return handle->CardCounter;
}

// The fuse-contact level of every card script that follows in this run.
void RunFuse(Context& context, Args& args, Report& report) {
    const std::string level = args.Next("on or off");
    args.Done();
    if (level != "on" && level != "off") {
        throw UsageError("fuse takes on or off, not '" + level + "'");
    }
    // The level is for the card of this run: asking for the reader also
    // keeps the setting out of the check that runs before the commands.
    context.reader();
    const bool on = level == "on";
    AT88_SetFusepin(on ? 1 : 0);
    report.Str("fuse", level);
    report.Line(std::string("fuse contact ") + (on ? "high" : "low") +
                " for the AT88SC102/1604-family card scripts that follow");
}

// Types 14, 16 and 17 exist only when named: the card is detected (as 15 or
// 18) and then served as the named type for the rest of the run.
void RunSetType(Context& context, Args& args, Report& report) {
    const int32_t type = ParseNumber(args.Next("TYPE (14 to 18)"), "TYPE", 255);
    args.Done();
    if (!InFamily(static_cast<uint8_t>(type))) {
        throw UsageError("mem set-type takes the AT88SC102/1604-family types 14 to 18, not " +
                         std::to_string(type));
    }
    Session& reader = context.reader();
    const uint8_t previous = FamilyType(reader, "mem set-type");
    const auto named = static_cast<uint8_t>(type);
    Check(reader.SetMemType(named), "mem set-type");
    report.Num("previous_type", previous);
    report.Num("type", named);
    report.Str("type_name", MemoryTypeName(named));
    report.Line(Described(named) + " for the commands that follow (it was " + Described(previous) +
                ")");
}

// The erase at the counter: no identification, so no pass over a key zone.
void RunEraseHere(Context& context, Args& args, Report& report) {
    args.Done();
    Session& reader = context.reader();
    FamilyType(reader, "mem erase-here");
    const std::optional<uint32_t> at = CounterNow(reader);
    reader.CheckMem(reader.EraseBit(-1), MemOp::kEraseBit, "erase at the counter");
    if (at) {
        report.Num("bit_address", *at);
        report.Line("erased at the card's address counter, bit " + std::to_string(*at));
    } else {
        report.Raw("bit_address", "null");
        report.Line("erased at the card's address counter");
    }
}

// The raised write (RST held high) at a bit address, or --forward N clock
// steps on from where the counter stands, without identification.
void RunRaisedWrite(Context& context, Args& args, Report& report) {
    const std::optional<std::string> forward = args.Option("--forward");
    const std::optional<std::string> address = args.NextIfAny();
    args.Done();
    if (forward.has_value() == address.has_value()) {
        throw UsageError("mem raised-write takes a bit address ADDR or --forward N, one of them");
    }
    const int32_t value = forward ? ParseNumber(*forward, "--forward", kMaxSteps)
                                  : ParseNumber(*address, "ADDR", kMaxSteps);
    if (forward && value == 0) throw UsageError("--forward must be 1 or more clock steps");
    Session& reader = context.reader();
    FamilyType(reader, "mem raised-write");
    const std::optional<uint32_t> from = CounterNow(reader);
    reader.CheckMem(reader.RaisedWrite(forward ? -value : value), MemOp::kWriteProtected,
                    "raised write");
    std::optional<int64_t> at;
    if (!forward) at = value;
    if (forward && from) at = int64_t{*from} + value;
    if (at) {
        report.Num("bit_address", *at);
    } else {
        report.Raw("bit_address", "null");
    }
    report.Line("raised write " +
                (at ? "at bit " + std::to_string(*at)
                    : std::to_string(value) + " clock steps on from the card's address counter") +
                " (its outcome is not read back)");
}

constexpr std::array kCommands{
    Command{"fuse", "on|off", "set the fuse contact of AT88SC102/1604-family cards",
            "The level the scripts of types 14 to 18 put on the card's fuse contact, for\n"
            "the commands that follow in the same run (joined by + or in a run file).\n"
            "The tool starts with it on.",
            RunFuse},
    Command{"mem set-type", "TYPE", "serve an AT88SC102/1604-family card as type 14 to 18",
            "Detection gives 15 (AT88SC102-class) or 18 (AT88SC1604-class); types 14, 16\n"
            "and 17 exist only when named. The commands that follow in the same run use\n"
            "TYPE, until the card is detected again (a reset). Types 14 and 16 read and\n"
            "write bytes in words as type 15 does; type 17 has the bit operations and the\n"
            "codes only.",
            RunSetType},
    Command{"mem erase-here", "", "erase the word or byte at the card's address counter",
            "AT88SC102/1604-family cards: erases where the last command left the card's\n"
            "address counter, without bringing it back to bit 0 (which would pass over an\n"
            "erase key's zone and take the key back).",
            RunEraseHere},
    Command{"mem raised-write", "ADDR | --forward N",
            "write a bit to 0 with RST held high (AT88SC102/1604 family)",
            "At bit address ADDR, or N clock steps on from where the last command left the\n"
            "card's address counter (no identification first). The card's answer is not\n"
            "judged: read the bit back to see it.",
            RunRaisedWrite},
};

}  // namespace

std::span<const Command> At88Commands() {
    return kCommands;
}

}  // namespace divor::cli
