#include "cli/tool.h"

#include <cstdio>

#include "cli/status_text.h"

namespace divor::cli {

void Check(uint16_t sw, std::string what) {
    if (sw != 0x9000) throw CardError(sw, std::move(what));
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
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

Report::Report(std::string command) {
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
    Str("status", SwHex(sw));
    Str("status_text", SwMeaning(sw));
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
    }
    return false;
}

std::optional<std::string> Args::Option(std::string_view name) {
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] != name) continue;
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
