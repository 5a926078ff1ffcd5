// The command table: every command of the tool with its help text, and the
// context a command runs in.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cli/session.h"
#include "cli/tool.h"
#include "memcard/family.h"

namespace divor::cli {

class Context {
  public:
    explicit Context(GlobalOptions options) : options_(std::move(options)) {}

    const GlobalOptions& options() const { return options_; }
    // The reader, opened on first use and kept for the rest of the run. While
    // a run is being checked it ends the command instead: a command takes
    // all its arguments before it asks for the reader.
    Session& reader();
    // The reader, for a command that waits for a card to come or go: while
    // a run is being checked, the card the later commands meet is not known
    // yet, so they check their addresses and lengths when they run.
    Session& AwaitCard();
    // The memory-card type, for checking a command's addresses and lengths
    // against the card's areas before the first exchange of the run: the
    // reader is opened and the card detected (once, and kept) while checking
    // too, unless no earlier command of the run touches the card (then the
    // command checks its range itself when it runs, before its own exchange).
    // Detection only reads the card.
    std::optional<uint8_t> MemTypeForChecks();
    // After a run refused while being checked: the card image is left as it
    // was, since no command ran.
    void KeepImageAsItWas();
    // The open reader, or nullptr before the first command that needs one.
    const Session* session() const { return session_.get(); }
    bool checking() const { return checking_; }
    void SetChecking(bool checking) { checking_ = checking; }
    // The first command of the run that needs the reader is still to come.
    void StartChecks() {
        card_wanted_ = false;
        card_awaited_ = false;
    }
    // The rest of a run is checked again once a wait brought a card: against
    // that card, which is detected for it.
    void StartChecksOnCard() {
        card_wanted_ = true;
        card_awaited_ = false;
    }
    // Closes the reader (saving a card image); throws UsageError on failure.
    void Close();
    // Prints what a command found: its lines, or its JSON object with the
    // reader, "ok" and "exit_code". A command that reports as it goes
    // (wait) prints its earlier objects through here too.
    void Emit(const Report& report, bool ok, int code) const;

  private:
    Session& Open();

    GlobalOptions options_;
    std::unique_ptr<Session> session_;
    bool checking_ = false;
    bool card_wanted_ = false;   // while checking: an earlier command needs the reader
    bool card_awaited_ = false;  // while checking: an earlier command waits for a card
};

// True once SIGINT or SIGTERM arrived: long commands stop between calls.
bool Interrupted();

// A command fills the report and returns normally on success; it throws
// UsageError, CardError or LinkError otherwise.
using RunCommand = void (*)(Context& context, Args& args, Report& report);

struct Command {
    std::string_view name;     // one or more words: "mem protect read"
    std::string_view usage;    // the arguments after the name
    std::string_view summary;  // one line for the command list
    std::string_view details;  // the rest of its --help
    RunCommand run;
};

std::span<const Command> CardCommands();
std::span<const Command> MemoryCommands();
std::span<const Command> CryptoCommands();
std::span<const Command> At88Commands();
std::span<const Command> At1608Commands();
std::span<const Command> WaitCommands();

// Resets the card the way its kind needs and reports it ("card", "atr",
// and for a memory card "type" and "type_name"). Returns the answer to
// reset of a microprocessor card, empty for a memory card.
std::vector<uint8_t> ResetCard(Session& reader, Report& report);

// The memory-card types the tool knows: the library's family descriptions.
const FamilyType* FindMemoryType(uint8_t code);
std::string MemoryTypeName(uint8_t code);
// "type 10 (SLE4442-class)"
std::string TypeLabel(uint8_t code);
// What mem verify and mem change-pin tell of a type's codes: "its
// selectors: 2, 22, 36, 52", or that it has none.
std::string CodeList(uint8_t code);

}  // namespace divor::cli
