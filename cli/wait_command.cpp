// divor wait: card insertion and removal, found by asking the reader for
// card presence at a steady pace.
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "divor.h"

namespace divor::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kDefaultIntervalMs = 200;
constexpr int32_t kMinIntervalMs = 10;
constexpr int32_t kMaxIntervalMs = 60000;
constexpr double kMaxTimeoutSeconds = 24.0 * 3600 * 365;
constexpr auto kSleepSlice = std::chrono::milliseconds(20);  // how soon a signal is seen

// Seconds as "5" or "0.5".
std::chrono::milliseconds ParseSeconds(const std::string& text) {
    size_t digits = 0;
    size_t points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            digits = 0;
            break;
        }
    }
    if (digits == 0 || points > 1 || text.size() > 16) {
        throw UsageError("--timeout takes seconds (5, 0.5), not '" + text + "'");
    }
    const double seconds = std::stod(text);
    if (seconds > kMaxTimeoutSeconds) throw UsageError("--timeout is longer than a year");
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000.0)));
}

// True when a card is present. The reader's 9000 is the only yes; FFFF is
// a reader that does not answer.
bool CardPresent(Session& reader) {
    const uint16_t sw = reader.Present();
    if (sw == DIVOR_SW_LINK_FAILURE)
        throw LinkError("the reader on " + reader.where() + " does not answer");
    return sw == DIVOR_SW_OK;
}

std::string Seconds(std::chrono::milliseconds ms) {
    const auto whole = ms.count() / 1000;
    const auto rest = ms.count() % 1000;
    if (rest == 0) return std::to_string(whole) + " s";
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(whole) + "." + fraction + " s";
}

class Watch {
  public:
    Watch(Session& reader, std::chrono::milliseconds interval)
        : reader_(reader), interval_(interval), start_(Clock::now()) {}

    // Fills `event` for the state found: "present" or "empty" at the start,
    // "inserted" or "removed" later. A card that came in is reset for its
    // answer to reset and memory-card type; one that answers neither reset
    // is still reported, with the status word it left.
    void Describe(Report& event, const char* name, bool present) {
        event.Str("event", name);
        event.Num(
            "elapsed_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
        event.Bool("card_present", present);
        const std::string what =
            std::string(name) == "empty" ? "no card" : "card " + std::string(name);
        event.Line(what);
        if (!present) return;
        try {
            ResetCard(reader_, event);
        } catch (const CardError& e) {
            const std::string meaning = e.meaning().empty() ? SwMeaning(e.sw()) : e.meaning();
            event.Status(e.sw(), meaning);
            event.Str("error", std::string(e.what()) + ": " + meaning);
            event.Line("card:   " + std::string(e.what()) + ": " + SwHex(e.sw()) + " " + meaning);
        }
    }

    // Waits for the next change of presence from `present`; false when the
    // time ran out first. A signal ends the wait with a UsageError.
    bool Next(bool present, std::optional<Clock::time_point> deadline) {
        for (;;) {
            const Clock::time_point next = Clock::now() + interval_;
            while (Clock::now() < next) {
                if (Interrupted()) throw UsageError("interrupted");
                if (deadline && Clock::now() >= *deadline) return false;
                std::this_thread::sleep_for(kSleepSlice);
            }
            if (CardPresent(reader_) != present) return true;
        }
    }

  private:
    Session& reader_;
    std::chrono::milliseconds interval_;
    Clock::time_point start_;
};

void RunWait(Context& context, Args& args, Report& report) {
    const bool insert = args.Flag("--insert");
    const bool remove = args.Flag("--remove");
    const std::optional<std::string> timeout_text = args.Option("--timeout");
    const std::optional<std::string> count_text = args.Option("--count");
    const std::optional<std::string> interval_text = args.Option("--interval");
    args.Done();
    if (insert && remove) throw UsageError("--insert and --remove exclude each other");
    if ((insert || remove) && count_text) {
        throw UsageError("--count is for watching; --insert and --remove wait for one state");
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (timeout_text) timeout = ParseSeconds(*timeout_text);
    const int32_t count = count_text ? ParseNumber(*count_text, "--count") : 0;
    if (count_text && count == 0) throw UsageError("--count must be above 0");
    const int32_t interval = interval_text
                                 ? ParseNumber(*interval_text, "--interval", kMaxIntervalMs)
                                 : kDefaultIntervalMs;
    if (interval < kMinIntervalMs) {
        throw UsageError("--interval is " + std::to_string(kMinIntervalMs) + " ms or more");
    }

    Session& reader = context.AwaitCard();
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    Watch watch(reader, std::chrono::milliseconds(interval));
    bool present = CardPresent(reader);

    if (insert || remove) {
        // Already as asked for: said at once, as the state found.
        if (present == insert) {
            watch.Describe(report, present ? "present" : "empty", present);
            return;
        }
        if (!watch.Next(present, deadline)) {
            throw TimeoutError(
                std::string(insert ? "no card was inserted" : "the card was not removed") +
                " within " + Seconds(*timeout));
        }
        watch.Describe(report, insert ? "inserted" : "removed", insert);
        return;
    }

    // Watching: the state found, then every change, each as it comes.
    {
        Report first("wait");
        watch.Describe(first, present ? "present" : "empty", present);
        context.Emit(first, true, kExitOk);
    }
    for (int32_t seen = 0;;) {
        if (!watch.Next(present, deadline)) {
            if (count_text) {
                throw TimeoutError(std::to_string(seen) + " of " + std::to_string(count) +
                                   " card events within " + Seconds(*timeout));
            }
            // Nothing was waited for but the time: the watch is over.
            report.Str("event", "timeout");
            report.Num("events", seen);
            report.Line("watched for " + Seconds(*timeout) + ", " + std::to_string(seen) +
                        (seen == 1 ? " event" : " events"));
            return;
        }
        present = !present;
        ++seen;
        if (count_text && seen == count) {
            watch.Describe(report, present ? "inserted" : "removed", present);
            return;
        }
        Report event("wait");
        watch.Describe(event, present ? "inserted" : "removed", present);
        context.Emit(event, true, kExitOk);
    }
}

constexpr std::array kCommands{
    Command{"wait", "[--insert | --remove | --count N] [--timeout SECONDS] [--interval MS]",
            "wait for a card to be inserted or removed",
            "Asks the reader for card presence every MS milliseconds (default 200) and\n"
            "reports each change as it comes: with --json one object per event, \"event\"\n"
            "being present or empty (the state found at the start), inserted or removed.\n"
            "A card that comes in is reset, and its event carries its answer to reset and,\n"
            "for a memory card, its detected type (\"atr\", \"card\", \"type\", \"type_name\").\n"
            "--insert returns once a card is in the reader, --remove once the slot is\n"
            "empty (at once when it is so already); --count N after N changes. Without\n"
            "them it watches until interrupted or until --timeout ends the watch (exit 0).\n"
            "When --insert, --remove or --count did not get what they waited for within\n"
            "--timeout SECONDS (5, 0.5), the exit code is 5. In a + chain or a command\n"
            "file the later commands meet the card that came, and are checked against it\n"
            "before any of them reaches it:\n"
            "  divor wait --insert + mem dump --out card.bin + wait --remove",
            RunWait},
};

}  // namespace

std::span<const Command> WaitCommands() {
    return kCommands;
}

}  // namespace divor::cli
