// ICC_tsi_apiT0 with the commands and answers that do not fit one reader
// block: commands of up to 505 bytes (the tail goes ahead into the reader's
// register), answers of up to 256 bytes (the reader holds what does not fit
// the block until the library fetches it), on the serial and the USB link.
// The card in the slot answers what the input says, as a T=0 card may: at
// most the P3 bytes a command with P3 asks for, any length up to 256 to a
// command without one or too long for one block. Some of the reader's
// answers are replaced.
//
// Properties, besides staying within the caller's buffer (exactly 256
// bytes, or the command's own buffer):
// - the result is a status word and the answer length lies within 0 to 256;
// - with the reader answering itself, a long command reaches the card whole,
//   and every answer that is not a failure (0xFFFF, 0x6FF0) is the card's:
//   its data bytes and its status word; an answer that fits one block
//   arrives;
// - a status word is never made of data bytes: with replaced answers, a
//   status word holding a byte of the card's data is two bytes that a
//   replaced answer gave, or (when the count of held bytes was replaced) two
//   bytes from the block's end on, where the reader said the status was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "hostile_reader.h"

namespace {

using divor::fuzz::Exact;
using divor::fuzz::HostileReader;
using divor::fuzz::Require;
using divor::fuzz::Violated;

constexpr size_t kBlockCommand = 255;  // command bytes in one reader block
constexpr size_t kBlockAnswer = 253;   // answer data bytes in one block, with the status word

// What the card will answer, and what it was sent; shared with the card in
// the slot, which the reader calls on its own thread.
struct Script {
    std::mutex mu;
    std::vector<uint8_t> answer;  // data, then SW1 SW2
    std::vector<std::vector<uint8_t>> received;
};

class ScriptedCard : public divor::sim::Card {
  public:
    explicit ScriptedCard(Script& script) : script_(script) {}
    std::string_view Kind() const override { return "scripted"; }
    bool IsMicroprocessor() const override { return true; }
    std::vector<uint8_t> AnswerToReset() override { return {0x3B, 0x00}; }
    std::vector<uint8_t> Transmit(std::span<const uint8_t> apdu) override {
        std::lock_guard<std::mutex> lock(script_.mu);
        script_.received.emplace_back(apdu.begin(), apdu.end());
        return script_.answer;
    }
    std::string SaveImage() const override { return "kind scripted\n"; }
    bool LoadImage(std::string_view) override { return false; }

  private:
    Script& script_;
};

HostileReader& Reader() {
    static HostileReader reader;
    return reader;
}

Script& TheScript() {
    static Script script;
    return script;
}

uint16_t Pair(uint8_t hi, uint8_t lo) {
    return static_cast<uint16_t>(hi << 8 | lo);
}

// The card's data bytes are A0 to A6, and its status word has none of them,
// so that a status word taken from the data shows.
constexpr uint8_t kDataBase = 0xA0;
bool IsDataByte(uint8_t b) {
    return b >= kDataBase && b < kDataBase + 7;
}
uint8_t NoDataByte(uint8_t b) {
    return IsDataByte(b) ? static_cast<uint8_t>(b ^ 0x40) : b;
}

bool IsFailure(int32_t sw) {
    return sw == 0xFFFF || sw == 0x6FF0;
}

// The reader's own status words (no card, malformed command, unknown
// command, not a microprocessor card).
bool IsReaderStatus(int32_t sw) {
    return sw == 0x6401 || sw == 0x6700 || sw == 0x6D00 || sw == 0x6A81;
}

// Every two bytes in a row that a replaced answer carried (its block
// control byte included: a level answer's status is made of it).
std::set<uint16_t> ReplacedPairs(const std::vector<HostileReader::Replacement>& replaced) {
    std::set<uint16_t> pairs;
    for (const auto& r : replaced) {
        std::vector<uint8_t> bytes = r.reply.raw;
        bytes.push_back(r.reply.pcb);
        bytes.insert(bytes.end(), r.reply.data.begin(), r.reply.data.end());
        for (size_t k = 0; k < bytes.size(); ++k) {
            pairs.insert(Pair(0x00, bytes[k]));
            if (k + 1 < bytes.size()) pairs.insert(Pair(bytes[k], bytes[k + 1]));
        }
    }
    return pairs;
}

void Dump(const char* what, const uint8_t* bytes, size_t n) {
    std::fprintf(stderr, "%s (%zu):", what, n);
    for (size_t k = 0; k < n; ++k) std::fprintf(stderr, " %02X", bytes[k]);
    std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    HostileReader& reader = Reader();
    Script& script = TheScript();
    const auto link = in.ConsumeBool() ? HostileReader::Link::kUsb : HostileReader::Link::kSerial;
    const int32_t h = reader.Handle(link);

    // The command: mostly longer than one block, else a short one whose P3
    // may ask for a long answer.
    const uint8_t shape = in.ConsumeIntegral<uint8_t>();
    size_t len;
    if ((shape & 3) != 0) {
        len = in.ConsumeIntegralInRange<size_t>(kBlockCommand + 1, 505);
    } else {
        len = in.ConsumeIntegralInRange<size_t>(1, kBlockCommand);
    }
    std::vector<uint8_t> cmd(len);
    for (size_t k = 0; k < len; ++k) cmd[k] = static_cast<uint8_t>(k * 7 + 1);
    const std::vector<uint8_t> head = in.ConsumeBytes<uint8_t>(std::min<size_t>(len, 5));
    std::copy(head.begin(), head.end(), cmd.begin());
    // A card command, not one the reader answers itself (80 17, 80 19, 80 CE,
    // 80 FF, 00 12).
    if (len >= 2 && cmd[0] == 0x80 &&
        (cmd[1] == 0x17 || cmd[1] == 0x19 || cmd[1] == 0xCE || cmd[1] == 0xFF)) {
        cmd[0] = 0x81;
    }
    if (len >= 2 && cmd[0] == 0x00 && cmd[1] == 0x12) cmd[1] = 0x13;
    if (len >= 5 && (shape & 0x0C) != 0) {
        static constexpr uint8_t kLongP3[] = {0x00, 0xFE, 0xFF};
        cmd[4] = kLongP3[((shape >> 2) & 3) - 1];
    }

    // The card's answer. A T=0 card sends at most the bytes P3 asks for;
    // without P3 (or past one block) any number up to 256.
    const bool has_p3 = len >= 5 && len <= kBlockCommand;
    const size_t most = has_p3 ? (cmd[4] == 0 ? 256 : cmd[4]) : 256;
    const size_t n = (shape & 0x10) != 0 ? most : in.ConsumeIntegralInRange<size_t>(0, most);
    std::vector<uint8_t> answer(n);
    for (size_t k = 0; k < n; ++k) answer[k] = static_cast<uint8_t>(kDataBase + k % 7);
    uint16_t card_sw = 0x9000;
    if ((shape & 0x20) != 0) {
        const auto sw1 = in.ConsumeIntegral<uint8_t>();
        const auto sw2 = in.ConsumeIntegral<uint8_t>();
        card_sw = Pair(NoDataByte(sw1), NoDataByte(sw2));
        // The library's failures cannot be told from a card's status word
        // of the same value.
        if (IsFailure(card_sw)) card_sw = 0x6F00;
    }
    answer.push_back(static_cast<uint8_t>(card_sw >> 8));
    answer.push_back(static_cast<uint8_t>(card_sw & 0xFF));
    {
        std::lock_guard<std::mutex> lock(script.mu);
        script.answer = answer;
        script.received.clear();
    }
    reader.Disarm();
    reader.reader().Insert(std::make_unique<ScriptedCard>(script));

    // Sometimes the answer is asked into the command's own buffer.
    const bool same_buffer = (shape & 0x40) != 0;
    auto own = Exact(256);
    auto cmd_buf = Exact(same_buffer ? std::max<size_t>(len, 256) : len);
    std::memcpy(cmd_buf.get(), cmd.data(), len);
    uint8_t* resp = same_buffer ? cmd_buf.get() : own.get();

    reader.Arm(in, link, 4, 6);
    // As every caller should: the library leaves the length as it was when
    // a step before the card's answer fails.
    int32_t resp_len = 0;
    const int32_t sw = ICC_tsi_apiT0(h, static_cast<int32_t>(len), cmd_buf.get(), &resp_len, resp);
    const auto replaced = reader.Replaced();
    reader.Disarm();

    Require(sw >= 0 && sw <= 0xFFFF, "ICC_tsi_apiT0 returned no status word");
    Require(resp_len >= 0 && resp_len <= 256, "a T=0 answer length outside 0 to 256");
    std::vector<std::vector<uint8_t>> received;
    {
        std::lock_guard<std::mutex> lock(script.mu);
        received = script.received;
    }

    if (replaced.empty() && len < 4) {
        // Shorter than a command header: the reader refuses it.
        Require(received.empty() && sw == 0x6700 && resp_len == 0,
                "a command shorter than its header was not refused by the reader");
        return 0;
    }
    if (replaced.empty()) {
        Require(received.size() == 1, "the card did not get the command exactly once");
        if (received[0] != cmd) {
            Dump("sent", cmd.data(), cmd.size());
            Dump("card got", received[0].data(), received[0].size());
            Violated("a command reached the card changed");
        }
        if (IsFailure(sw)) {
            Require(n > kBlockAnswer, "an answer that fits one block did not arrive");
            return 0;
        }
        const bool same =
            sw == card_sw && static_cast<size_t>(resp_len) == n &&
            std::equal(answer.begin(), answer.begin() + static_cast<ptrdiff_t>(n), resp);
        if (!same) {
            Dump("card answered", answer.data(), answer.size());
            Dump("library gave", resp, static_cast<size_t>(resp_len));
            std::fprintf(stderr, "status %04X, the card's %04X\n", static_cast<unsigned>(sw),
                         static_cast<unsigned>(card_sw));
            Violated("an answer that is no failure differs from the card's");
        }
        return 0;
    }

    if (IsFailure(sw) || IsReaderStatus(sw) || sw == card_sw) return 0;
    std::set<uint16_t> pairs = ReplacedPairs(replaced);
    std::set<uint8_t> replaced_bytes;
    for (uint16_t p : pairs) replaced_bytes.insert(static_cast<uint8_t>(p & 0xFF));
    // A replaced count of held bytes makes the library take bytes of the
    // block's end or of the held rest for the status word, as the reader
    // said they were.
    for (const auto& r : replaced) {
        if (r.command.size() >= 4 && r.command[0] == 0x80 && r.command[1] == 0x17 &&
            r.command[2] == 0x48 && r.command[3] == 0x00) {
            for (size_t k = kBlockAnswer; k + 1 < answer.size(); ++k) {
                pairs.insert(Pair(answer[k], answer[k + 1]));
            }
        }
    }
    // Made of data: a byte of the card's data (and of no replaced answer)
    // in a status word that nothing above explains.
    const auto hi = static_cast<uint8_t>(sw >> 8);
    const auto lo = static_cast<uint8_t>(sw & 0xFF);
    const bool data_byte = (IsDataByte(hi) && replaced_bytes.count(hi) == 0) ||
                           (IsDataByte(lo) && replaced_bytes.count(lo) == 0);
    if (data_byte && pairs.count(static_cast<uint16_t>(sw)) == 0) {
        Dump("card answered", answer.data(), answer.size());
        std::fprintf(stderr, "status %04X, the card's %04X, %zu answers replaced\n",
                     static_cast<unsigned>(sw), static_cast<unsigned>(card_sw), replaced.size());
        Violated("a status word made of bytes that no answer gave as its status");
    }
    return 0;
}
