// The redacted trace of an exchange that carries a secret shows its header,
// its length and its status word. Those must not depend on the secret: the
// same operation with two different secret values, on two cards in the same
// state, leaves two identical traces. Otherwise the number of exchanges, a
// length or a status would give the secret's bits away (a script sent only
// for the 0 bits of a new code, a longer script for a 1 bit, a unit skipped
// when the new byte equals the old one).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "divor.h"
#include "memcard_fixture.h"
#include "reader/trace.h"
#include "secret_card_images.h"

namespace divor::test {
namespace {

enum class Call { kVerify, kChangePin, kWriteBin, kWriteBit };

// A code presented before the call, so that the call runs where the card
// lets it (a right code, or a code area erased).
struct Unlock {
    uint8_t selector;
    const char* code;
};

struct ShapeCase {
    std::string what;
    const char* card;
    uint8_t type;
    const char* image;  // rows over the blank card
    std::vector<Unlock> unlocks;
    int32_t erase_bit;  // erased after the unlocks; -1: none
    Call call;
    uint8_t selector;      // verify and change-pin
    int32_t address;       // write-bin (byte) or write-bit (bit)
    const char* old_code;  // change-pin
    const char* first;     // the secret of the first run
    const char* second;    // the secret of the second run
    uint16_t expected;     // the outcome of both runs; 0x63C0: any 63Cx
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.what;
}

struct Event {
    bool to_reader;
    Bytes bytes;
    uint16_t sw;
    bool operator==(const Event&) const = default;
};

void Collect(const TraceEvent& e, void* context) {
    static_cast<std::vector<Event>*>(context)->push_back(
        {e.direction == TraceEvent::Direction::kToReader, Bytes(e.bytes.begin(), e.bytes.end()),
         e.sw});
}

std::string Describe(const Event& e) {
    std::ostringstream out;
    out << (e.to_reader ? "> " : "< ") << std::hex;
    for (uint8_t b : e.bytes) out << (b < 16 ? "0" : "") << unsigned{b};
    if (!e.to_reader) out << " sw " << e.sw;
    return out.str();
}

struct TracedRun {
    int32_t sw = -1;
    std::vector<Event> events;
};

Bytes Buffer(const char* text) {
    Bytes b = Hex(text);
    b.resize(std::max<size_t>(b.size(), 8), 0);
    return b;
}

// One run on a fresh virtual reader and card: the call traced, nothing else.
void RunOnce(const ShapeCase& c, const char* secret, TracedRun& run) {
    sim::VirtualReader vr;
    std::unique_ptr<sim::Card> card = sim::MakeCard(c.card);
    ASSERT_NE(card, nullptr) << c.card;
    ASSERT_TRUE(card->LoadImage(c.image)) << c.image;
    vr.Insert(std::move(card));
    const std::string path = vr.ServeSerial();
    const int32_t handle = CT_open(path.c_str(), 9600);
    ASSERT_NE(handle, -1) << path;
    uint8_t detected = 0;
    EXPECT_EQ(MEM_GetType(handle, &detected), 0x9000);
    if (detected != c.type) {
        EXPECT_EQ(MEM_SetType(handle, c.type), 0x9000);
    }
    for (const Unlock& u : c.unlocks) {
        Bytes code = Buffer(u.code);
        EXPECT_EQ(ICC_verify(handle, u.selector, code.data()), 0x9000) << u.code;
    }
    if (c.erase_bit >= 0) {
        EXPECT_EQ(ICC_erase_bit(handle, c.erase_bit), 0x9000);
    }

    Bytes value = Buffer(secret);
    const auto len = static_cast<int32_t>(Hex(secret).size());
    Bytes bits;  // the secret's bits, least significant first, for write-bit
    for (int32_t i = 0; i < 8 * len; ++i) {
        bits.push_back(static_cast<uint8_t>((value[static_cast<size_t>(i / 8)] >> (i % 8)) & 1));
    }
    Bytes old_code = c.old_code != nullptr ? Buffer(c.old_code) : Bytes{};

    SetTraceSink(Collect, &run.events);
    switch (c.call) {
        case Call::kVerify:
            run.sw = ICC_verify(handle, c.selector, value.data());
            break;
        case Call::kChangePin:
            run.sw = ICC_change_pin(handle, c.selector, old_code.data(), value.data());
            break;
        case Call::kWriteBin:
            run.sw = ICC_write_bin(handle, c.address, len, value.data());
            break;
        case Call::kWriteBit:
            run.sw = ICC_write_bit(handle, c.address, 8 * len, bits.data());
            break;
    }
    SetTraceSink(nullptr, nullptr);
    CT_close(handle);
    vr.Stop();
}

class TraceShapeTest : public ::testing::TestWithParam<ShapeCase> {
  protected:
    void TearDown() override { SetTraceSink(nullptr, nullptr); }
};

TEST_P(TraceShapeTest, TwoSecretsLeaveTheSameTrace) {
    const ShapeCase& c = GetParam();
    TracedRun one, two;
    ASSERT_NO_FATAL_FAILURE(RunOnce(c, c.first, one));
    ASSERT_NO_FATAL_FAILURE(RunOnce(c, c.second, two));
    if (c.expected == 0x63C0) {
        EXPECT_EQ(one.sw & 0xFFF0, 0x63C0) << std::hex << one.sw;
    } else {
        EXPECT_EQ(one.sw, c.expected) << std::hex << one.sw;
    }
    ASSERT_EQ(one.sw, two.sw) << "the two runs must have the same outcome";

    // A secret's exchanges were redacted at all: the comparison is not of
    // two traces that show the values.
    const bool redacted = std::any_of(one.events.begin(), one.events.end(), [](const Event& e) {
        return std::find(e.bytes.begin(), e.bytes.end(), kRedactedByte) != e.bytes.end();
    });
    EXPECT_TRUE(redacted);

    ASSERT_FALSE(one.events.empty());
    const size_t n = std::min(one.events.size(), two.events.size());
    for (size_t i = 0; i < n; ++i) {
        if (one.events[i] == two.events[i]) continue;
        ADD_FAILURE() << "event " << i << " differs:\n  " << Describe(one.events[i]) << "\n  "
                      << Describe(two.events[i]);
        break;
    }
    EXPECT_EQ(one.events.size(), two.events.size()) << "the number of events differs";
}

// Two new values that differ in every bit, and in how many 0 bits they have,
// and differ from the old code.
std::vector<ShapeCase> Cases() {
    return {
        // Wrong codes.
        {"type 9 wrong codes",
         "sle4428",
         9,
         kSle4428,
         {},
         -1,
         Call::kVerify,
         2,
         0,
         nullptr,
         "B7D9",
         "4826",
         0x63C0},
        {"type 10 wrong codes",
         "sle4442",
         10,
         kSle4442,
         {},
         -1,
         Call::kVerify,
         3,
         0,
         nullptr,
         "B7D9E2",
         "48261D",
         0x63C0},
        {"type 11 wrong 16-bit codes",
         "card416",
         11,
         kCard416,
         {},
         -1,
         Call::kVerify,
         2,
         0,
         nullptr,
         "B7D9",
         "0001",
         0x63C0},
        {"type 11 wrong 32-bit codes",
         "card416",
         11,
         kCard416,
         {},
         -1,
         Call::kVerify,
         20,
         0,
         nullptr,
         "B7D9E2F1",
         "00010203",
         0x63C0},
        {"type 15 wrong codes",
         "at88sc102",
         15,
         kAt88sc102,
         {},
         -1,
         Call::kVerify,
         2,
         0,
         nullptr,
         "B7D9",
         "0001",
         0x63C0},
        {"type 15 wrong erase keys",
         "at88sc102",
         15,
         kAt88sc102,
         {{2, "A5C3"}},
         -1,
         Call::kVerify,
         22,
         0,
         nullptr,
         "3C5A96E14B00",
         "000102030485",
         0x6581},
        {"type 18 wrong codes",
         "at88sc1604",
         18,
         kAt88sc1604,
         {},
         -1,
         Call::kVerify,
         2,
         0,
         nullptr,
         "B7D9",
         "0001",
         0x63C0},
        {"type 18 wrong zone codes",
         "at88sc1604",
         18,
         kAt88sc1604,
         {},
         -1,
         Call::kVerify,
         18,
         0,
         nullptr,
         "B7D9",
         "0001",
         0x63C0},
        {"type 21 wrong passwords",
         "at88sc1608",
         21,
         kAt88sc1608,
         {},
         -1,
         Call::kVerify,
         0x03,
         0,
         nullptr,
         "B7D9E2",
         "000102",
         0x63C0},
        // Code changes from the right old code.
        {"type 9 new codes",
         "sle4428",
         9,
         kSle4428,
         {},
         -1,
         Call::kChangePin,
         2,
         0,
         "A5C3",
         "FFFE",
         "0001",
         0x9000},
        {"type 10 new codes",
         "sle4442",
         10,
         kSle4442,
         {},
         -1,
         Call::kChangePin,
         3,
         0,
         "A5C396",
         "FFFEFF",
         "000100",
         0x9000},
        {"type 11 new codes",
         "card416",
         11,
         kCard416,
         {},
         -1,
         Call::kChangePin,
         2,
         0,
         "A5C3",
         "FFFE",
         "0001",
         0x9000},
        {"type 15 new codes",
         "at88sc102",
         15,
         kAt88sc102,
         {},
         -1,
         Call::kChangePin,
         2,
         0,
         "A5C3",
         "A5C2",
         "5A3C",
         0x9000},
        {"type 18 new codes",
         "at88sc1604",
         18,
         kAt88sc1604,
         {},
         -1,
         Call::kChangePin,
         2,
         0,
         "A5C3",
         "A5C2",
         "5A3C",
         0x9000},
        // Writes over a code area the right code opened.
        {"type 9 code area written",
         "sle4428",
         9,
         kSle4428,
         {{2, "A5C3"}},
         -1,
         Call::kWriteBin,
         0,
         0x3FE,
         nullptr,
         "FFFE",
         "0001",
         0x9000},
        {"type 11 code area written",
         "card416",
         11,
         kCard416,
         {{2, "A5C3"}},
         64,
         Call::kWriteBin,
         0,
         8,
         nullptr,
         "FFFE",
         "0001",
         0x9000},
        {"type 11 code bits written",
         "card416",
         11,
         kCard416,
         {{2, "A5C3"}},
         64,
         Call::kWriteBit,
         0,
         64,
         nullptr,
         "FFFE",
         "0001",
         0x9000},
        {"type 11 32-bit code bits written",
         "card416",
         11,
         kCard416,
         {{2, "A5C3"}, {20, "96E14B7D"}},
         320,
         Call::kWriteBit,
         0,
         320,
         nullptr,
         "FFFEFFFF",
         "00010000",
         0x9000},
        {"type 15 code area written",
         "at88sc102",
         15,
         kAt88sc102,
         {{2, "A5C3"}},
         -1,
         Call::kWriteBin,
         0,
         0x0A,
         nullptr,
         "A5C2",
         "5A3C",
         0x9000},
        {"type 15 code bits written",
         "at88sc102",
         15,
         kAt88sc102,
         {{2, "A5C3"}},
         -1,
         Call::kWriteBit,
         0,
         0x50,
         nullptr,
         "A5C2",
         "2581",
         0x9000},
        {"type 18 code area written",
         "at88sc1604",
         18,
         kAt88sc1604,
         {{2, "A5C3"}},
         -1,
         Call::kWriteBin,
         0,
         0x0A,
         nullptr,
         "A5C2",
         "5A3C",
         0x9000},
        {"type 18 zone code bits written",
         "at88sc1604",
         18,
         kAt88sc1604,
         {{2, "A5C3"}, {18, "96E1"}},
         -1,
         Call::kWriteBit,
         0,
         0x15 * 8,
         nullptr,
         "96E0",
         "0681",
         0x9000},
        {"type 21 password written",
         "at88sc1608",
         21,
         kAt88sc1608,
         {{0x73, "112233"}},
         -1,
         Call::kWriteBin,
         0,
         2048 + 0x41,
         nullptr,
         "FFFEFF",
         "000100",
         0x9000},
    };
}

INSTANTIATE_TEST_SUITE_P(Families, TraceShapeTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                             return TestName(info.param.what);
                         });

}  // namespace
}  // namespace divor::test
