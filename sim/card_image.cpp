#include "sim/card_image.h"

#include <algorithm>
#include <charconv>

namespace divor::sim {
namespace {

constexpr size_t kBytesPerRow = 16;
constexpr size_t kMaxSectionSize = 1u << 20;

std::string_view Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

std::optional<size_t> Number(std::string_view word, int base) {
    size_t value = 0;
    const char* end = word.data() + word.size();
    const auto [ptr, ec] = std::from_chars(word.data(), end, value, base);
    if (word.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<uint8_t> HexByte(std::string_view word) {
    if (word.size() != 2) return std::nullopt;
    const std::optional<size_t> v = Number(word, 16);
    if (!v) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

char HexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 0x0F];
}

// At least four digits, and as many more as a large section needs.
std::string HexOffset(size_t offset) {
    int shift = 12;
    while (shift < 28 && (offset >> (shift + 4)) != 0) shift += 4;
    std::string s;
    for (; shift >= 0; shift -= 4) s += HexDigit(static_cast<unsigned>(offset >> shift));
    return s;
}

}  // namespace

std::optional<CardImage> CardImage::Parse(std::string_view text) {
    std::optional<CardImage> image;
    Section* current = nullptr;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        const std::vector<std::string_view> words = Words(line);
        if (!image) {
            if (words.size() != 2 || words[0] != "kind") return std::nullopt;
            image.emplace(std::string(words[1]));
            continue;
        }
        if (words[0] == "section") {
            if (words.size() != 3 || image->Find(words[1]) != nullptr) return std::nullopt;
            const std::optional<size_t> size = Number(words[2], 10);
            if (!size || *size == 0 || *size > kMaxSectionSize) return std::nullopt;
            image->sections_.push_back(Section{std::string(words[1]),
                                               std::vector<uint8_t>(*size, 0x00),
                                               std::vector<bool>(*size, false)});
            current = &image->sections_.back();
            continue;
        }
        // A row: "OFFSET: XX XX ...", the offset in hexadecimal.
        if (current == nullptr || words[0].size() < 2 || words[0].back() != ':') {
            return std::nullopt;
        }
        const std::optional<size_t> offset = Number(words[0].substr(0, words[0].size() - 1), 16);
        const size_t count = words.size() - 1;
        if (!offset || *offset > current->bytes.size() || count > current->bytes.size() - *offset) {
            return std::nullopt;
        }
        for (size_t i = 0; i < count; ++i) {
            const std::optional<uint8_t> b = HexByte(words[i + 1]);
            if (!b) return std::nullopt;
            current->bytes[*offset + i] = *b;
            current->given[*offset + i] = true;
        }
    }
    return image;
}

void CardImage::AddSection(std::string name, std::span<const uint8_t> bytes) {
    sections_.push_back(Section{std::move(name), std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                std::vector<bool>(bytes.size(), true)});
}

std::string CardImage::Format() const {
    std::string out = "# virtual card image: rows are OFFSET: bytes, in hexadecimal\n";
    out += "kind " + kind_ + "\n";
    for (const Section& s : sections_) {
        out += "section " + s.name + " " + std::to_string(s.bytes.size()) + "\n";
        for (size_t row = 0; row < s.bytes.size(); row += kBytesPerRow) {
            out += HexOffset(row) + ":";
            const size_t end = std::min(s.bytes.size(), row + kBytesPerRow);
            for (size_t i = row; i < end; ++i) {
                out += ' ';
                out += HexDigit(s.bytes[i] >> 4u);
                out += HexDigit(s.bytes[i]);
            }
            out += "\n";
        }
    }
    return out;
}

const CardImage::Section* CardImage::Find(std::string_view name) const {
    for (const Section& s : sections_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

bool CardImage::HasSection(std::string_view name) const {
    return Find(name) != nullptr;
}

bool CardImage::OnlySections(std::span<const std::string_view> names) const {
    return std::all_of(sections_.begin(), sections_.end(), [&](const Section& s) {
        return std::find(names.begin(), names.end(), s.name) != names.end();
    });
}

bool CardImage::CopySection(std::string_view name, std::span<uint8_t> into) const {
    const Section* s = Find(name);
    if (s == nullptr) return true;
    if (s->bytes.size() != into.size()) return false;
    for (size_t i = 0; i < into.size(); ++i) {
        if (s->given[i]) into[i] = s->bytes[i];
    }
    return true;
}

std::string SaveAreas(std::string_view kind, std::initializer_list<ConstImageArea> areas) {
    CardImage image{std::string(kind)};
    for (const ConstImageArea& a : areas) image.AddSection(std::string(a.name), a.bytes);
    return image.Format();
}

bool LoadAreas(std::string_view text, std::string_view kind,
               std::initializer_list<ImageArea> areas) {
    const std::optional<CardImage> image = CardImage::Parse(text);
    if (!image || image->kind() != kind) return false;
    std::vector<std::string_view> names;
    for (const ImageArea& a : areas) names.push_back(a.name);
    if (!image->OnlySections(names)) return false;
    return std::all_of(areas.begin(), areas.end(),
                       [&](const ImageArea& a) { return image->CopySection(a.name, a.bytes); });
}

}  // namespace divor::sim
