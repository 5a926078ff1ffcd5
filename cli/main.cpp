// divor: the command line for a contact smart-card reader, real or virtual.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/docs.h"
#include "cli/line_reader.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "divor.h"
#include "sim/card.h"

namespace divor::cli {
namespace {

constexpr const char* kVersion = "divor " DIVOR_VERSION_STRING;
constexpr int kExitInterrupted = 130;
constexpr int kMaxFileDepth = 1;  // a command file cannot run another

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_signal = 0;  // the last signal: the shell goes on after SIGINT only
void OnInterrupt(int signal) {
    g_interrupted = 1;
    g_signal = signal;
}
void CatchInterrupts();

// `run` is expanded into the commands of its file before anything runs; its
// row gives it a place in the help, the manual page and the completion.
constexpr Command kRunCommand{
    "run", "FILE [--keep-going]", "run the commands of FILE (- for standard input)",
    "One command a line, all in one card session, as a + chain is. Every line is\n"
    "checked before the first exchange (commands, arguments, hex text, and\n"
    "addresses and lengths against the card's areas), and errors name FILE:LINE.\n"
    "# starts a comment, a line of hex bytes is an APDU, `reset` resets the card.\n"
    "The run stops at the first command that fails; with --keep-going it goes on,\n"
    "reports each failure with its line, says at the end how many failed and exits\n"
    "with the exit code of the first.",
    nullptr};

// `shell` reads its lines as `run -` reads a file, one line after the other.
constexpr Command kShellCommand{
    "shell", "", "type commands in one card session, a line at a time",
    "Reads commands as a command file holds them (a + chain, a line of hex bytes as\n"
    "an APDU, `reset`, `run FILE`, # comments), checks each line and runs it before\n"
    "the next is read, all in one card session: a code presented on one line stays\n"
    "presented for the next. `help` lists the commands, `help COMMAND` tells more,\n"
    "`quit`, `exit` or Ctrl-D ends. On a terminal a line is edited with the cursor\n"
    "keys, Home, End, Delete, Ctrl-A/E/K/U/W, and Up and Down go through the lines\n"
    "of the session (kept in memory only: a line may hold a code). A failed line\n"
    "does not end the shell; at the end it exits with the code of the first line\n"
    "that failed. Ctrl-C stops a running command and drops a line being typed.\n"
    "  printf 'mem verify FFFFFF\\nmem read 0x40 5\\n' | divor --sim sle4442 shell",
    nullptr};

std::vector<Command> AllCommands() {
    std::vector<Command> all{kRunCommand, kShellCommand};
    for (auto part : {CardCommands(), WaitCommands(), MemoryCommands(), CryptoCommands(),
                      At88Commands(), At1608Commands()}) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

size_t WordCount(std::string_view name) {
    size_t n = 1;
    for (char c : name) n += c == ' ' ? 1 : 0;
    return n;
}

// The command whose name matches the most leading words.
const Command* Find(const std::vector<Command>& all, const std::vector<std::string>& words) {
    const Command* best = nullptr;
    for (const Command& command : all) {
        const size_t n = WordCount(command.name);
        if (n > words.size() || (best != nullptr && n <= WordCount(best->name))) continue;
        std::string joined = words[0];
        for (size_t i = 1; i < n; ++i) joined += " " + words[i];
        if (joined == command.name) best = &command;
    }
    return best;
}

bool IsGroup(const std::vector<Command>& all, const std::string& word) {
    for (const Command& command : all) {
        if (std::string_view(command.name).rfind(word + " ", 0) == 0) return true;
    }
    return false;
}

bool IsHelpWord(const std::string& word) {
    return word == "--help" || word == "-h";
}

bool IsBareHex(const std::string& word) {
    if (word.empty()) return false;
    for (char c : word) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// One command of a run, with where it was written ("perso.txt:3").
struct Step {
    std::vector<std::string> words;
    std::string origin;
    bool keep_going = false;  // a failure does not end the run (run --keep-going)
};

// Raised by the reader in check mode: the command got through its arguments.
struct ArgumentsChecked {};

class Runner {
  public:
    explicit Runner(GlobalOptions options) : context_(std::move(options)), all_(AllCommands()) {}

    // Expands `run` files, checks every command, then runs them in order.
    int Run(const std::vector<std::string>& words);
    // Reads lines from standard input and runs each as Run does.
    int Shell();
    int Finish(int code);

  private:
    // The words of one line of a command file or the shell.
    std::vector<std::string> LineWords(const std::string& line) const;
    // Checks every step, then runs them; the exit code of the run.
    int RunSteps(const std::vector<Step>& steps);
    // Checks the steps from `first` on; the exit code of the first refused.
    int CheckSteps(const std::vector<Step>& steps, size_t first);
    // A step that waits for a card to come or go.
    bool AwaitsCard(const Step& step) const;
    // Splits at "+" and replaces `run FILE` by the file's lines.
    bool Expand(const std::vector<std::string>& words, const std::string& origin, int depth,
                std::vector<Step>& steps);
    bool ExpandFile(const std::vector<std::string>& words, const std::string& origin, int depth,
                    std::vector<Step>& steps);
    // Checks (checking) or runs one command; returns its exit code.
    int RunOne(const Step& step, bool checking);
    int Help(const Step& step, bool checking);
    int Fail(Report& report, const Step& step, const std::string& name, int code,
             const std::string& message);

    Context context_;
    std::vector<Command> all_;
    int failure_ = kExitOk;  // set when expanding failed
    bool ran_any_ = false;   // a command of the session has run (the shell runs several)
    bool in_shell_ = false;  // lines come from the shell
};

int Runner::Fail(Report& report, const Step& step, const std::string& name, int code,
                 const std::string& message) {
    report.Str("error", message);
    if (!step.origin.empty()) report.Str("at", step.origin);
    context_.Emit(report, false, code);
    std::string where = step.origin.empty() ? "" : step.origin + ": ";
    if (!name.empty()) where += name + ": ";
    std::fprintf(stderr, "divor: %s%s\n", where.c_str(), message.c_str());
    return code;
}

int Runner::Help(const Step& step, bool checking) {
    const std::vector<std::string>& words = step.words;
    const Command* command = nullptr;
    if (words.size() > 1) {
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        command = Find(all_, rest);
        if (command == nullptr && !IsGroup(all_, rest[0])) {
            Report report("help");
            return Fail(report, step, "help", kExitUsage, "unknown command '" + rest[0] + "'");
        }
    }
    if (checking) return kExitOk;
    if (command != nullptr) {
        PrintCommandHelp(*command);
    } else if (words.size() > 1) {
        PrintGroup(all_, words[1], stdout);
    }
    return kExitOk;
}

int Runner::RunOne(const Step& step, bool checking) {
    std::vector<std::string> words = step.words;
    if (words[0] == "help") return Help(step, checking);
    const Command* command = Find(all_, words);
    if (command == nullptr) {
        Report report(words[0]);
        if (IsGroup(all_, words[0])) {
            if (words.size() > 1 && IsHelpWord(words[1])) {
                if (!checking) PrintGroup(all_, words[0], stdout);
                return kExitOk;
            }
            return Fail(report, step, words[0], kExitUsage,
                        (words.size() > 1 ? "unknown command '" + words[1] + "'"
                                          : std::string("missing command")) +
                            " (divor help " + words[0] + " lists them)");
        }
        return Fail(report, step, "", kExitUsage,
                    "unknown command '" + words[0] + "' (divor --help lists them)");
    }
    const std::string name(command->name);
    if (command->run == nullptr) {
        Report report(name);
        return Fail(report, step, name, kExitUsage,
                    "a shell starts on its own, from the command line: divor [OPTIONS] shell");
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(WordCount(name)));
    for (const std::string& word : words) {
        if (IsHelpWord(word)) {
            if (!checking) PrintCommandHelp(*command);
            return kExitOk;
        }
    }
    Args args(name, std::move(words));
    Report report(name);
    context_.SetChecking(checking);
    try {
        command->run(context_, args, report);
        if (!checking) context_.Emit(report, true, kExitOk);
        return kExitOk;
    } catch (const ArgumentsChecked&) {
        return kExitOk;
    } catch (const UsageError& e) {
        return Fail(report, step, name, kExitUsage, e.what());
    } catch (const CardError& e) {
        const std::string meaning = e.meaning().empty() ? SwMeaning(e.sw()) : e.meaning();
        report.Status(e.sw(), meaning);
        return Fail(report, step, name, ExitCodeFor(e.sw()),
                    std::string(e.what()) + ": " + SwHex(e.sw()) + " " + meaning);
    } catch (const TimeoutError& e) {
        return Fail(report, step, name, kExitTimeout, e.what());
    } catch (const LinkError& e) {
        return Fail(report, step, name, kExitLink, e.what());
    } catch (const WorkError& e) {
        return Fail(report, step, name, kExitWork, e.what());
    } catch (const std::exception& e) {
        return Fail(report, step, name, kExitCard, e.what());
    }
}

std::vector<std::string> Runner::LineWords(const std::string& line) const {
    std::istringstream split(line.substr(0, line.find('#')));
    std::vector<std::string> command;
    for (std::string word; split >> word;) command.push_back(word);
    // A line of hex bytes, spaced or not, is one APDU.
    if (!command.empty() && Find(all_, command) == nullptr &&
        std::all_of(command.begin(), command.end(), IsBareHex)) {
        std::string apdu;
        for (const std::string& word : command) apdu += word;
        command = {"apdu", apdu};
    }
    return command;
}

bool Runner::ExpandFile(const std::vector<std::string>& words, const std::string& origin, int depth,
                        std::vector<Step>& steps) {
    const Step at{words, origin};
    Report report("run");
    std::vector<std::string> files;
    bool keep_going = false;
    for (size_t i = 1; i < words.size(); ++i) {
        if (IsHelpWord(words[i])) {
            steps.push_back(Step{{"help", "run"}, origin});
            return true;
        }
        if (words[i] == "--keep-going") {
            keep_going = true;
        } else if (words[i].size() > 1 && words[i][0] == '-') {
            failure_ = Fail(report, at, "run", kExitUsage, "unknown option " + words[i]);
            return false;
        } else {
            files.push_back(words[i]);
        }
    }
    if (files.size() != 1) {
        failure_ = Fail(report, at, "run", kExitUsage, "give one FILE of commands (- for stdin)");
        return false;
    }
    const std::string& path = files[0];
    if (path == "-" && in_shell_) {
        failure_ = Fail(report, at, "run", kExitUsage,
                        "the shell reads its lines from standard input: give run a FILE");
        return false;
    }
    if (depth >= kMaxFileDepth) {
        failure_ = Fail(report, at, "run", kExitUsage, "a command file cannot run another");
        return false;
    }
    std::string text;
    try {
        text = ReadFileText(path);
    } catch (const UsageError& e) {
        failure_ = Fail(report, at, "run", kExitUsage, e.what());
        return false;
    }
    const std::string file = path == "-" ? "<stdin>" : path;
    const size_t first = steps.size();
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::vector<std::string> command = LineWords(line);
        if (command.empty()) continue;
        if (!Expand(command, file + ":" + std::to_string(number), depth + 1, steps)) return false;
    }
    for (size_t i = first; i < steps.size(); ++i) steps[i].keep_going = keep_going;
    return true;
}

bool Runner::Expand(const std::vector<std::string>& words, const std::string& origin, int depth,
                    std::vector<Step>& steps) {
    std::vector<std::string> one;
    for (size_t i = 0; i <= words.size(); ++i) {
        if (i < words.size() && words[i] != "+") {
            one.push_back(words[i]);
            continue;
        }
        if (one.empty()) {
            Report report("");
            failure_ = Fail(report, Step{words, origin}, "", kExitUsage,
                            "missing command (divor --help lists them)");
            return false;
        }
        if (one[0] == "run") {
            if (!ExpandFile(one, origin, depth, steps)) return false;
        } else {
            steps.push_back(Step{one, origin});
        }
        one.clear();
    }
    return true;
}

int Runner::Run(const std::vector<std::string>& words) {
    std::vector<Step> steps;
    if (!Expand(words, "", 0, steps)) return failure_;
    const int code = RunSteps(steps);
    // Refused while being checked: no command ran, the image stays as it was.
    if (!ran_any_) context_.KeepImageAsItWas();
    return code;
}

int Runner::RunSteps(const std::vector<Step>& steps) {
    // Nothing touches the card before every command has passed its checks,
    // so a typo in a late line cannot leave a card half personalised.
    context_.StartChecks();
    if (const int code = CheckSteps(steps, 0); code != kExitOk) return code;
    int first_failure = kExitOk;
    size_t failures = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (g_interrupted != 0) {
            std::fprintf(stderr, "divor: interrupted\n");
            return kExitInterrupted;
        }
        ran_any_ = true;
        int code = RunOne(step, false);
        // The card a wait brought is known now: the commands after it are
        // checked against it before any of them reaches it.
        if (code == kExitOk && AwaitsCard(step)) {
            context_.StartChecksOnCard();
            code = CheckSteps(steps, i + 1);
            if (code != kExitOk) return code;
        }
        if (code == kExitOk) continue;
        if (g_interrupted != 0) return kExitInterrupted;
        // A reader that stopped answering fails every command after it.
        if (!step.keep_going || code == kExitLink) return code;
        ++failures;
        if (first_failure == kExitOk) first_failure = code;
    }
    if (failures != 0) {
        std::fprintf(stderr, "divor: %zu of %zu commands failed\n", failures, steps.size());
    }
    return g_interrupted != 0 ? kExitInterrupted : first_failure;
}

int Runner::CheckSteps(const std::vector<Step>& steps, size_t first) {
    for (size_t i = first; i < steps.size(); ++i) {
        if (const int code = RunOne(steps[i], true); code != kExitOk) return code;
    }
    return kExitOk;
}

bool Runner::AwaitsCard(const Step& step) const {
    const Command* command = Find(all_, step.words);
    return command != nullptr && command->name == "wait";
}

int Runner::Shell() {
    // A signal while a line is awaited ends the shell; while a command runs,
    // SIGINT ends that command only.
    CatchInterrupts();
    in_shell_ = true;
    LineReader input(Interrupted);
    if (input.editing()) {
        std::fprintf(stderr,
                     "divor shell: commands as in a command file; `help` lists them, `quit` or "
                     "Ctrl-D ends\n");
    }
    int first_failure = kExitOk;
    for (int number = 1;; ++number) {
        std::string line;
        const LineReader::Result got = input.Read("divor> ", line);
        if (got == LineReader::Result::kInterrupted) {
            std::fprintf(stderr, "divor: interrupted\n");
            return kExitInterrupted;
        }
        if (got == LineReader::Result::kEnd) break;
        input.AddHistory(line);
        const std::vector<std::string> command = LineWords(line);
        if (command.empty()) continue;
        if (command.size() == 1 && (command[0] == "quit" || command[0] == "exit")) break;
        if (command.size() == 1 && command[0] == "help") {
            PrintShellHelp(all_);
            std::fflush(stdout);
            continue;
        }
        // Errors name the line when the lines come from a file or a pipe.
        const std::string origin = input.editing() ? "" : "<stdin>:" + std::to_string(number);
        std::vector<Step> steps;
        failure_ = kExitOk;
        int code = Expand(command, origin, 0, steps) ? RunSteps(steps) : failure_;
        if (g_interrupted != 0) {
            if (g_signal != SIGINT) return kExitInterrupted;
            g_interrupted = 0;
            g_signal = 0;
            code = kExitInterrupted;
        }
        if (first_failure == kExitOk) first_failure = code;
    }
    if (!ran_any_) context_.KeepImageAsItWas();
    return first_failure;
}

int Runner::Finish(int code) {
    try {
        context_.Close();
    } catch (const WorkError& e) {
        std::fprintf(stderr, "divor: %s\n", e.what());
        return code == kExitOk ? kExitWork : code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "divor: %s\n", e.what());
        return code == kExitOk ? kExitUsage : code;
    }
    return code;
}

struct ParsedLine {
    GlobalOptions options;
    std::vector<std::string> words;
    bool help = false;
    bool version = false;
};

struct GlobalOption {
    OptionDoc doc;
    void (*apply)(ParsedLine& line, const std::string& value);
};

const GlobalOption kGlobalOptions[] = {
    {{"--port", "NAME", "serial port (device path or COMn), or usb0 to usb9", "Reader"},
     [](ParsedLine& l, const std::string& v) { l.options.port = v; }},
    {{"--baud", "N", "serial baud rate (default 9600)", "Reader"},
     [](ParsedLine& l, const std::string& v) {
         l.options.baud = ParseNumber(v, "--baud");
         if (*l.options.baud == 0) throw UsageError("--baud must be above 0");
     }},
    {{"--shared", "", "share the USB reader with other programs", "Reader"},
     [](ParsedLine& l, const std::string&) { l.options.shared = true; }},
    {{"--sim", "CARD[:IMAGE]",
      "virtual reader holding CARD (see `divor cards`; `none` for an empty slot); IMAGE is "
      "a card image file loaded at start (when it exists) and saved at exit",
      "Reader"},
     [](ParsedLine& l, const std::string& v) { l.options.sim = v; }},
    {{"--json", "", "one JSON object per command on stdout", "Output"},
     [](ParsedLine& l, const std::string&) { l.options.json = true; }},
    {{"--trace", "", "every exchange with the reader in hex on stderr", "Output"},
     [](ParsedLine& l, const std::string&) { l.options.trace = true; }},
    {{"--help", "", "this text (after a command: that command's help); also -h", "Help"},
     [](ParsedLine& l, const std::string&) { l.help = true; }},
    {{"--version", "", "the tool's version; also -V", "Help"},
     [](ParsedLine& l, const std::string&) { l.version = true; }},
};

std::vector<OptionDoc> OptionDocs() {
    std::vector<OptionDoc> docs;
    for (const GlobalOption& option : kGlobalOptions) docs.push_back(option.doc);
    return docs;
}

const GlobalOption* FindGlobalOption(std::string_view name) {
    if (name == "-h") name = "--help";
    if (name == "-V") name = "--version";
    for (const GlobalOption& option : kGlobalOptions) {
        if (option.doc.name == name) return &option;
    }
    return nullptr;
}

// Global options may stand anywhere, as --name VALUE or --name=VALUE; after
// the command, --help and -h ask for that command's help instead.
ParsedLine ParseLine(int argc, char** argv) {
    ParsedLine parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, equals);
        const GlobalOption* option = FindGlobalOption(name);
        const bool after_command = !parsed.words.empty();
        if (option == nullptr || (after_command && option->doc.name == "--help")) {
            if (!after_command && word.size() > 1 && word[0] == '-') {
                throw UsageError("unknown option " + word + " (divor --help lists them)");
            }
            parsed.words.push_back(word);
            continue;
        }
        std::string value;
        if (!option->doc.value.empty()) {
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                throw UsageError(name + " needs a value");
            }
        } else if (equals != std::string::npos) {
            throw UsageError(name + " takes no value");
        }
        option->apply(parsed, value);
    }
    GlobalOptions& o = parsed.options;
    if (o.port && o.sim) throw UsageError("--port and --sim exclude each other");
    if (o.baud && o.shared) throw UsageError("--baud and --shared exclude each other");
    // Set but empty is kept, for the session to refuse: a script whose
    // variable came out empty must not run on the virtual reader.
    if (const char* port = std::getenv("DIVOR_PORT"); port != nullptr) o.default_port = port;
    return parsed;
}

bool AsksForJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--json") return true;
    }
    return false;
}

std::vector<std::string> CardNames() {
    std::vector<std::string> names;
    for (const sim::CardKind& kind : sim::CardKinds()) names.push_back(kind.name);
    return names;
}

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int Main(int argc, char** argv) {
    ParsedLine parsed;
    try {
        parsed = ParseLine(argc, argv);
    } catch (const UsageError& e) {
        if (AsksForJson(argc, argv)) {
            Report report("");
            report.Str("error", e.what());
            report.Bool("ok", false);
            report.Num("exit_code", kExitUsage);
            std::printf("%s\n", report.Json().c_str());
        }
        std::fprintf(stderr, "divor: %s\n", e.what());
        return kExitUsage;
    }
    if (parsed.version) {
        std::printf("%s\n", kVersion);
        return kExitOk;
    }
    const std::vector<Command> all = AllCommands();
    const std::vector<OptionDoc> options = OptionDocs();
    if (parsed.words.size() == 2 && parsed.words[0] == "help") {
        if (parsed.words[1] == "--man") {
            std::fputs(ManPage(all, options).c_str(), stdout);
            return kExitOk;
        }
        if (parsed.words[1] == "--bash-completion") {
            std::fputs(BashCompletion(all, options, CardNames()).c_str(), stdout);
            return kExitOk;
        }
    }
    if (parsed.help || parsed.words.empty() ||
        (parsed.words.size() == 1 && parsed.words[0] == "help")) {
        PrintHelp(all, options);
        return parsed.words.empty() && !parsed.help ? kExitUsage : kExitOk;
    }
    Runner runner(parsed.options);
    const std::vector<std::string>& words = parsed.words;
    if (words[0] == "shell" && std::find(words.begin(), words.end(), "+") == words.end()) {
        if (std::any_of(words.begin() + 1, words.end(), IsHelpWord)) {
            PrintCommandHelp(kShellCommand);
            return kExitOk;
        }
        if (words.size() > 1) {
            std::fprintf(stderr, "divor: shell: unexpected argument '%s'\n", words[1].c_str());
            return kExitUsage;
        }
        return runner.Finish(runner.Shell());
    }
    return runner.Finish(runner.Run(words));
}

}  // namespace

Session& Context::reader() {
    if (checking_) {
        card_wanted_ = true;
        throw ArgumentsChecked{};
    }
    return Open();
}

Session& Context::AwaitCard() {
    if (checking_) {
        card_awaited_ = true;
        throw ArgumentsChecked{};
    }
    return Open();
}

std::optional<uint8_t> Context::MemTypeForChecks() {
    if (checking_ && (!card_wanted_ || card_awaited_)) return std::nullopt;
    return Open().MemType();
}

void Context::Emit(const Report& report, bool ok, int code) const {
    if (options_.json) {
        Report final_report = report;
        if (session_) final_report.Str("reader", session_->reader_name());
        final_report.Bool("ok", ok);
        final_report.Num("exit_code", code);
        std::printf("%s\n", final_report.Json().c_str());
    } else {
        for (const std::string& line : report.lines()) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void Context::KeepImageAsItWas() {
    if (session_) session_->KeepImageAsItWas();
}

Session& Context::Open() {
    if (!session_) {
        session_ = std::make_unique<Session>(options_);
        // From here on a signal ends the run between library calls, so that
        // the card image is saved as the last finished call left the card.
        // Before, there is nothing to save: waiting for an image's lock or
        // for the reader to open ends at once.
        CatchInterrupts();
    }
    return *session_;
}

void Context::Close() {
    if (!session_) return;
    std::unique_ptr<Session> session = std::move(session_);
    session->Close();
}

bool Interrupted() {
    return g_interrupted != 0;
}

}  // namespace divor::cli

int main(int argc, char** argv) {
    return divor::cli::Main(argc, argv);
}
