#include "cli/line_reader.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace divor::cli {
namespace {

constexpr int kPollMs = 100;  // how often a wait for input looks for a signal

void Say(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

bool Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

// Columns of text on the terminal: one a character, continuation bytes of
// UTF-8 taking none.
size_t Columns(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += Continuation(c) ? 0u : 1u;
    return n;
}

size_t CharBefore(const std::string& text, size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && Continuation(text[at])) --at;
    return at;
}

size_t CharAfter(const std::string& text, size_t at) {
    if (at >= text.size()) return text.size();
    ++at;
    while (at < text.size() && Continuation(text[at])) ++at;
    return at;
}

bool Space(char c) {
    return c == ' ' || c == '\t';
}

size_t WordBefore(const std::string& text, size_t at) {
    while (at > 0 && Space(text[at - 1])) --at;
    while (at > 0 && !Space(text[at - 1])) --at;
    return at;
}

size_t WordAfter(const std::string& text, size_t at) {
    while (at < text.size() && Space(text[at])) ++at;
    while (at < text.size() && !Space(text[at])) ++at;
    return at;
}

// The terminal without echo, line buffering and signal keys for the time
// a line is edited; put back as it was before the line is handed over, so
// that Ctrl-C interrupts a running command as it does elsewhere.
class RawTerminal {
  public:
    RawTerminal() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | BRKINT | ISTRIP);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Drained, not flushed: what was typed ahead is kept.
        active_ = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

LineReader::LineReader(bool (*interrupted)()) : interrupted_(interrupted) {
    editing_ = isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
}

LineReader::~LineReader() = default;

void LineReader::AddHistory(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    if (!history_.empty() && history_.back() == line) return;
    history_.push_back(line);
}

bool LineReader::NextByte(char& c, Result& why) {
    while (pending_.empty()) {
        if (input_ended_) {
            why = Result::kEnd;
            return false;
        }
        if (interrupted_()) {
            why = Result::kInterrupted;
            return false;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            input_ended_ = true;
            continue;
        }
        if (ready <= 0) continue;
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            input_ended_ = true;
            continue;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
    c = pending_.front();
    pending_.erase(0, 1);
    return true;
}

LineReader::Result LineReader::Read(const std::string& prompt, std::string& line) {
    line.clear();
    return editing_ ? ReadEdited(prompt, line) : ReadPlain(line);
}

LineReader::Result LineReader::ReadPlain(std::string& line) {
    char c = 0;
    Result why = Result::kEnd;
    while (NextByte(c, why)) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Result::kLine;
        }
        line += c;
    }
    // A last line without its end is still a line.
    if (why == Result::kEnd && !line.empty()) return Result::kLine;
    return why;
}

LineReader::Result LineReader::ReadEdited(const std::string& prompt, std::string& line) {
    RawTerminal raw;
    std::string& text = line;
    size_t at = 0;                   // the cursor, a byte offset into text
    size_t shown = history_.size();  // the history entry shown; size(): the new line
    std::string draft;               // the new line while history is shown
    const auto redraw = [&] {
        std::string out = "\r" + prompt + text + "\x1b[K\r";
        const size_t column = Columns(prompt) + Columns(std::string_view(text).substr(0, at));
        if (column != 0) out += "\x1b[" + std::to_string(column) + "C";
        Say(out);
    };
    const auto show = [&](size_t entry) {
        if (shown == history_.size()) draft = text;
        shown = entry;
        text = shown == history_.size() ? draft : history_[shown];
        at = text.size();
    };
    redraw();
    char c = 0;
    Result why = Result::kEnd;
    while (NextByte(c, why)) {
        switch (c) {
            case '\r':
            case '\n':
                Say("\r\n");
                return Result::kLine;
            case 0x01:  // Ctrl-A
                at = 0;
                break;
            case 0x02:  // Ctrl-B
                at = CharBefore(text, at);
                break;
            case 0x03:  // Ctrl-C: the line is dropped, as in a shell
                Say("^C\r\n");
                text.clear();
                at = 0;
                shown = history_.size();
                draft.clear();
                break;
            case 0x04:  // Ctrl-D: the end on an empty line, else delete
                if (text.empty()) {
                    Say("\r\n");
                    return Result::kEnd;
                }
                text.erase(at, CharAfter(text, at) - at);
                break;
            case 0x05:  // Ctrl-E
                at = text.size();
                break;
            case 0x06:  // Ctrl-F
                at = CharAfter(text, at);
                break;
            case 0x08:  // Backspace
            case 0x7F: {
                const size_t from = CharBefore(text, at);
                text.erase(from, at - from);
                at = from;
                break;
            }
            case 0x0B:  // Ctrl-K
                text.erase(at);
                break;
            case 0x0C:  // Ctrl-L
                Say("\x1b[H\x1b[2J");
                break;
            case 0x0E:  // Ctrl-N
                if (shown < history_.size()) show(shown + 1);
                break;
            case 0x10:  // Ctrl-P
                if (shown > 0) show(shown - 1);
                break;
            case 0x15:  // Ctrl-U
                text.erase(0, at);
                at = 0;
                break;
            case 0x17: {  // Ctrl-W
                const size_t from = WordBefore(text, at);
                text.erase(from, at - from);
                at = from;
                break;
            }
            case 0x1B: {  // an escape sequence: cursor and editing keys
                char kind = 0;
                if (!NextByte(kind, why)) return why;
                if (kind == 'b' || kind == 'f') {  // Alt-B, Alt-F
                    at = kind == 'b' ? WordBefore(text, at) : WordAfter(text, at);
                    break;
                }
                if (kind != '[' && kind != 'O') break;
                std::string params;
                char final = 0;
                while (NextByte(final, why)) {
                    if (final >= 0x40 && final <= 0x7E) break;
                    params += final;
                }
                if (final == 0) return why;
                if (final == 'A' && shown > 0) show(shown - 1);
                if (final == 'B' && shown < history_.size()) show(shown + 1);
                if (final == 'C') at = CharAfter(text, at);
                if (final == 'D') at = CharBefore(text, at);
                if (final == 'H' || (final == '~' && (params == "1" || params == "7"))) at = 0;
                if (final == 'F' || (final == '~' && (params == "4" || params == "8"))) {
                    at = text.size();
                }
                if (final == '~' && params == "3") text.erase(at, CharAfter(text, at) - at);
                break;
            }
            default:
                if (static_cast<unsigned char>(c) >= 0x20) {
                    text.insert(at, 1, c);
                    ++at;
                }
                break;
        }
        redraw();
    }
    Say("\r\n");
    return why;
}

}  // namespace divor::cli
