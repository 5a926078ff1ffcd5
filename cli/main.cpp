// divor: the command line for a contact smart-card reader, real or virtual.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/status_text.h"
#include "cli/text.h"

namespace divor::cli {
namespace {

constexpr const char* kVersion = "divor 1.0.0";

constexpr const char* kUsage =
    "usage: divor [--port NAME] [--baud N | --shared] [--sim CARD[:IMAGE]] [--json] [--trace]\n"
    "             COMMAND [ARGS...] [+ COMMAND [ARGS...]]...\n";

constexpr const char* kIntro =
    "\n"
    "Drives a contact smart-card reader on a serial port or a USB device. Without\n"
    "--port the virtual reader runs inside divor with an SLE4442-class card, so\n"
    "`divor info` works on any machine.\n"
    "\n"
    "Reader:\n"
    "  --port NAME         serial port (device path or COMn), or usb0 to usb9\n"
    "  --baud N            serial baud rate (default 9600)\n"
    "  --shared            share the USB reader with other programs\n"
    "  --sim CARD[:IMAGE]  virtual reader holding CARD (see `divor cards`; `none` for\n"
    "                      an empty slot); IMAGE is a card image file loaded at start\n"
    "                      (when it exists) and saved at exit\n"
    "Output:\n"
    "  --json              one JSON object per command on stdout\n"
    "  --trace             every exchange with the reader in hex on stderr\n"
    "\n"
    "Commands:\n";

constexpr const char* kOutro =
    "  run FILE                  run the commands in FILE, one a line (# comments)\n"
    "  help [COMMAND]            this text, or the help of one command\n"
    "\n"
    "Commands joined by a lone + run in one card session, so a code presented by one\n"
    "stays presented for the next:\n"
    "  divor --sim sle4442:card.img mem verify FFFFFF + mem write 0x40 48656C6C6F\n"
    "Addresses and lengths are decimal or 0x-hex. `divor COMMAND --help` tells more.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  the card or reader answered a status word other than 9000\n"
    "  2  usage error: bad option, argument, hex text or file\n"
    "  3  link error: the reader could not be opened or did not answer (FFFF)\n";

std::vector<Command> AllCommands() {
    std::vector<Command> all;
    for (auto part : {CardCommands(), MemoryCommands(), CryptoCommands()}) {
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

std::string Synopsis(const Command& command) {
    std::string left = std::string(command.name) + " " + std::string(command.usage);
    constexpr size_t kColumn = 26;
    if (left.size() >= kColumn) left += "\n" + std::string(kColumn + 2, ' ');
    left.resize(std::max(left.size(), kColumn), ' ');
    return "  " + left + std::string(command.summary) + "\n";
}

void PrintHelp(const std::vector<Command>& all) {
    std::fputs(kUsage, stdout);
    std::fputs(kIntro, stdout);
    for (const Command& command : all) std::fputs(Synopsis(command).c_str(), stdout);
    std::fputs(kOutro, stdout);
}

void PrintCommandHelp(const Command& command) {
    std::printf("usage: divor [OPTIONS] %s %s\n\n%s.\n\n%s\n", std::string(command.name).c_str(),
                std::string(command.usage).c_str(), std::string(command.summary).c_str(),
                std::string(command.details).c_str());
}

// The commands of one group ("mem") when the words name no whole command.
void PrintGroup(const std::vector<Command>& all, const std::string& group, FILE* out) {
    for (const Command& command : all) {
        if (std::string_view(command.name).rfind(group + " ", 0) == 0) {
            std::fputs(Synopsis(command).c_str(), out);
        }
    }
}

class Runner {
  public:
    explicit Runner(GlobalOptions options) : context_(std::move(options)), all_(AllCommands()) {}

    int RunSequence(const std::vector<std::string>& words);
    int Finish(int code);

  private:
    int RunOne(std::vector<std::string> words);
    int RunFile(const std::vector<std::string>& words);
    int Help(const std::vector<std::string>& words);
    int Fail(Report& report, const std::string& name, int code, const std::string& message);
    void Emit(const Report& report, bool ok, int code);

    Context context_;
    std::vector<Command> all_;
};

void Runner::Emit(const Report& report, bool ok, int code) {
    if (context_.options().json) {
        Report final_report = report;
        final_report.Bool("ok", ok);
        final_report.Num("exit_code", code);
        std::printf("%s\n", final_report.Json().c_str());
    } else {
        for (const std::string& line : report.lines()) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

int Runner::Fail(Report& report, const std::string& name, int code, const std::string& message) {
    report.Str("error", message);
    Emit(report, false, code);
    std::fprintf(stderr, "divor: %s%s\n", name.empty() ? "" : (name + ": ").c_str(),
                 message.c_str());
    return code;
}

int Runner::RunOne(std::vector<std::string> words) {
    if (words.empty()) {
        Report report("");
        return Fail(report, "", kExitUsage, "missing command (divor --help lists them)");
    }
    if (words[0] == "help") return Help(words);
    if (words[0] == "run") return RunFile(words);
    const Command* command = Find(all_, words);
    if (command == nullptr) {
        Report report(words[0]);
        if (words[0] == "mem") {
            if (words.size() > 1 && (words[1] == "--help" || words[1] == "-h")) {
                PrintGroup(all_, words[0], stdout);
                return kExitOk;
            }
            return Fail(report, "mem", kExitUsage,
                        (words.size() > 1 ? "unknown command '" + words[1] + "'"
                                          : std::string("missing command")) +
                            " (divor help mem lists them)");
        }
        return Fail(report, "", kExitUsage,
                    "unknown command '" + words[0] + "' (divor --help lists them)");
    }
    const std::string name(command->name);
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(WordCount(name)));
    for (const std::string& word : words) {
        if (word == "--help" || word == "-h") {
            PrintCommandHelp(*command);
            return kExitOk;
        }
    }
    Args args(name, std::move(words));
    Report report(name);
    try {
        command->run(context_, args, report);
        Emit(report, true, kExitOk);
        return kExitOk;
    } catch (const UsageError& e) {
        return Fail(report, name, kExitUsage, e.what());
    } catch (const CardError& e) {
        report.Status(e.sw());
        return Fail(report, name, ExitCodeFor(e.sw()),
                    std::string(e.what()) + ": " + SwText(e.sw()));
    } catch (const LinkError& e) {
        return Fail(report, name, kExitLink, e.what());
    } catch (const std::exception& e) {
        return Fail(report, name, kExitCard, e.what());
    }
}

int Runner::Help(const std::vector<std::string>& words) {
    if (words.size() == 1) {
        PrintHelp(all_);
        return kExitOk;
    }
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    const Command* command = Find(all_, rest);
    if (command == nullptr && rest[0] == "mem") {
        PrintGroup(all_, rest[0], stdout);
        return kExitOk;
    }
    if (command == nullptr) {
        Report report("help");
        return Fail(report, "help", kExitUsage, "unknown command '" + rest[0] + "'");
    }
    PrintCommandHelp(*command);
    return kExitOk;
}

int Runner::RunSequence(const std::vector<std::string>& words) {
    std::vector<std::string> one;
    for (size_t i = 0; i <= words.size(); ++i) {
        if (i < words.size() && words[i] != "+") {
            one.push_back(words[i]);
            continue;
        }
        const int code = RunOne(one);
        if (code != kExitOk) return code;
        one.clear();
    }
    return kExitOk;
}

int Runner::RunFile(const std::vector<std::string>& words) {
    if (words.size() != 2) {
        Report report("run");
        return Fail(report, "run", kExitUsage, "give one FILE of commands");
    }
    std::string text;
    try {
        text = ReadFileText(words[1]);
    } catch (const UsageError& e) {
        Report report("run");
        return Fail(report, "run", kExitUsage, e.what());
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream split(line);
        std::vector<std::string> command;
        for (std::string word; split >> word;) command.push_back(word);
        if (command.empty()) continue;
        if (command[0] == "run") {
            Report report("run");
            return Fail(report, "run", kExitUsage, "a command file cannot run another");
        }
        const int code = RunSequence(command);
        if (code != kExitOk) return code;
    }
    return kExitOk;
}

int Runner::Finish(int code) {
    try {
        context_.Close();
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
    std::string_view name;
    bool takes_value;
    void (*apply)(ParsedLine& line, const std::string& value);
};

constexpr GlobalOption kGlobalOptions[] = {
    {"--port", true, [](ParsedLine& l, const std::string& v) { l.options.port = v; }},
    {"--baud", true,
     [](ParsedLine& l, const std::string& v) {
         l.options.baud = ParseNumber(v, "--baud");
         if (*l.options.baud == 0) throw UsageError("--baud must be above 0");
     }},
    {"--shared", false, [](ParsedLine& l, const std::string&) { l.options.shared = true; }},
    {"--sim", true, [](ParsedLine& l, const std::string& v) { l.options.sim = v; }},
    {"--json", false, [](ParsedLine& l, const std::string&) { l.options.json = true; }},
    {"--trace", false, [](ParsedLine& l, const std::string&) { l.options.trace = true; }},
    {"--help", false, [](ParsedLine& l, const std::string&) { l.help = true; }},
    {"-h", false, [](ParsedLine& l, const std::string&) { l.help = true; }},
    {"--version", false, [](ParsedLine& l, const std::string&) { l.version = true; }},
};

const GlobalOption* FindGlobalOption(std::string_view word) {
    for (const GlobalOption& option : kGlobalOptions) {
        if (option.name == word) return &option;
    }
    return nullptr;
}

// Reader and output options come before the command; --json and --trace may
// also follow it (`divor info --json`).
ParsedLine ParseLine(int argc, char** argv) {
    ParsedLine parsed;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        const GlobalOption* option = FindGlobalOption(word);
        if (option == nullptr) {
            if (word.size() > 1 && word[0] == '-') {
                throw UsageError("unknown option " + word + " (divor --help lists them)");
            }
            break;
        }
        std::string value;
        if (option->takes_value) {
            if (i + 1 >= argc) throw UsageError(word + " needs a value");
            value = argv[++i];
        }
        option->apply(parsed, value);
    }
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--json" || word == "--trace") {
            FindGlobalOption(word)->apply(parsed, "");
        } else {
            parsed.words.push_back(word);
        }
    }
    const GlobalOptions& o = parsed.options;
    if (o.port && o.sim) throw UsageError("--port and --sim exclude each other");
    if (o.baud && o.shared) throw UsageError("--baud and --shared exclude each other");
    return parsed;
}

int Main(int argc, char** argv) {
    ParsedLine parsed;
    try {
        parsed = ParseLine(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "divor: %s\n", e.what());
        return kExitUsage;
    }
    if (parsed.version) {
        std::printf("%s\n", kVersion);
        return kExitOk;
    }
    if (parsed.help || parsed.words.empty()) {
        PrintHelp(AllCommands());
        return parsed.help ? kExitOk : kExitUsage;
    }
    Runner runner(parsed.options);
    return runner.Finish(runner.RunSequence(parsed.words));
}

}  // namespace

Session& Context::reader() {
    if (!session_) session_ = std::make_unique<Session>(options_);
    return *session_;
}

void Context::Close() {
    if (!session_) return;
    std::unique_ptr<Session> session = std::move(session_);
    session->Close();
}

}  // namespace divor::cli

int main(int argc, char** argv) {
    return divor::cli::Main(argc, argv);
}
