// A T=0 microprocessor card with a small ISO/IEC 7816-4 command set:
// SELECT by file identifier, READ BINARY and UPDATE BINARY on transparent
// files, GET CHALLENGE, and two test commands: ECHO (80 EE) answers its data,
// SUM (80 EA) answers the data length and a 16-bit sum of the data, so that
// commands of any length can be checked end to end.
#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "sim/card.h"

namespace divor::sim {
namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kNoFileSelected = 0x6986;
constexpr uint16_t kEndReached = 0x6282;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kUnknownCla = 0x6E00;
constexpr uint16_t kWrongP1P2 = 0x6A86;

std::string HexText(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool ParseHex(std::string_view text, std::vector<uint8_t>& out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]);
        const int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Image lines: "key value value ...", '#' starts a comment.
std::vector<std::pair<std::string, std::vector<std::string>>> ImageLines(std::string_view text) {
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
            if (j > i) words.emplace_back(line.substr(i, j - i));
            i = j;
        }
        if (words.empty()) continue;
        std::string key = words.front();
        words.erase(words.begin());
        lines.emplace_back(std::move(key), std::move(words));
    }
    return lines;
}

struct File {
    uint16_t id;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> Sw(uint16_t sw, std::vector<uint8_t> data = {}) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

class Iso7816Card final : public Card {
public:
    Iso7816Card() {
        files_.push_back({0x0001, std::vector<uint8_t>(512)});
        files_.push_back({0x0002, std::vector<uint8_t>(32)});
        for (size_t i = 0; i < files_[0].data.size(); ++i) {
            files_[0].data[i] = static_cast<uint8_t>(i);
        }
    }

    std::string_view Kind() const override { return "iso7816"; }
    bool IsMicroprocessor() const override { return true; }
    void PowerOn() override { selected_ = nullptr; }
    std::vector<uint8_t> AnswerToReset() override { return atr_; }

    std::vector<uint8_t> Transmit(std::span<const uint8_t> apdu) override {
        if (apdu.size() < 4) return Sw(kWrongLength);
        const uint8_t cla = apdu[0];
        const uint8_t ins = apdu[1];
        const auto p1p2 = static_cast<uint16_t>(apdu[2] << 8 | apdu[3]);
        const size_t p3 = apdu.size() > 4 ? apdu[4] : 0;
        const std::span<const uint8_t> body = apdu.size() > 5 ? apdu.subspan(5) : std::span<const uint8_t>{};
        if (cla == 0x80 && ins == 0xEE) return Sw(kOk, {body.begin(), body.end()});
        if (cla == 0x80 && ins == 0xEA) {
            uint16_t sum = 0;
            for (uint8_t b : body) sum = static_cast<uint16_t>(sum + b);
            return Sw(kOk, {static_cast<uint8_t>(body.size() >> 8),
                            static_cast<uint8_t>(body.size() & 0xFF),
                            static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum & 0xFF)});
        }
        if (cla != 0x00) return Sw(kUnknownCla);
        switch (ins) {
            case 0xA4:
                return Select(p1p2, p3, body);
            case 0xB0:
                return ReadBinary(p1p2, p3 == 0 ? 256 : p3);
            case 0xD6:
                return UpdateBinary(p1p2, p3, body);
            case 0x84:
                return GetChallenge(p3 == 0 ? 256 : p3);
            default:
                return Sw(kUnknownIns);
        }
    }

    std::string SaveImage() const override {
        std::string out = "kind iso7816\n";
        out += "atr " + HexText(atr_) + "\n";
        for (const File& f : files_) {
            out += "file " + HexText({static_cast<uint8_t>(f.id >> 8), static_cast<uint8_t>(f.id)}) +
                   " " + HexText(f.data) + "\n";
        }
        return out;
    }

    bool LoadImage(std::string_view text) override {
        std::vector<uint8_t> atr = atr_;
        std::vector<File> files;
        bool kind_seen = false;
        for (const auto& [key, values] : ImageLines(text)) {
            if (key == "kind") {
                if (values.size() != 1 || values[0] != "iso7816") return false;
                kind_seen = true;
            } else if (key == "atr" && values.size() == 1) {
                if (!ParseHex(values[0], atr) || atr.empty() || atr.size() > 33) return false;
            } else if (key == "file" && values.size() == 2) {
                std::vector<uint8_t> id;
                File f{};
                if (!ParseHex(values[0], id) || id.size() != 2 || !ParseHex(values[1], f.data)) {
                    return false;
                }
                f.id = static_cast<uint16_t>(id[0] << 8 | id[1]);
                files.push_back(std::move(f));
            } else {
                return false;
            }
        }
        if (!kind_seen) return false;
        atr_ = std::move(atr);
        if (!files.empty()) files_ = std::move(files);
        selected_ = nullptr;
        return true;
    }

private:
    std::vector<uint8_t> Select(uint16_t p1p2, size_t lc, std::span<const uint8_t> body) {
        if (p1p2 != 0x0000) return Sw(kWrongP1P2);
        if (lc != 2 || body.size() != 2) return Sw(kWrongLength);
        const auto id = static_cast<uint16_t>(body[0] << 8 | body[1]);
        if (id == 0x3F00) {
            selected_ = nullptr;
            return Sw(kOk);
        }
        for (File& f : files_) {
            if (f.id == id) {
                selected_ = &f;
                return Sw(kOk);
            }
        }
        return Sw(kNotFound);
    }

    std::vector<uint8_t> ReadBinary(uint16_t offset, size_t le) {
        if (selected_ == nullptr) return Sw(kNoFileSelected);
        if (offset > 0x7FFF || offset >= selected_->data.size()) return Sw(kWrongOffset);
        const size_t take = std::min(le, selected_->data.size() - offset);
        std::vector<uint8_t> out(selected_->data.begin() + offset,
                                 selected_->data.begin() + static_cast<std::ptrdiff_t>(offset + take));
        return Sw(take < le ? kEndReached : kOk, std::move(out));
    }

    std::vector<uint8_t> UpdateBinary(uint16_t offset, size_t lc, std::span<const uint8_t> body) {
        if (selected_ == nullptr) return Sw(kNoFileSelected);
        if (lc == 0 || body.size() != lc) return Sw(kWrongLength);
        if (offset > 0x7FFF || offset + lc > selected_->data.size()) return Sw(kWrongOffset);
        std::copy(body.begin(), body.end(), selected_->data.begin() + offset);
        return Sw(kOk);
    }

    std::vector<uint8_t> GetChallenge(size_t le) {
        std::vector<uint8_t> out(le);
        for (uint8_t& b : out) b = static_cast<uint8_t>(rng_());
        return Sw(kOk, std::move(out));
    }

    std::vector<uint8_t> atr_{0x3B, 0x02, 0x14, 0x50};
    std::vector<File> files_;
    File* selected_ = nullptr;
    std::minstd_rand rng_{0x5EED};
};

const CardRegistration kRegistration{
    "iso7816", "T=0 microprocessor card: SELECT, READ/UPDATE BINARY, GET CHALLENGE",
    [] { return std::make_unique<Iso7816Card>(); }};

}  // namespace
}  // namespace divor::sim
