#include "cli/docs.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "divor.h"

namespace divor::cli {
namespace {

constexpr const char* kVersion = DIVOR_VERSION_STRING;

constexpr const char* kSynopsis =
    "divor [--port NAME] [--baud N | --shared] [--sim CARD[:IMAGE]] [--json] [--trace]\n"
    "      COMMAND [ARGS...] [+ COMMAND [ARGS...]]...";

constexpr const char* kDescription =
    "Drives a contact smart-card reader on a serial port or a USB device. Without\n"
    "--port (or DIVOR_PORT) the virtual reader runs inside divor with an SLE4442-class\n"
    "card, so `divor info` works on any machine. Options may also follow the command,\n"
    "and take their value as --name VALUE or --name=VALUE.";

constexpr const char* kSequences =
    "Commands joined by a lone + run in one card session, so a code presented by one\n"
    "stays presented for the next:\n"
    "  divor --sim sle4442:card.img mem verify FFFFFF + mem write 0x40 48656C6C6F\n"
    "`divor run FILE` (FILE - is standard input) runs a command a line, # starting a\n"
    "comment; a line of hex bytes (spaced or not) is an APDU and `reset` resets the\n"
    "card. Every line and argument of a file or chain is checked before the first\n"
    "command runs; an error names FILE:LINE. `divor shell` reads such lines as they\n"
    "are typed, each checked and run before the next, all in one card session.\n"
    "Addresses and lengths are decimal or 0x-hex.";

constexpr const char* kShellWords =
    "  help [COMMAND]            this list, or the help of one command\n"
    "  quit, exit                end the shell (so does Ctrl-D or the end of input)\n";

constexpr const char* kEnvironment =
    "  DIVOR_PORT         the reader to use when neither --port nor --sim is given\n"
    "  DIVOR_DEVICE_DIR   the directory of the USB reader nodes (default /dev)";

struct ExitDoc {
    int code;
    std::string_view text;
};
constexpr ExitDoc kExitCodes[] = {
    {0, "success"},
    {1, "the card or reader answered a status word other than 9000"},
    {2, "usage error: bad option, argument, hex text or file"},
    {3, "link error: the reader could not be opened or did not answer (FFFF)"},
    {4, "the tool's own work failed: a card image or an output file could not be written"},
    {5, "timed out: what wait --insert, --remove or --count waited for did not come"},
    {130, "interrupted (SIGINT or SIGTERM); a card image was saved first"},
};

// The extra commands of the tool itself, not in the command tables.
constexpr const char* kOwnCommands[][2] = {
    {"help [COMMAND]", "this text, or the help of one command"},
    {"help --man", "the manual page, divor(1)"},
    {"help --bash-completion", "the bash completion script"},
};

size_t WordCount(std::string_view name) {
    return static_cast<size_t>(std::count(name.begin(), name.end(), ' ')) + 1;
}

std::string Synopsis(std::string_view name, std::string_view usage, std::string_view summary) {
    std::string left(name);
    if (!usage.empty()) {
        left += ' ';
        left += usage;
    }
    constexpr size_t kColumn = 26;
    if (left.size() >= kColumn) left += "\n" + std::string(kColumn + 2, ' ');
    left.resize(std::max(left.size(), kColumn), ' ');
    return "  " + left + std::string(summary) + "\n";
}

constexpr size_t kOptionColumn = 20;
constexpr size_t kWidth = 80;

// Text broken into lines that fit the terminal, the later ones indented.
std::string Wrap(std::string_view text, size_t indent) {
    std::string out;
    size_t column = indent;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        if (column > indent && column + 1 + word.size() > kWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        at = end + 1;
    }
    return out;
}

std::string OptionLeft(const OptionDoc& o) {
    std::string left(o.name);
    if (!o.value.empty()) {
        left += ' ';
        left += o.value;
    }
    return left;
}

// Text safe in a man page line: backslashes and leading dots escaped.
std::string Roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// Option words that a command's usage names: "--out", "--in".
std::set<std::string> UsageOptions(std::string_view usage) {
    std::set<std::string> found;
    for (size_t at = usage.find("--"); at != std::string_view::npos; at = usage.find("--", at)) {
        size_t end = at + 2;
        while (end < usage.size() &&
               (std::isalnum(static_cast<unsigned char>(usage[end])) != 0 || usage[end] == '-')) {
            ++end;
        }
        found.insert(std::string(usage.substr(at, end - at)));
        at = end;
    }
    // Plain words given as choices, "on|off": offered as they are.
    for (size_t start = 0; start < usage.size();) {
        size_t end = usage.find(' ', start);
        if (end == std::string_view::npos) end = usage.size();
        const std::string_view word = usage.substr(start, end - start);
        const bool choices =
            word.find('|') != std::string_view::npos &&
            std::all_of(word.begin(), word.end(), [](char c) {
                return std::islower(static_cast<unsigned char>(c)) != 0 || c == '|';
            });
        for (size_t at = 0; choices && at < word.size();) {
            const size_t bar = std::min(word.find('|', at), word.size());
            found.insert(std::string(word.substr(at, bar - at)));
            at = bar + 1;
        }
        start = end + 1;
    }
    return found;
}

std::string Join(const std::set<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string Column(std::string text, size_t width) {
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
}

// Every memory-card type with its areas, then its codes and keys: selector,
// length, attempts and what each guards (once for a run of types that share
// them).
std::string MemoryTypeLines() {
    std::vector<const FamilyType*> types;
    for (const CardFamily* family : Families()) {
        for (const FamilyType& type : family->types) types.push_back(&type);
    }
    std::sort(types.begin(), types.end(),
              [](const FamilyType* a, const FamilyType* b) { return a->code < b->code; });
    constexpr size_t kIndent = 9;
    constexpr size_t kGuards = kIndent + 8 + 9 + 13;
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        const FamilyType& type = *types[i];
        std::string head = Column(std::to_string(type.code), 5) + type.name;
        if (type.sized_by_chip) {
            head += ", sized as the chip found";
        } else if (type.bytes > 0) {
            head += ", " + std::to_string(type.bytes) + " bytes";
        }
        if (type.sim_card != nullptr) head += " (--sim " + std::string(type.sim_card) + ")";
        out += "  " + Wrap(head, 7) + "\n";
        const bool shared = i + 1 < types.size() && !type.codes.empty() &&
                            types[i + 1]->codes.data() == type.codes.data();
        if (shared) continue;
        if (type.codes.empty()) out += std::string(kIndent, ' ') + "no code\n";
        for (const CodeSlot& slot : type.codes) {
            std::string line = Column(SelectorText(slot), 8);
            line += Column(std::to_string(slot.length) + " bytes", 9);
            line += Column(slot.max_attempts > 0 ? std::to_string(slot.max_attempts) + " attempts"
                                                 : std::string("no counter"),
                           13);
            std::string guards = slot.guards;
            if (slot.default_code) guards += "; the default";
            out += std::string(kIndent, ' ') + line + Wrap(guards, kGuards) + "\n";
        }
    }
    return out;
}

constexpr const char* kMemoryTypesHead =
    "Memory-card types (mem type shows the card's) and their codes and keys, for\n"
    "mem verify --selector N (without it, the default): selector, length, attempts\n"
    "of a full error counter, what it guards. 0xN3 is password N, N = 0 to 15.";

}  // namespace

void PrintHelp(std::span<const Command> commands, std::span<const OptionDoc> options) {
    std::printf("usage: %s\n\n%s\n", kSynopsis, kDescription);
    std::string group;
    for (const OptionDoc& o : options) {
        if (o.group != group) {
            group = o.group;
            std::printf("\n%s:\n", group.c_str());
        }
        std::string left = OptionLeft(o);
        left.resize(std::max<size_t>(left.size() + 1, kOptionColumn), ' ');
        std::printf("  %s%s\n", left.c_str(), Wrap(o.text, kOptionColumn + 2).c_str());
    }
    std::printf("\nCommands:\n");
    for (const Command& c : commands)
        std::fputs(Synopsis(c.name, c.usage, c.summary).c_str(), stdout);
    for (const auto& own : kOwnCommands) std::fputs(Synopsis(own[0], "", own[1]).c_str(), stdout);
    std::printf(
        "\n%s\n`divor COMMAND --help` tells more.\n\n%s\n%s\nEnvironment:\n%s\n\nExit codes:\n",
        kSequences, kMemoryTypesHead, MemoryTypeLines().c_str(), kEnvironment);
    for (const ExitDoc& e : kExitCodes) {
        std::printf("  %-3d %s\n", e.code, std::string(e.text).c_str());
    }
}

void PrintShellHelp(std::span<const Command> commands) {
    std::printf("Commands, as on the command line and in command files (+ chains them):\n");
    for (const Command& c : commands) {
        if (c.name == "shell") continue;
        std::fputs(Synopsis(c.name, c.usage, c.summary).c_str(), stdout);
    }
    std::printf("\nIn the shell:\n%s\nA line of hex bytes is an APDU; # starts a comment.\n",
                kShellWords);
}

void PrintCommandHelp(const Command& command) {
    std::printf("usage: divor [OPTIONS] %s %s\n\n%s.\n\n%s\n", std::string(command.name).c_str(),
                std::string(command.usage).c_str(), std::string(command.summary).c_str(),
                std::string(command.details).c_str());
}

void PrintGroup(std::span<const Command> commands, std::string_view group, FILE* out) {
    const std::string prefix = std::string(group) + " ";
    for (const Command& c : commands) {
        if (std::string_view(c.name).rfind(prefix, 0) == 0) {
            std::fputs(Synopsis(c.name, c.usage, c.summary).c_str(), out);
        }
    }
}

std::string ManPage(std::span<const Command> commands, std::span<const OptionDoc> options) {
    std::string m = ".TH DIVOR 1 \"\" \"divor " + std::string(kVersion) + "\" \"User Commands\"\n";
    m += ".SH NAME\ndivor \\- drive a contact smart-card reader, real or virtual\n";
    m += ".SH SYNOPSIS\n.nf\n" + Roff(kSynopsis) + "\n.fi\n";
    m += ".SH DESCRIPTION\n" + Roff(kDescription) + "\n";
    m += ".SH OPTIONS\n";
    for (const OptionDoc& o : options) {
        m += ".TP\n.B " + Roff(OptionLeft(o)) + "\n" + Roff(o.text) + "\n";
    }
    m += ".SH COMMANDS\n";
    for (const Command& c : commands) {
        m += ".TP\n.B " + Roff(std::string(c.name) + " " + std::string(c.usage)) + "\n" +
             Roff(c.summary) + ".\n.br\n" + Roff(c.details) + "\n";
    }
    for (const auto& own : kOwnCommands)
        m += ".TP\n.B " + Roff(own[0]) + "\n" + Roff(own[1]) + ".\n";
    m += ".SH COMMAND FILES AND CHAINS\n.nf\n" + Roff(kSequences) + "\n.fi\n";
    m += ".SH MEMORY-CARD TYPES\n" + Roff(kMemoryTypesHead) + "\n.nf\n" + Roff(MemoryTypeLines()) +
         ".fi\n";
    m += ".SH ENVIRONMENT\n.nf\n" + Roff(kEnvironment) + "\n.fi\n";
    m += ".SH EXIT STATUS\n";
    for (const ExitDoc& e : kExitCodes) {
        m += ".TP\n.B " + std::to_string(e.code) + "\n" + Roff(e.text) + "\n";
    }
    m += ".SH SEE ALSO\n.BR divor\\-sim (1)\n";
    return m;
}

std::string BashCompletion(std::span<const Command> commands, std::span<const OptionDoc> options,
                           const std::vector<std::string>& cards) {
    std::set<std::string> global;
    for (const OptionDoc& o : options) global.insert(std::string(o.name));
    // The words that may follow each prefix of a command name.
    std::map<std::string, std::set<std::string>> next;
    for (const Command& c : commands) {
        const std::string name(c.name);
        size_t start = 0;
        std::string prefix;
        for (size_t i = 0; i < WordCount(name); ++i) {
            const size_t end = std::min(name.find(' ', start), name.size());
            next[prefix].insert(name.substr(start, end - start));
            if (!prefix.empty()) prefix += ' ';
            prefix += name.substr(start, end - start);
            start = end + 1;
        }
    }
    next[""].insert({"run", "help"});
    std::set<std::string> sims(cards.begin(), cards.end());
    sims.insert("none");

    std::string s =
        "# bash completion for divor\n"
        "_divor() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    # --name=VALUE reaches here as --name, =, VALUE.\n"
        "    if [[ $cur == = ]]; then cur=; elif [[ $prev == = ]]; then "
        "prev=${COMP_WORDS[COMP_CWORD-2]}; fi\n"
        "    case $prev in\n"
        "        --sim) COMPREPLY=($(compgen -W \"" +
        Join(sims) +
        "\" -- \"$cur\")); return;;\n"
        "        --port) COMPREPLY=($(compgen -W \"usb0 usb1 usb2 usb3 $(compgen -G "
        "'/dev/tty[SAU]*')\" "
        "-- \"$cur\")); return;;\n"
        "        --baud) COMPREPLY=($(compgen -W \"9600 19200 38400 57600 115200\" -- \"$cur\")); "
        "return;;\n"
        "        --in|--out|run) COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n"
        "    esac\n"
        "    local i w cmd=\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        w=${COMP_WORDS[i]}\n"
        "        case $w in\n"
        "            +) cmd= ;;\n"
        "            --port|--baud|--sim) ((i++)); [[ ${COMP_WORDS[i]} == = ]] && ((i++)) ;;\n"
        "            -*) ;;\n"
        "            *) cmd=${cmd:+$cmd }$w ;;\n"
        "        esac\n"
        "    done\n"
        "    local words\n"
        "    case $cmd in\n";
    for (const auto& [prefix, words] : next) {
        std::set<std::string> all = words;
        if (prefix.empty()) all.insert(global.begin(), global.end());
        s += "        \"" + prefix + "\") words=\"" + Join(all) + "\" ;;\n";
    }
    s += "        help|\"help \"*) words=\"" + Join(next[""]) + "\" ;;\n";
    // Longer names first, so that "mem protect read" is not taken for less.
    std::vector<const Command*> by_length;
    for (const Command& c : commands) by_length.push_back(&c);
    std::sort(by_length.begin(), by_length.end(),
              [](const Command* a, const Command* b) { return a->name.size() > b->name.size(); });
    for (const Command* c : by_length) {
        std::set<std::string> own = UsageOptions(c->usage);
        own.insert("--help");
        const std::string name(c->name);
        s.append("        \"").append(name).append("\"|\"").append(name);
        s.append(" \"*) words=\"").append(Join(own)).append("\" ;;\n");
    }
    s += "    esac\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _divor divor\n";
    return s;
}

}  // namespace divor::cli
