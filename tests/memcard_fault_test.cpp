// Memory-card operations with one exchange faulted at a time, against the
// virtual reader's card models: the answer damaged after the card ran the
// command, the command lost before it reached the card, the reader gone.
// Whatever fails, an operation never answers 0x9000 with wrong data, ends at
// the first failed exchange with 0xFFFF, and leaves the card so that the next
// operation is right.
#include <bit>
#include <chrono>
#include <functional>
#include <sstream>

#include "fault_injector.h"
#include "memcard_fixture.h"

namespace divor::test {
namespace {

class MemFaultTest;

// One read or code path: the card, its type and image, the operation, and
// what makes its outcome right.
struct FaultPath {
    const char* name;
    const char* kind;
    uint8_t type;
    std::string image;
    // Runs the operation; true when its outcome is right (0x9000 with the
    // right data or verdict, or the right refusal).
    std::function<int32_t(MemFaultTest&, bool& right)> op;
    // The operation run after a faulted one; true when it is right.
    std::function<bool(MemFaultTest&)> next;
};

class MemFaultTest : public MemCardTest {
  public:
    MemFaultTest() : MemCardTest("") {}

    void Fresh(const FaultPath& p) {
        vr.Insert(sim::MakeCard(p.kind));
        if (!p.image.empty()) LoadImage(p.image);
        Detect(p.type);
    }

    Bytes Section(const std::string& name) { return ImageSection(name); }
    int32_t Handle() const { return handle; }
};

// ---- the paths

const Bytes kSle4442Data = Pattern(40, 0x31);
const std::string kSle4442Image =
    "kind sle4442\nsection memory 256\n" + ImageRows(0x10, kSle4442Data);
const Bytes kSle4428Data = Pattern(21, 0x47);  // up to the error counter
const std::string kSle4428Image =
    "kind sle4428\nsection memory 1024\n" + ImageRows(1000, kSle4428Data);
const Bytes kEepromData = Pattern(32, 0x12);
const Bytes kFlashData = Pattern(32, 0x6B);

int32_t ReadCase(MemFaultTest& t, int32_t addr, const Bytes& expected, bool& right) {
    Bytes buf(expected.size(), 0xEE);
    const int32_t sw = ICC_read_bin(t.Handle(), addr, static_cast<int32_t>(buf.size()), buf.data());
    right = sw == 0x9000 && buf == expected;
    return sw;
}

int32_t ReadProtectedCase(MemFaultTest& t, int32_t addr, const Bytes& data, bool& right) {
    Bytes buf(2 * data.size(), 0xEE);
    const int32_t sw =
        ICC_read_bin_p(t.Handle(), addr, static_cast<int32_t>(data.size()), buf.data());
    Bytes expected;
    for (uint8_t b : data) expected.insert(expected.end(), {b, 0x01});
    right = sw == 0x9000 && buf == expected;
    return sw;
}

// Attempts the card has left, from its image.
unsigned AttemptsLeft(MemFaultTest& t, uint8_t type) {
    if (type == 10) return static_cast<unsigned>(std::popcount(t.Section("security").at(0) & 7u));
    return static_cast<unsigned>(std::popcount(t.Section("memory").at(1021)));
}

int32_t VerifyCase(MemFaultTest& t, uint8_t type, Bytes code, bool expect_right, bool& right) {
    const uint8_t selector = type == 10 ? 3 : 2;
    const unsigned before = AttemptsLeft(t, type);
    const int32_t sw = ICC_verify(t.Handle(), selector, code.data());
    const unsigned left = AttemptsLeft(t, type);
    if (expect_right) {
        right = sw == 0x9000 && code[0] == (type == 10 ? 3 : 8) && left == (type == 10 ? 3u : 8u);
    } else {
        // The card spent an attempt, and the status says how many are left.
        right = sw == static_cast<int32_t>(0x63C0 + left) && left + 1 == before;
    }
    return sw;
}

// The card's code as its image holds it.
Bytes CodeOf(MemFaultTest& t, uint8_t type) {
    if (type == 10) {
        const Bytes s = t.Section("security");
        return Bytes(s.begin() + 1, s.end());
    }
    const Bytes m = t.Section("memory");
    return Bytes(m.begin() + 1022, m.end());
}

int32_t ChangeCase(MemFaultTest& t, uint8_t type, bool& right) {
    const Bytes old_code = type == 10 ? Hex("FFFFFF") : Hex("FFFF");
    const Bytes new_code = type == 10 ? Hex("112233") : Hex("1122");
    const int32_t sw =
        ICC_change_pin(t.Handle(), type == 10 ? 3 : 2, old_code.data(), new_code.data());
    right = sw == 0x9000 && CodeOf(t, type) == new_code;
    return sw;
}

// After any fault the card takes its own code, whatever a cut-short change
// left of it. When the link failed, the card's recovery (the clock pulses
// that finish a pending write) runs at the start of the next operation, so
// a code write the change left pending completes inside this presentation:
// the code read from the image before it is then no longer the card's, and
// is not taken (a verdict giving the attempts the card holds, or a failure).
// The code the image holds after that must be taken.
bool CodeStillWorks(MemFaultTest& t, uint8_t type) {
    const Bytes before = CodeOf(t, type);
    bool right = false;
    const int32_t sw = VerifyCase(t, type, before, true, right);
    if (right || CodeOf(t, type) == before) return right;
    // Refused (a verdict must give the attempts the card holds), or failed.
    if (sw == 0x9000) return false;
    if ((sw & 0xFFF0) == 0x63C0 && sw != static_cast<int32_t>(0x63C0 + AttemptsLeft(t, type))) {
        return false;
    }
    VerifyCase(t, type, CodeOf(t, type), true, right);
    return right;
}

// A wrong code presented after a faulted wrong presentation. The faulted one
// may have left its counter write pending, finished by the recovery at the
// start of this one: its count before is not the image's between the two.
// So its status must give what the card holds after it, and both together
// must have spent one or two attempts (the faulted one at most one, as its
// own check shows).
bool WrongCodeAfterAFault(MemFaultTest& t, uint8_t type, Bytes code) {
    const unsigned full = type == 10 ? 3u : 8u;
    const int32_t sw = ICC_verify(t.Handle(), type == 10 ? 3 : 2, code.data());
    const unsigned left = AttemptsLeft(t, type);
    const bool first =
        sw == static_cast<int32_t>(0x63C0 + left) && left + 1 <= full && left + 2 >= full;
    return first;
}

std::vector<FaultPath> Paths() {
    std::vector<FaultPath> paths;
    // After a read, the read again; on the code-protected cards also a
    // presentation of a wrong code, which must spend an attempt.
    auto read = [&](const char* name, const char* kind, uint8_t type, std::string image,
                    int32_t addr, Bytes expected) {
        auto op = [addr, expected](MemFaultTest& t, bool& right) {
            return ReadCase(t, addr, expected, right);
        };
        paths.push_back({name, kind, type, std::move(image), op, [op, type](MemFaultTest& t) {
                             bool right = false;
                             op(t, right);
                             bool verdict = true;
                             if (type == 9 || type == 10) {
                                 VerifyCase(t, type, type == 10 ? Hex("FF00FF") : Hex("00FF"),
                                            false, verdict);
                             }
                             return right && verdict;
                         }});
    };
    read("type10_read", "sle4442", 10, kSle4442Image, 0x14,
         Bytes(kSle4442Data.begin() + 4, kSle4442Data.begin() + 24));
    read("type9_read", "sle4428", 9, kSle4428Image, 1003,
         Bytes(kSle4428Data.begin() + 3, kSle4428Data.end()));
    read("type8_read", "eeprom24c16", 8,
         "kind eeprom24c16\nsection memory 2048\n" + ImageRows(0x1F0, kEepromData), 0x1F6,
         Bytes(kEepromData.begin() + 6, kEepromData.begin() + 19));
    read("type19_read", "eeprom24c64", 19,
         "kind eeprom24c64\nsection memory 8192\n" + ImageRows(0x1F0, kEepromData), 0x1F6,
         Bytes(kEepromData.begin() + 6, kEepromData.begin() + 19));
    read("type20_read", "flash45db041", 20,
         "kind flash45db041\nsection memory 540672\n" + ImageRows(0x100, kFlashData), 0x104,
         Bytes(kFlashData.begin() + 4, kFlashData.begin() + 14));

    auto protected_read = [&](const char* name, const char* kind, uint8_t type, std::string image,
                              int32_t addr, Bytes data) {
        auto op = [addr, data](MemFaultTest& t, bool& right) {
            return ReadProtectedCase(t, addr, data, right);
        };
        paths.push_back({name, kind, type, std::move(image), op, [op, type](MemFaultTest& t) {
                             bool right = false;
                             op(t, right);
                             bool verdict = false;
                             VerifyCase(t, type, type == 10 ? Hex("FF00FF") : Hex("00FF"), false,
                                        verdict);
                             return right && verdict;
                         }});
    };
    protected_read("type10_read_protected", "sle4442", 10, kSle4442Image, 0x12,
                   Bytes(kSle4442Data.begin() + 2, kSle4442Data.begin() + 7));
    protected_read("type9_read_protected", "sle4428", 9, kSle4428Image, 1001,
                   Bytes(kSle4428Data.begin() + 1, kSle4428Data.begin() + 11));

    for (const uint8_t type : {uint8_t{10}, uint8_t{9}}) {
        const char* kind = type == 10 ? "sle4442" : "sle4428";
        const std::string image = type == 10 ? kSle4442Image : kSle4428Image;
        const Bytes right_code = type == 10 ? Hex("FFFFFF") : Hex("FFFF");
        const Bytes wrong_code = type == 10 ? Hex("FF00FF") : Hex("00FF");
        paths.push_back({type == 10 ? "type10_verify_right" : "type9_verify_right", kind, type,
                         image,
                         [type, right_code](MemFaultTest& t, bool& right) {
                             return VerifyCase(t, type, right_code, true, right);
                         },
                         [type](MemFaultTest& t) { return CodeStillWorks(t, type); }});
        paths.push_back(
            {type == 10 ? "type10_verify_wrong" : "type9_verify_wrong", kind, type, image,
             [type, wrong_code](MemFaultTest& t, bool& right) {
                 return VerifyCase(t, type, wrong_code, false, right);
             },
             [type, wrong_code](MemFaultTest& t) {
                 return WrongCodeAfterAFault(t, type, wrong_code) && CodeStillWorks(t, type);
             }});
        paths.push_back(
            {type == 10 ? "type10_change_code" : "type9_change_code", kind, type, image,
             [type](MemFaultTest& t, bool& right) { return ChangeCase(t, type, right); },
             [type](MemFaultTest& t) { return CodeStillWorks(t, type); }});
    }
    return paths;
}

struct CampaignCase {
    FaultPath path;
    LinkFault fault;
    bool usb = false;
};

void PrintTo(const CampaignCase& c, std::ostream* os) {
    *os << c.path.name << ", exchange " << NameOf(c.fault) << (c.usb ? ", USB" : ", serial");
}

class MemFaultCampaign : public MemFaultTest, public ::testing::WithParamInterface<CampaignCase> {
  protected:
    void SetUp() override {
        over_usb = GetParam().usb;
        MemFaultTest::SetUp();
    }
};

// Every exchange of the operation in turn.
TEST_P(MemFaultCampaign, NeverRightLookingDataAndTheNextOperationIsRight) {
    const FaultPath& p = GetParam().path;
    const LinkFault fault = GetParam().fault;
    FaultInjector faults(vr, GetParam().usb);

    ASSERT_NO_FATAL_FAILURE(Fresh(p));
    faults.Count();
    bool right = false;
    p.op(*this, right);
    ASSERT_TRUE(right) << "the unfaulted operation";
    const size_t exchanges = faults.Seen();
    faults.Disarm();

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("fault at exchange " + std::to_string(at) + " of " +
                     std::to_string(exchanges));
        ASSERT_NO_FATAL_FAILURE(Fresh(p));
        faults.Arm(at, fault);
        const int32_t sw = p.op(*this, right);
        const size_t seen = faults.Seen();
        faults.Disarm();

        if (fault == LinkFault::kCardReset) {
            // No link failure: the operation runs on, and whatever it
            // reports as done must be so.
            if (sw == 0x9000) {
                EXPECT_TRUE(right) << "0x9000 for what the card did not do";
            }
            continue;
        }
        EXPECT_EQ(sw, 0xFFFF) << "the link failed";
        EXPECT_LE(seen, at + 2) << "the operation carried on after the link failed";
        EXPECT_TRUE(p.next(*this)) << "the next operation";
    }
}

std::vector<CampaignCase> Campaign() {
    std::vector<CampaignCase> out;
    for (const FaultPath& p : Paths()) {
        for (const LinkFault f : {LinkFault::kDamaged, LinkFault::kLost}) out.push_back({p, f});
        const std::string kind = p.kind;
        if (kind == "eeprom24c16" || kind == "eeprom24c64") out.push_back({p, LinkFault::kTwice});
        // A card that loses power forgets the code presented: a change is
        // then refused, and must not be reported done. (The type 10
        // presentation also sees the code it reads back.)
        const std::string name = p.name;
        if (name.find("change") != std::string::npos || name.rfind("type10_verify", 0) == 0) {
            out.push_back({p, LinkFault::kCardReset});
        }
        out.push_back({p, LinkFault::kDamaged, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Paths, MemFaultCampaign, ::testing::ValuesIn(Campaign()),
                         [](const auto& info) {
                             return TestName(std::string(info.param.path.name) + "_" +
                                             NameOf(info.param.fault) +
                                             (info.param.usb ? "_usb" : ""));
                         });

// ---- cards that never drive their data line

struct SilentCardCase {
    const char* kind;
    uint8_t type;
};

void PrintTo(const SilentCardCase& c, std::ostream* os) {
    *os << c.kind << " as type " << int{c.type};
}

class MemSilentCardTest : public MemFaultTest,
                          public ::testing::WithParamInterface<SilentCardCase> {};

// A T=0 card or a two-wire EEPROM treated as a code-protected card reads all
// ones: no presentation is judged on that, right code or wrong.
TEST_P(MemSilentCardTest, GetsNoVerdictForAnyCode) {
    const SilentCardCase& c = GetParam();
    vr.Insert(sim::MakeCard(c.kind));
    ASSERT_EQ(MEM_SetType(handle, c.type), 0x9000);
    const uint8_t selector = c.type == 10 ? 3 : 2;
    for (const char* text : {"123456", "FFFFFF", "000000"}) {
        Bytes code = Hex(text);
        EXPECT_EQ(ICC_verify(handle, selector, code.data()), 0x6FF0) << text;
        EXPECT_EQ(code, Hex(text)) << "the code buffer stays as it was";
        const Bytes new_code = Hex("000000");
        EXPECT_EQ(ICC_change_pin(handle, selector, code.data(), new_code.data()), 0x6FF0) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, MemSilentCardTest,
                         ::testing::Values(SilentCardCase{"iso7816", 10},
                                           SilentCardCase{"iso7816", 9},
                                           SilentCardCase{"eeprom24c16", 10},
                                           SilentCardCase{"eeprom24c64", 9}),
                         [](const auto& info) {
                             return TestName(std::string(info.param.kind) + "_as_type_" +
                                             std::to_string(info.param.type));
                         });

// ---- a change to the code a locked card shows

// A locked card shows its code as zeros, so a new code of zeros cannot be
// told from a change that did not happen: the change is written, but not
// reported as done.
TEST_F(MemFaultTest, ChangeToTheCodeALockedCardShowsIsNotReportedDone) {
    for (const uint8_t type : {uint8_t{10}, uint8_t{9}}) {
        vr.Insert(sim::MakeCard(type == 10 ? "sle4442" : "sle4428"));
        ASSERT_EQ(MEM_SetType(handle, type), 0x9000);
        const Bytes old_code = type == 10 ? Hex("FFFFFF") : Hex("FFFF");
        const Bytes zeros(old_code.size(), 0x00);
        EXPECT_EQ(ICC_change_pin(handle, type == 10 ? 3 : 2, old_code.data(), zeros.data()),
                  0x6FF0);
        EXPECT_EQ(CodeOf(*this, type), zeros);
        Bytes code = zeros;
        EXPECT_EQ(ICC_verify(handle, type == 10 ? 3 : 2, code.data()), 0x9000) << int{type};
    }
}

// ---- a reader that is gone

class MemGoneReaderTest : public MemFaultTest, public ::testing::WithParamInterface<uint8_t> {};

// Nothing answers any more: the first exchange ends the presentation with
// 0xFFFF (after at most one exchange that tries to bring the card back to
// idle), not with a verdict after every step has timed out.
TEST_P(MemGoneReaderTest, VerifyEndsAtTheFirstSilentExchange) {
    const uint8_t type = GetParam();
    vr.Insert(sim::MakeCard(type == 10 ? "sle4442" : "sle4428"));
    ASSERT_EQ(MEM_SetType(handle, type), 0x9000);
    vr.SetHook([](std::span<const uint8_t>) -> std::optional<sim::Reply> {
        sim::Reply silent;
        silent.wire = sim::Reply::Wire::kSilent;
        return silent;
    });
    ClearCommands();
    Bytes code = type == 10 ? Hex("FFFFFF") : Hex("FFFF");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ICC_verify(handle, type == 10 ? 3 : 2, code.data()), 0xFFFF);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(Commands().size(), 2u);
    EXPECT_LT(took, std::chrono::seconds(8));
    vr.SetHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, MemGoneReaderTest, ::testing::Values(uint8_t{10}, uint8_t{9}),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

}  // namespace
}  // namespace divor::test
