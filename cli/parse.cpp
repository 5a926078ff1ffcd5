#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

#include "cli/text.h"
#include "cli/tool.h"
#include "sim/card_image.h"

namespace divor::cli {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void Refuse(std::string_view what, std::string_view text, std::string_view why) {
    throw UsageError(std::string(what) + " '" + std::string(text) + "' " + std::string(why));
}

}  // namespace

int32_t ParseNumber(std::string_view text, std::string_view what, int64_t max) {
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty()) Refuse(what, text, "is not a number");
    int64_t value = 0;
    for (char c : digits) {
        const int d = base == 16 ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) Refuse(what, text, "is not a number (decimal or 0x-hex)");
        value = value * base + d;
        if (value > max) Refuse(what, text, "is too large (at most " + std::to_string(max) + ")");
    }
    return static_cast<int32_t>(value);
}

namespace {

// A secret is refused without being quoted: a mistyped code is nearly the code.
std::vector<uint8_t> HexBytes(std::string_view text, std::string_view what, bool secret) {
    const auto refuse = [&](std::string_view why) {
        if (secret) throw UsageError(std::string(what) + " " + std::string(why));
        Refuse(what, text, why);
    };
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            if (high >= 0) refuse("has a lone hex digit");
            continue;
        }
        const int d = HexValue(c);
        if (d < 0) refuse("is not hex");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) refuse("has an odd number of hex digits");
    return out;
}

}  // namespace

std::vector<uint8_t> ParseHex(std::string_view text, std::string_view what) {
    return HexBytes(text, what, false);
}

std::vector<uint8_t> ParseSecretHex(std::string_view text, std::string_view what) {
    return HexBytes(text, what, true);
}

std::vector<uint8_t> ParseBits(std::string_view text, std::string_view what) {
    std::vector<uint8_t> out;
    for (char c : text) {
        if (c != '0' && c != '1') Refuse(what, text, "is not a string of 0 and 1");
        out.push_back(c == '1' ? 1 : 0);
    }
    if (out.empty()) Refuse(what, text, "is empty");
    return out;
}

std::string ReadFileText(const std::string& path) {
    std::string text;
    if (path == "-") {
        // Read once: a run is checked before it runs, and both see the input.
        static std::optional<std::string> input;
        if (input) return *input;
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
        if (std::ferror(stdin) != 0) throw UsageError("cannot read standard input");
        input = text;
        return text;
    }
    // Read with the system's calls: a directory, or a read that fails
    // half-way, is a usage error naming the file, never an exception from
    // a stream buffer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        throw UsageError("cannot read " + path + ": it is a directory");
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            close(fd);
            throw UsageError("cannot read " + path + ": " + std::strerror(error));
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    const std::string text = ReadFileText(path);
    return {text.begin(), text.end()};
}

namespace {

void WriteAll(int fd, std::span<const uint8_t> bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw WorkError("cannot write " + path + ": " + std::strerror(errno));
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
}

void WriteThrough(const std::string& path, std::span<const uint8_t> bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw WorkError("cannot write " + path + ": " + std::strerror(errno));
    try {
        WriteAll(fd, bytes, path);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) throw WorkError("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
    if (path == "-") {
        std::fflush(stdout);
        WriteAll(STDOUT_FILENO, bytes, "standard output");
        return;
    }
    struct stat st {};
    // stat follows links: what matters is what the name leads to.
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        WriteThrough(path, bytes);
        return;
    }
    const std::string problem = sim::ReplaceFileAtomically(path, bytes);
    if (problem.empty()) return;
    if (exists && access(path.c_str(), W_OK) == 0) {
        WriteThrough(path, bytes);  // e.g. a writable file in a read-only directory
        return;
    }
    throw WorkError(problem);
}

}  // namespace divor::cli
