// Shared pieces of the divor command-line tool: failures with their exit
// codes, the per-command report (text for people, JSON for scripts) and the
// word cursor commands take their arguments from.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace divor::cli {

enum ExitCode : int {
    kExitOk = 0,       // everything answered 9000
    kExitCard = 1,     // the card or reader answered another status word
    kExitUsage = 2,    // bad option, argument or file
    kExitLink = 3,     // the reader could not be opened or stopped answering
    kExitWork = 4,     // the tool's own work failed: a card image or output not written
    kExitTimeout = 5,  // what `wait` waited for did not come in time
};

// A refused command line: bad option, argument, number, hex text or file.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A status word other than 9000. `what` says which step it ended; `meaning`,
// when given, replaces the general meaning of the status word (the tool knows
// better what 6FF0 meant for this card).
class CardError : public std::runtime_error {
  public:
    CardError(uint16_t sw, const std::string& what, std::string meaning = {})
        : std::runtime_error(what), sw_(sw), meaning_(std::move(meaning)) {}
    uint16_t sw() const { return sw_; }
    const std::string& meaning() const { return meaning_; }

  private:
    uint16_t sw_;
    std::string meaning_;
};

// The tool's own work failed after the card's work was done: a card image
// or an output file could not be written.
class WorkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `wait --timeout` ran out before what it waited for came.
class TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The reader could not be opened, or does not answer.
class LinkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws CardError unless sw is 9000.
void Check(uint16_t sw, const std::string& what);

// What one command found: lines for people and fields of one JSON object.
class Report {
  public:
    explicit Report(const std::string& command);

    void Line(std::string text) { lines_.push_back(std::move(text)); }
    void Str(std::string key, std::string_view value);
    void Num(std::string key, int64_t value);
    void Bool(std::string key, bool value);
    void Raw(std::string key, std::string json);  // an already formed JSON value
    void Status(uint16_t sw);                     // "status" and "status_text"
    void Status(uint16_t sw, std::string_view meaning);

    const std::vector<std::string>& lines() const { return lines_; }
    std::string Json() const;

  private:
    std::vector<std::string> lines_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A JSON string: quotes, backslashes and control characters escaped, and
// bytes that are not UTF-8 given as the code points of their values, so
// that any text (a card's version banner, a file name) stays valid JSON.
std::string JsonString(std::string_view text);
std::string JsonStringArray(const std::vector<std::string>& items);

// The words of one command after its name. Options may stand anywhere among
// the positional words, as `--name value` or `--name=value`; each is taken
// out when asked for.
class Args {
  public:
    explicit Args(std::string command, std::vector<std::string> words);

    const std::string& command() const { return command_; }
    bool Flag(std::string_view name);
    std::optional<std::string> Option(std::string_view name);
    std::string Next(std::string_view what);
    std::optional<std::string> NextIfAny();
    std::vector<std::string> Rest();
    void Done();  // refuses words nobody asked for

  private:
    std::string command_;
    std::vector<std::string> words_;
};

}  // namespace divor::cli
