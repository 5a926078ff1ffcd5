// A presented code never reaches the library's trace: the scripts that carry
// it are traced as their header and a run of the redaction byte of the same
// length, every other exchange as it went. And no secret of any family with
// codes (code, new code, password, erase key, seed, host answer) shows in
// the library's trace or in the tool's --trace output, right or wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "memcard/drivers/at1608_cipher.h"
#include "memcard_fixture.h"
#include "reader/trace.h"
#include "secret_card_images.h"

namespace divor::test {
namespace {

void CollectCommands(const TraceEvent& e, void* context) {
    if (e.direction != TraceEvent::Direction::kToReader) return;
    static_cast<std::vector<Bytes>*>(context)->emplace_back(e.bytes.begin(), e.bytes.end());
}

bool IsRedactedFormOf(const Bytes& traced, const Bytes& sent) {
    if (traced.size() != sent.size() || sent.size() <= 5) return false;
    if (!std::equal(sent.begin(), sent.begin() + 5, traced.begin())) return false;
    return std::all_of(traced.begin() + 5, traced.end(),
                       [](uint8_t b) { return b == kRedactedByte; });
}

struct CodeCase {
    const char* card;
    uint8_t type;
    uint8_t selector;
    Bytes code;
    size_t scripts_redacted;  // the exchanges of the code's presentation
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.card;
}

class CodeTraceTest : public MemCardTest, public ::testing::WithParamInterface<CodeCase> {
  protected:
    CodeTraceTest() : MemCardTest(GetParam().card) {}
    void TearDown() override {
        SetTraceSink(nullptr, nullptr);
        MemCardTest::TearDown();
    }
};

TEST_P(CodeTraceTest, APresentedCodeIsTracedOnlyAsARedactedRun) {
    const CodeCase& c = GetParam();
    Detect(c.type);
    ClearCommands();
    std::vector<Bytes> traced;
    SetTraceSink(CollectCommands, &traced);
    Bytes code = c.code;
    code.resize(8, 0);
    const int32_t sw = ICC_verify(handle, c.selector, code.data());
    SetTraceSink(nullptr, nullptr);
    EXPECT_EQ(sw & 0xFFF0, 0x63C0) << std::hex << sw;  // a wrong code, judged

    const std::vector<Bytes> sent = Commands();
    ASSERT_EQ(traced.size(), sent.size());
    size_t redacted = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (traced[i] == sent[i]) continue;
        EXPECT_TRUE(IsRedactedFormOf(traced[i], sent[i])) << "exchange " << i;
        ++redacted;
    }
    EXPECT_EQ(redacted, c.scripts_redacted);
}

INSTANTIATE_TEST_SUITE_P(Cards, CodeTraceTest,
                         // The SLE classes take each code byte as a command and its processing;
                         // type 10 also reads the code bytes back in each of its three
                         // security reads (in clear once the card is unlocked); the
                         // AT88SC102 class presents its code, then reads counter and code
                         // back in one answer.
                         ::testing::Values(CodeCase{"sle4442", 10, 3, Hex("A5 5A C3"), 6 + 9},
                                           CodeCase{"sle4428", 9, 2, Hex("A5 5A"), 4},
                                           CodeCase{"card416", 11, 2, Hex("A5 5A"), 1},
                                           CodeCase{"at88sc102", 15, 2, Hex("A5 5A"), 2}),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                             return std::string(info.param.card);
                         });

// ---- no secret in any trace line, for every family with codes

enum class Call { kVerify, kChangePin, kAuth };

struct SecretCase {
    std::string what;
    const char* card;
    uint8_t type;  // detected, or set over the detected one (types 14, 16 and 17)
    // Image rows over the blank card: the codes, keys and seed it holds,
    // each of which is a secret.
    const char* image;
    std::vector<const char*> held;
    Call call;
    uint8_t selector;
    const char* first;             // the code presented, the old code, or the host random
    const char* second;            // the new code, or the seed
    bool right;                    // the card takes it
    const char* unlock = nullptr;  // a code presented with selector 2 first
    uint16_t refused = 0;          // a refusal's status; 0: 63Cx, attempts left
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.what;
}

// Every secret of a case: what the card holds, what the call carries, and
// for an authentication the host answer the seed gives.
std::vector<Bytes> Secrets(const SecretCase& c) {
    std::vector<Bytes> out;
    const auto add = [&out](Bytes secret) {
        if (std::find(out.begin(), out.end(), secret) == out.end())
            out.push_back(std::move(secret));
    };
    for (const char* h : c.held) add(Hex(h));
    if (c.call != Call::kAuth) add(Hex(c.first));
    if (c.second != nullptr) add(Hex(c.second));
    if (c.unlock != nullptr) add(Hex(c.unlock));
    if (c.call == Call::kAuth) {
        // The card value the blank image is given below.
        const Bytes card_value = Hex("0123456789ABCDEF");
        Bytes host_answer(8), expected(8);
        AT1608_Cipher(card_value.data(), Hex(c.first).data(), Hex(c.second).data(),
                      host_answer.data(), expected.data());
        add(host_answer);
    }
    return out;
}

std::string UpperHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Whether a line of text shows the secret's bytes as hex: spaced or not,
// in either letter case.
bool ShowsSecret(const std::string& line, const Bytes& secret) {
    std::string squeezed;
    for (char c : line) {
        if (c != ' ') squeezed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return squeezed.find(UpperHex(secret)) != std::string::npos;
}

bool Holds(const Bytes& bytes, const Bytes& secret) {
    return std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()) != bytes.end();
}

// The card's image text: the blank card's with the case's rows over it.
std::string ImageOf(const SecretCase& c) {
    std::unique_ptr<sim::Card> card = sim::MakeCard(c.card);
    if (!card || !card->LoadImage(c.image)) return {};
    return card->SaveImage();
}

std::vector<SecretCase> SecretCases() {
    const std::vector<const char*> sle4428{"A5 C3"};
    const std::vector<const char*> sle4442{"A5 C3 96"};
    const std::vector<const char*> card416{"A5 C3", "96 E1 4B 7D"};
    const std::vector<const char*> at88sc102{"A5 C3", "3C 5A 96 E1 4B 7D", "D2 B4 87 69"};
    const std::vector<const char*> at88sc1604{"A5 C3", "96 E1"};
    const std::vector<const char*> at88sc1608{"A5 C3 96", "3C 5A 96 E1 4B 7D D2 B4"};
    std::vector<SecretCase> cases = {
        {"type 9 right verify", "sle4428", 9, kSle4428, sle4428, Call::kVerify, 2, "A5C3", nullptr,
         true},
        {"type 9 wrong verify", "sle4428", 9, kSle4428, sle4428, Call::kVerify, 2, "B7D9", nullptr,
         false},
        {"type 9 change-pin", "sle4428", 9, kSle4428, sle4428, Call::kChangePin, 2, "A5C3", "E17F",
         true},
        {"type 9 wrong change-pin", "sle4428", 9, kSle4428, sle4428, Call::kChangePin, 2, "B7D9",
         "E17F", false},
        {"type 10 right verify", "sle4442", 10, kSle4442, sle4442, Call::kVerify, 3, "A5C396",
         nullptr, true},
        {"type 10 wrong verify", "sle4442", 10, kSle4442, sle4442, Call::kVerify, 3, "B7D9E2",
         nullptr, false},
        {"type 10 change-pin", "sle4442", 10, kSle4442, sle4442, Call::kChangePin, 3, "A5C396",
         "E17F4B", true},
        {"type 10 wrong change-pin", "sle4442", 10, kSle4442, sle4442, Call::kChangePin, 3,
         "B7D9E2", "E17F4B", false},
        {"type 11 right verify", "card416", 11, kCard416, card416, Call::kVerify, 2, "A5C3",
         nullptr, true},
        {"type 11 wrong verify", "card416", 11, kCard416, card416, Call::kVerify, 2, "B7D9",
         nullptr, false},
        {"type 11 right 32-bit verify", "card416", 11, kCard416, card416, Call::kVerify, 20,
         "96E14B7D", nullptr, true},
        {"type 11 wrong 32-bit verify", "card416", 11, kCard416, card416, Call::kVerify, 20,
         "B7D9E2F1", nullptr, false},
        {"type 11 change-pin", "card416", 11, kCard416, card416, Call::kChangePin, 2, "A5C3",
         "E17F", true},
        {"type 11 wrong change-pin", "card416", 11, kCard416, card416, Call::kChangePin, 2, "B7D9",
         "E17F", false},
        {"type 15 right erase key 1", "at88sc102", 15, kAt88sc102, at88sc102, Call::kVerify, 22,
         "3C5A96E14B7D", nullptr, true, "A5C3"},
        {"type 15 wrong erase key 1", "at88sc102", 15, kAt88sc102, at88sc102, Call::kVerify, 22,
         "3C5A96E14B00", nullptr, false, "A5C3", 0x6581},
        {"type 15 right erase key 2", "at88sc102", 15, kAt88sc102, at88sc102, Call::kVerify, 36,
         "D2B48769", nullptr, true, "A5C3"},
        {"type 18 right zone code", "at88sc1604", 18, kAt88sc1604, at88sc1604, Call::kVerify, 18,
         "96E1", nullptr, true},
        {"type 18 wrong zone code", "at88sc1604", 18, kAt88sc1604, at88sc1604, Call::kVerify, 18,
         "B7D9", nullptr, false},
        {"type 21 right verify", "at88sc1608", 21, kAt88sc1608, at88sc1608, Call::kVerify, 0x03,
         "A5C396", nullptr, true},
        {"type 21 wrong verify", "at88sc1608", 21, kAt88sc1608, at88sc1608, Call::kVerify, 0x03,
         "B7D9E2", nullptr, false},
        {"type 21 right authentication", "at88sc1608", 21, kAt88sc1608, at88sc1608, Call::kAuth, 0,
         "FEDCBA9876543210", "3C5A96E14B7DD2B4", true},
        {"type 21 wrong authentication", "at88sc1608", 21, kAt88sc1608, at88sc1608, Call::kAuth, 0,
         "FEDCBA9876543210", "3C5A96E14B7DD200", false},
    };
    // The security code of every AT88SC102/1604-family type.
    for (const uint8_t type : {uint8_t{14}, uint8_t{15}, uint8_t{16}, uint8_t{17}, uint8_t{18}}) {
        const char* card = type == 18 ? "at88sc1604" : "at88sc102";
        const char* image = type == 18 ? kAt88sc1604 : kAt88sc102;
        const std::vector<const char*>& held = type == 18 ? at88sc1604 : at88sc102;
        const std::string t = "type " + std::to_string(type);
        cases.push_back({t + " right verify", card, type, image, held, Call::kVerify, 2, "A5C3",
                         nullptr, true});
        cases.push_back({t + " wrong verify", card, type, image, held, Call::kVerify, 2, "B7D9",
                         nullptr, false});
        cases.push_back({t + " change-pin", card, type, image, held, Call::kChangePin, 2, "A5C3",
                         "E17F", true});
        cases.push_back({t + " wrong change-pin", card, type, image, held, Call::kChangePin, 2,
                         "B7D9", "E17F", false});
    }
    return cases;
}

// Whether the call's status is the case's verdict.
bool IsVerdict(const SecretCase& c, int32_t sw) {
    if (c.right) return sw == 0x9000;
    return c.refused != 0 ? sw == c.refused : (sw & 0xFFF0) == 0x63C0;
}

// ---- under the library's trace sink

struct TracedEvent {
    bool to_reader;
    Bytes bytes;
    uint16_t sw;
};

void CollectEvents(const TraceEvent& e, void* context) {
    static_cast<std::vector<TracedEvent>*>(context)->push_back(
        {e.direction == TraceEvent::Direction::kToReader, Bytes(e.bytes.begin(), e.bytes.end()),
         e.sw});
}

std::string Describe(const TracedEvent& e) {
    std::ostringstream out;
    out << (e.to_reader ? "> " : "< ") << UpperHex(e.bytes);
    if (!e.to_reader) out << " sw " << std::hex << e.sw;
    return out.str();
}

class SecretTraceTest : public MemCardTest, public ::testing::WithParamInterface<SecretCase> {
  protected:
    SecretTraceTest() : MemCardTest(GetParam().card) {}
    void TearDown() override {
        SetTraceSink(nullptr, nullptr);
        MemCardTest::TearDown();
    }

    Bytes Code(const char* text) {
        Bytes code = Hex(text);
        code.resize(8, 0);
        return code;
    }
};

TEST_P(SecretTraceTest, NoTraceEventHoldsASecret) {
    const SecretCase& c = GetParam();
    LoadImage(c.image);
    uint8_t detected = 0;
    ASSERT_EQ(MEM_GetType(handle, &detected), 0x9000);
    if (detected != c.type) {
        ASSERT_EQ(MEM_SetType(handle, c.type), 0x9000);
    }
    std::vector<TracedEvent> events;
    SetTraceSink(CollectEvents, &events);
    if (c.unlock != nullptr) {
        Bytes code = Code(c.unlock);
        ASSERT_EQ(ICC_verify(handle, 2, code.data()), 0x9000);
    }
    int32_t sw = 0;
    Bytes first = Code(c.first);
    switch (c.call) {
        case Call::kVerify:
            sw = ICC_verify(handle, c.selector, first.data());
            break;
        case Call::kChangePin: {
            const Bytes second = Code(c.second);
            sw = ICC_change_pin(handle, c.selector, first.data(), second.data());
            break;
        }
        case Call::kAuth:
            sw = AT1608_Auth(handle, first.data(), Hex(c.second).data());
            break;
    }
    SetTraceSink(nullptr, nullptr);
    EXPECT_TRUE(IsVerdict(c, sw)) << std::hex << sw;
    ASSERT_FALSE(events.empty());

    // Each event alone, and the answers' bytes run together: a code read
    // back a byte per answer shows only there.
    Bytes answers;
    for (const TracedEvent& e : events) {
        if (!e.to_reader) answers.insert(answers.end(), e.bytes.begin(), e.bytes.end());
    }
    for (const Bytes& secret : Secrets(c)) {
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_FALSE(Holds(events[i].bytes, secret))
                << UpperHex(secret) << " in exchange " << i << ": " << Describe(events[i]);
        }
        EXPECT_FALSE(Holds(answers, secret)) << UpperHex(secret) << " in the answers, run together";
    }
}

std::string CaseName(const ::testing::TestParamInfo<SecretCase>& info) {
    return TestName(info.param.what);
}

INSTANTIATE_TEST_SUITE_P(Families, SecretTraceTest, ::testing::ValuesIn(SecretCases()), CaseName);

// ---- through the tool's --trace

std::vector<SecretCase> ToolCases() {
    // The tool detects the type; it has no way to name 14, 16 or 17.
    std::vector<SecretCase> out;
    for (const SecretCase& c : SecretCases()) {
        if (c.type != 14 && c.type != 16 && c.type != 17) out.push_back(c);
    }
    return out;
}

std::vector<std::string> ToolArgs(const SecretCase& c, const std::string& image) {
    std::vector<std::string> args{"--sim", std::string(c.card) + ":" + image, "--trace"};
    if (c.unlock != nullptr) {
        args.insert(args.end(), {"mem", "verify", c.unlock, "--selector", "2", "+"});
    }
    const std::string selector = std::to_string(c.selector);
    switch (c.call) {
        case Call::kVerify:
            args.insert(args.end(), {"mem", "verify", c.first, "--selector", selector, "--force"});
            break;
        case Call::kChangePin:
            args.insert(args.end(), {"mem", "change-pin", c.first, c.second, "--selector", selector,
                                     "--force"});
            break;
        case Call::kAuth:
            args.insert(args.end(), {"mem", "auth", c.first, c.second});
            break;
    }
    return args;
}

class SecretToolTraceTest : public DivorTool, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(SecretToolTraceTest, NoLineOfTheRunHoldsASecret) {
    const SecretCase& c = GetParam();
    const std::string image = ImageOf(c);
    ASSERT_FALSE(image.empty()) << c.image;
    std::ofstream(Path("card.img"), std::ios::binary) << image;
    const Outcome r = Divor(ToolArgs(c, Path("card.img")));
    EXPECT_EQ(r.exit_code == 0, c.right) << r.out << r.err;

    const std::vector<std::string> lines = Lines(r.out + r.err);
    ASSERT_FALSE(lines.empty());
    // The data of the exchanges' answers run together, without their
    // status words: "  TIME ms < D1 .. Dn SW1 SW2".
    Bytes answers;
    for (const std::string& line : lines) {
        const size_t at = line.find(" ms < ");
        if (at == std::string::npos) continue;
        const Bytes answer = Hex(line.substr(at + 6));
        if (answer.size() >= 2) answers.insert(answers.end(), answer.begin(), answer.end() - 2);
    }
    bool called = false;
    for (const std::string& line : lines)
        called |= line.rfind("> ICC_", 0) == 0 || line.rfind("> AT1608_", 0) == 0;
    EXPECT_TRUE(called) << "no call line in\n" << r.err;
    for (const Bytes& secret : Secrets(c)) {
        for (const std::string& line : lines) {
            EXPECT_FALSE(ShowsSecret(line, secret)) << UpperHex(secret) << " in: " << line;
        }
        EXPECT_FALSE(Holds(answers, secret)) << UpperHex(secret) << " in the answers, run together";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SecretToolTraceTest, ::testing::ValuesIn(ToolCases()), CaseName);

}  // namespace
}  // namespace divor::test
