#include "cli/tool.h"

#include <cstdio>

#include "cli/status_text.h"
#include "divor.h"

namespace divor::cli {

void Check(uint16_t sw, const std::string& what) {
    if (sw != DIVOR_SW_OK) throw CardError(sw, what);
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t Utf8Length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t n = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, min = 0x80, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, min = 0x800, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, min = 0x10000, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0u) != 0x80u) return 0;
        cp = cp << 6 | (c & 0x3Fu);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return cp < min || cp > 0x10FFFF || surrogate ? 0 : n;
}

void AppendEscape(std::string& out, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out += buf;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            AppendEscape(out, u);
        } else if (u >= 0x80) {
            const size_t n = Utf8Length(text.substr(i));
            if (n == 0) {
                AppendEscape(out, u);  // a stray byte: its value as a code point
                ++i;
                continue;
            }
            out.append(text.substr(i, n));
            i += n;
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out + "\"";
}

std::string JsonStringArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ",";
        out += JsonString(items[i]);
    }
    return out + "]";
}

Report::Report(const std::string& command) {
    Str("command", command);
}

void Report::Str(std::string key, std::string_view value) {
    Raw(std::move(key), JsonString(value));
}

void Report::Num(std::string key, int64_t value) {
    Raw(std::move(key), std::to_string(value));
}

void Report::Bool(std::string key, bool value) {
    Raw(std::move(key), value ? "true" : "false");
}

void Report::Raw(std::string key, std::string json) {
    for (auto& field : fields_) {
        if (field.first == key) {
            field.second = std::move(json);
            return;
        }
    }
    fields_.emplace_back(std::move(key), std::move(json));
}

void Report::Status(uint16_t sw) {
    Status(sw, SwMeaning(sw));
}

void Report::Status(uint16_t sw, std::string_view meaning) {
    Str("status", SwHex(sw));
    Str("status_text", meaning);
}

std::string Report::Json() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i != 0) out += ",";
        out += JsonString(fields_[i].first) + ":" + fields_[i].second;
    }
    return out + "}";
}

Args::Args(std::string command, std::vector<std::string> words)
    : command_(std::move(command)), words_(std::move(words)) {}

bool Args::Flag(std::string_view name) {
    for (auto it = words_.begin(); it != words_.end(); ++it) {
        if (*it == name) {
            words_.erase(it);
            return true;
        }
        if (it->size() > name.size() && it->rfind(name, 0) == 0 && (*it)[name.size()] == '=') {
            throw UsageError(std::string(name) + " takes no value");
        }
    }
    return false;
}

std::optional<std::string> Args::Option(std::string_view name) {
    for (size_t i = 0; i < words_.size(); ++i) {
        const std::string& word = words_[i];
        if (word.size() > name.size() && word.rfind(name, 0) == 0 && word[name.size()] == '=') {
            std::string value = word.substr(name.size() + 1);
            words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i));
            return value;
        }
        if (word != name) continue;
        if (i + 1 >= words_.size()) {
            throw UsageError(std::string(name) + " needs a value");
        }
        std::string value = words_[i + 1];
        words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i),
                     words_.begin() + static_cast<std::ptrdiff_t>(i + 2));
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> Args::NextIfAny() {
    if (words_.empty()) return std::nullopt;
    std::string word = words_.front();
    if (word.size() > 1 && word.rfind("--", 0) == 0) {
        throw UsageError("unknown option " + word);
    }
    words_.erase(words_.begin());
    return word;
}

std::string Args::Next(std::string_view what) {
    std::optional<std::string> word = NextIfAny();
    if (!word) throw UsageError("missing " + std::string(what));
    return *word;
}

std::vector<std::string> Args::Rest() {
    std::vector<std::string> rest;
    while (std::optional<std::string> word = NextIfAny()) rest.push_back(*word);
    return rest;
}

void Args::Done() {
    if (words_.empty()) return;
    const std::string& word = words_.front();
    if (word.rfind("--", 0) == 0) throw UsageError("unknown option " + word);
    throw UsageError("unexpected argument '" + word + "'");
}

}  // namespace divor::cli
