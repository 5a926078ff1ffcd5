// Hostile answers through every memory-card export, on the serial and the
// USB link, with each card model in the slot: the input picks the card, the
// operation and its arguments, and replaces some of the reader's answers.
//
// Properties, besides staying within the caller's buffers (each is exactly
// as large as the operation documents):
// - the result is a status word, and a read's answer length stays within
//   its room;
// - the operation after a faulted one is right or reports a failure: a read
//   that answers 9000 right after it gives the bytes that the same read gives
//   once the card has been reset. A card left in the middle of an answer
//   must not show through as 9000 with wrong bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hostile_reader.h"

namespace {

using divor::fuzz::Exact;
using divor::fuzz::HostileReader;
using divor::fuzz::Require;

struct CardUnderTest {
    const char* kind;
    uint8_t type;
    bool bit_addressed;  // read by bits rather than bytes
};

const CardUnderTest kCards[] = {
    {"sle4442", 10, false},     {"sle4428", 9, false},       {"eeprom24c16", 8, false},
    {"eeprom24c64", 19, false}, {"flash45db041", 20, false}, {"at88sc102", 15, false},
    {"at88sc1604", 18, false},  {"at88sc1608", 21, false},   {"card416", 11, true},
    {"counter128", 12, true},
};

constexpr int32_t kProbeBytes = 16;

HostileReader& Reader() {
    static HostileReader reader;
    return reader;
}

bool IsStatusWord(int32_t sw) {
    return sw >= 0 && sw <= 0xFFFF;
}

// The read the property compares: the first bytes (or bits) of the card.
int32_t Probe(int32_t h, const CardUnderTest& card, std::vector<uint8_t>& out) {
    auto buf = Exact(kProbeBytes);
    const int32_t sw = card.bit_addressed ? ICC_read_bit(h, 0, kProbeBytes, buf.get())
                                          : ICC_read_bin(h, 0, kProbeBytes, buf.get());
    out.assign(buf.get(), buf.get() + kProbeBytes);
    return sw;
}

// The operations that find out what card is there. When one fails, the
// library no longer knows the card, and a session begins again with
// detection (which resets the card): the next operation is then not the
// read that the harness would force with MEM_SetType.
bool IsDetection(int op) {
    return op == 0 || op == 1 || op == 12;
}

// AT1608_Auth: a card that went through (part of) an authentication shows
// its zones according to its access state until the next reset, so the read
// after a reset is no measure of the read before it.
bool ChangesWhatReadsShow(int op) {
    return op == 11;
}

// How many code bytes ICC_verify and ICC_change_pin read for a type and
// selector, as the public header's table gives them; 0 for a selector the
// type does not have. Each code buffer is exactly that long (at least one
// byte, which a successful verify overwrites with the attempts left).
size_t CodeLength(uint8_t type, uint8_t selector) {
    switch (type) {
        case 9:
            return selector == 2 ? 2 : 0;
        case 10:
            return selector == 3 ? 3 : 0;
        case 11:
            return selector == 2 ? 2 : selector == 20 ? 4 : 0;
        case 14:
        case 15:
        case 16:
        case 17:
            switch (selector) {
                case 2:
                    return 2;
                case 22:
                    return 6;
                case 36:
                case 52:
                    return 4;
                default:
                    return 0;
            }
        case 18:
            return selector <= 130 && selector % 16 == 2 ? 2 : 0;
        case 21:
            return (selector & 0x0F) == 0x03 ? 3 : 0;
        default:
            return 0;
    }
}

// Operation `op` with its arguments from the input.
int32_t RunOperation(int32_t h, uint8_t card_type, int op, FuzzedDataProvider& in) {
    const auto addr = in.ConsumeIntegralInRange<int32_t>(-2, 9000);
    const auto len = in.ConsumeIntegralInRange<int32_t>(-1, 300);
    const size_t room = len > 0 ? static_cast<size_t>(len) : 0;
    switch (op) {
        case 0: {
            auto found = Exact(1);
            return MEM_GetType(h, found.get());
        }
        case 1: {
            auto resp = Exact(4);
            uint8_t resp_len = 0;
            const int32_t sw = MEM_Reset(h, &resp_len, resp.get());
            Require(resp_len <= 4, "MEM_Reset answered more than its 4 bytes");
            return sw;
        }
        case 2: {
            auto buf = Exact(room);
            return ICC_read_bin(h, addr, len, buf.get());
        }
        case 3: {
            auto data = Exact(room);
            for (size_t k = 0; k < room; ++k) data[k] = in.ConsumeIntegral<uint8_t>();
            return ICC_write_bin(h, addr, len, data.get());
        }
        case 4: {
            auto buf = Exact(2 * room);
            return ICC_read_bin_p(h, addr, len, buf.get());
        }
        case 5: {
            auto data = Exact(2 * room);
            for (size_t k = 0; k < 2 * room; ++k) data[k] = in.ConsumeIntegral<uint8_t>();
            return ICC_write_bin_p(h, addr, len, data.get());
        }
        case 6: {
            const auto selector = in.ConsumeIntegral<uint8_t>();
            const size_t n = std::max<size_t>(CodeLength(card_type, selector), 1);
            auto code = Exact(n);
            for (size_t k = 0; k < n; ++k) code[k] = in.ConsumeIntegral<uint8_t>();
            return ICC_verify(h, selector, code.get());
        }
        case 7: {
            const auto selector = in.ConsumeIntegral<uint8_t>();
            const size_t n = std::max<size_t>(CodeLength(card_type, selector), 1);
            auto old_code = Exact(n), new_code = Exact(n);
            for (size_t k = 0; k < n; ++k) old_code[k] = in.ConsumeIntegral<uint8_t>();
            for (size_t k = 0; k < n; ++k) new_code[k] = in.ConsumeIntegral<uint8_t>();
            return ICC_change_pin(h, selector, old_code.get(), new_code.get());
        }
        case 8: {
            auto buf = Exact(room);
            return ICC_read_bit(h, addr, len, buf.get());
        }
        case 9: {
            auto data = Exact(room);
            for (size_t k = 0; k < room; ++k) data[k] = in.ConsumeIntegral<uint8_t>() & 1;
            return ICC_write_bit(h, addr, len, data.get());
        }
        case 10:
            return ICC_erase_bit(h, addr);
        case 11: {
            auto random = Exact(8), seed = Exact(8);
            for (size_t k = 0; k < 8; ++k) random[k] = in.ConsumeIntegral<uint8_t>();
            for (size_t k = 0; k < 8; ++k) seed[k] = in.ConsumeIntegral<uint8_t>();
            return AT1608_Auth(h, random.get(), seed.get());
        }
        default:
            return ICC_present(h);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    HostileReader& reader = Reader();
    const CardUnderTest& card = kCards[in.ConsumeIntegralInRange<size_t>(0, std::size(kCards) - 1)];
    const auto link = in.ConsumeBool() ? HostileReader::Link::kUsb : HostileReader::Link::kSerial;
    const int32_t h = reader.Handle(link);
    reader.Insert(card.kind);
    MEM_SetType(h, card.type);

    // The operation under hostile answers; the arguments come first in the
    // input so that the answers can be changed without moving them.
    std::vector<uint8_t> arg_bytes =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    FuzzedDataProvider op_input(arg_bytes.data(), arg_bytes.size());
    const int op = op_input.ConsumeIntegralInRange<int>(0, 12);
    reader.Arm(in, link, 4, 40);
    const int32_t sw = RunOperation(h, card.type, op, op_input);
    Require(IsStatusWord(sw), "a memory-card export returned something other than a status word");
    const bool faulted = reader.AnyReplaced();
    reader.Disarm();
    if (!faulted || (IsDetection(op) && sw != 0x9000) || ChangesWhatReadsShow(op)) return 0;

    // The next operation, then the same after a reset of the card.
    MEM_SetType(h, card.type);
    std::vector<uint8_t> next, truth;
    const int32_t next_sw = Probe(h, card, next);
    uint8_t atr_len = 0;
    uint8_t atr[4];
    MEM_Reset(h, &atr_len, atr);
    MEM_SetType(h, card.type);
    const int32_t truth_sw = Probe(h, card, truth);
    if (next_sw == 0x9000 && truth_sw == 0x9000 && next != truth) {
        std::fprintf(stderr, "%s over %s: operation %d, status %04X; the next read gave", card.kind,
                     link == HostileReader::Link::kUsb ? "USB" : "serial", op,
                     static_cast<unsigned>(sw));
        for (uint8_t b : next) std::fprintf(stderr, " %02X", b);
        std::fprintf(stderr, "\nthe card holds");
        for (uint8_t b : truth) std::fprintf(stderr, " %02X", b);
        std::fprintf(stderr, "\n");
        divor::fuzz::Violated("a read after a faulted operation answered 9000 with wrong bytes");
    }
    return 0;
}
