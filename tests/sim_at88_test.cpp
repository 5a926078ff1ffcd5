// The AT88SC102- and AT88SC1604-class card models, driven by contact
// scripts over a real pseudo-terminal: the address counter, the timing of a
// programming pulse, and what the chip refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reader_fixture.h"
#include "sim/card.h"
#include "sim/cards/at88_family.h"

namespace divor::test {
namespace {

class At88ModelTest : public SerialReaderTest {
  protected:
    void SetUp() override {}
    void Open(const char* kind, const std::string& image = "") {
        ASSERT_NO_FATAL_FAILURE(OpenCard(kind, image));
        // The reader lets the programming contact float high at activation;
        // drive it low as detection does.
        Run(Hex("01 02 76 46 78 01 02"));
    }
    int32_t Run(const Bytes& groups, Bytes* answer = nullptr) {
        Bytes cmd = {0x80, 0xFF, 0x00, 0x00, static_cast<uint8_t>(groups.size())};
        Bytes out;
        const int32_t sw = Exchange(Cat(cmd, groups), out);
        if (answer != nullptr) *answer = out;
        return sw;
    }

    // The counter to bit 0; answers the identification.
    Bytes Identify() {
        Bytes id;
        Run(Hex("06 07 77 57 40 53 81 43 62 7A 03 02 50 40 01 02 53 43 78 01 02"), &id);
        return id;
    }
    void Steps(uint32_t n) {
        for (; n > 0;) {
            const uint32_t k = std::min<uint32_t>(n, 32);
            Run(Bytes{static_cast<uint8_t>((k - 1) * 8 + 1), 0x02, 0x50, 0x40, 0x78, 0x01, 0x02});
            n -= k;
        }
    }
    void At(uint32_t bit) {
        Identify();
        Steps(bit);
    }
    bool Probe() { return Run(Hex("02 03 77 57 62 78 01 02")) != 0; }
    // A programming pulse at the counter: erase (I/O high) or write, with
    // `wait` as the time operation while CLK is high. Answers the bit after.
    bool Program(bool erase, uint8_t wait = 0xC4) {
        Bytes answer;
        Run(Bytes{0x01, 0x02, 0x77, 0x57, 0x06, 0x07, 0x56,
                  static_cast<uint8_t>(erase ? 0x52 : 0x42), 0x72, 0x50, 0x46, wait, 0x40, 0x38,
                  0x01, 0x02, 0x78, 0x01, 0x02},
            &answer);
        return answer.size() == 1 && answer[0] != 0;
    }
    // Drives `bytes` on I/O, one bit per clock step.
    void Present(const Bytes& bytes) {
        Bytes groups = Hex("02 03 77 57 72");
        for (uint8_t b : bytes) groups = Cat(groups, Bytes{0x3A, 0x04, 0x12, 0x50, 0x40, b});
        Run(Cat(groups, Hex("78 01 02")));
    }
    // Presents the code at `code`: an attempt bit first, then the erase of
    // the counter that follows the code, as a driver does it.
    bool PresentCode(uint32_t code, const Bytes& value) {
        At(code);
        Present(value);
        for (int i = 0; i < 8 && !Probe(); ++i) Steps(1);
        Program(false);
        return Program(true);
    }
    Bytes Read(uint32_t bit, size_t bytes) {
        At(bit);
        Bytes groups = Hex("02 03 77 57 62");
        for (size_t i = 0; i < bytes; ++i) groups = Cat(groups, Hex("3A 03 02 50 40"));
        Bytes answer;
        Run(Cat(groups, Hex("78 01 02")), &answer);
        return answer;
    }
    // The card's state, looked at under the reader's lock.
    template <typename Look>
    auto OnCard(Look look) {
        decltype(look(std::declval<const sim::At88Card&>())) result{};
        vr.WithCard([&](sim::Card* c) { result = look(dynamic_cast<const sim::At88Card&>(*c)); });
        return result;
    }
    std::vector<uint8_t> Memory() {
        return OnCard([](const sim::At88Card& c) { return c.Memory(); });
    }
    uint32_t Counter() {
        return OnCard([](const sim::At88Card& c) { return c.Counter(); });
    }
    bool CodeAccepted(unsigned i) {
        return OnCard([i](const sim::At88Card& c) { return c.CodeAccepted(i); });
    }
    bool KeyAccepted(unsigned j) {
        return OnCard([j](const sim::At88Card& c) { return c.KeyAccepted(j); });
    }
    bool FuseHigh() {
        return OnCard([](const sim::At88Card& c) { return c.FuseHigh(); });
    }
    bool MemoryBit(uint32_t i) { return ((Memory().at(i / 8) >> (i % 8)) & 1u) != 0; }
};

TEST_F(At88ModelTest, TheCounterStartsAtZeroAndMovesByClockSteps) {
    Open("at88sc102");
    EXPECT_EQ(Identify(), Hex("F0 F0"));
    EXPECT_EQ(Counter(), 0u);
    for (const uint32_t bit : {0u, 3u, 4u, 15u}) {
        At(bit);
        EXPECT_EQ(Probe(), bit >= 4) << bit;
    }
    // RST alone brings it back.
    Steps(40);
    Run(Hex("01 02 53 43 78 01 02"));
    EXPECT_EQ(Counter(), 0u);
    // A programming pulse leaves it where it is.
    At(96);
    Program(false);
    EXPECT_EQ(Counter(), 96u);
}

TEST_F(At88ModelTest, AProgrammingPulseCutShortChangesNothing) {
    Open("at88sc102");
    At(96);                // the attempts counter takes a write at any time
    Program(false, 0xC1);  // 1 ms
    EXPECT_TRUE(MemoryBit(96));
    Program(false, 0xC4);
    EXPECT_FALSE(MemoryBit(96));
}

TEST_F(At88ModelTest, TheCounterErasesOnlyAfterAMatchAndAnAttempt) {
    Open("at88sc102");
    // A wrong code: the attempt is spent, the erase refused.
    EXPECT_FALSE(PresentCode(80, Hex("12 35")));
    EXPECT_FALSE(MemoryBit(96));
    EXPECT_FALSE(CodeAccepted(0));

    // The right code without an attempt: the erase (of the word holding bit
    // 96, which the wrong code left at 0) is refused.
    At(80);
    Present(Hex("12 34"));
    EXPECT_FALSE(Program(true));
    EXPECT_FALSE(CodeAccepted(0));

    EXPECT_TRUE(PresentCode(80, Hex("12 34")));
    EXPECT_TRUE(CodeAccepted(0));
    EXPECT_EQ(Memory()[12], 0xFF);
}

// Once a code is accepted the card puts its bits out, but never while a bit
// of a presentation is taken: I/O is a wired AND, so a card still driving
// the code's zeros would let any code whose 1 bits cover the real code's
// match. On both chips a wrong code after the right one costs its attempt.
TEST_F(At88ModelTest, AWrongCodeAfterTheRightOneIsRefused) {
    struct Case {
        const char* kind;
        Bytes security;  // the security code at bit 80
        uint32_t code;   // the code under test
        Bytes right;
        Bytes wrong;  // its 1 bits cover those of the right code
    };
    const Case cases[] = {
        {"at88sc102", Hex("12 34"), 80, Hex("12 34"), Hex("13 3C")},
        {"at88sc1604", Hex("12 30"), 80, Hex("12 30"), Hex("1F 3F")},
        {"at88sc1604", Hex("12 30"), 192, Hex("12 32"), Hex("12 3F")},
    };
    for (const Case& c : cases) {
        if (handle == -1) {
            Open(c.kind);
        } else {
            vr.Insert(sim::MakeCard(c.kind));
            Run(Hex("01 02 76 46 78 01 02"));
        }
        const uint32_t attempts = (c.code + 16) / 8;
        ASSERT_TRUE(PresentCode(80, c.security)) << c.kind;
        if (c.code != 80) {
            ASSERT_TRUE(PresentCode(c.code, c.right)) << c.kind;
        }
        EXPECT_EQ(Read(c.code, 2), c.right) << c.kind;  // put out while CLK is low
        EXPECT_FALSE(PresentCode(c.code, c.wrong)) << c.kind << " " << c.code;
        EXPECT_EQ(Memory()[attempts], 0xFE) << c.kind << " " << c.code;  // the attempt spent
        EXPECT_TRUE(PresentCode(c.code, c.right)) << c.kind << " " << c.code;
        EXPECT_EQ(Memory()[attempts], 0xFF) << c.kind << " " << c.code;
    }
}

TEST_F(At88ModelTest, ABlockedCodeStaysBlocked) {
    Open("at88sc102", "kind at88sc102\nsection memory 196\n000C: 00\n");
    At(80);
    Present(Hex("12 34"));
    EXPECT_FALSE(Program(true));
    EXPECT_FALSE(CodeAccepted(0));
    EXPECT_EQ(Memory()[12], 0x00);
}

TEST_F(At88ModelTest, CodesAndKeysAreNotPutOut) {
    Open("at88sc102");
    EXPECT_EQ(Read(80, 2), Hex("FF FF"));
    EXPECT_EQ(Read(176, 6), Hex("FF FF FF FF FF FF"));
    ASSERT_TRUE(PresentCode(80, Hex("12 34")));
    EXPECT_EQ(Read(80, 2), Hex("12 34"));
    EXPECT_EQ(Read(176, 6), Hex("FF FF FF FF FF FF"));
}

TEST_F(At88ModelTest, WritesAndErasesNeedWhatTheZoneNeeds) {
    Open("at88sc102");
    At(1408);
    Program(false);
    EXPECT_TRUE(MemoryBit(1408));  // no code yet
    ASSERT_TRUE(PresentCode(80, Hex("12 34")));

    At(4);
    Program(false);
    EXPECT_TRUE(MemoryBit(4));  // the identification never changes
    At(1408);
    Program(false);
    EXPECT_FALSE(MemoryBit(1408));
    EXPECT_TRUE(Program(true));  // the word 1408 to 1423
    EXPECT_TRUE(MemoryBit(1408));

    // Zone 1 erases only after its key; a wrong key takes the grant back.
    At(224);
    EXPECT_FALSE(Program(true));
    At(176);
    Present(Hex("11 22 33 44 55 66"));
    EXPECT_TRUE(KeyAccepted(0));
    EXPECT_TRUE(Program(true));
    At(176);
    Present(Hex("11 22 33 44 55 00"));
    EXPECT_FALSE(KeyAccepted(0));
}

TEST_F(At88ModelTest, TheFuseContactGuardsTheIssuerArea) {
    Open("at88sc102");
    ASSERT_TRUE(PresentCode(80, Hex("12 34")));
    At(16);
    Run(Hex("01 02 77 47 78 01 02"));
    EXPECT_FALSE(FuseHigh());
    Run(Bytes{0x06, 0x07, 0x56, 0x42, 0x72, 0x50, 0x46, 0xC4, 0x40, 0x78, 0x01, 0x02});
    EXPECT_TRUE(MemoryBit(16));
    Program(false);  // the fuse contact high again
    EXPECT_FALSE(MemoryBit(16));
}

TEST_F(At88ModelTest, LargeFamilyZonesNeedTheirOwnCodes) {
    Open("at88sc1604");
    EXPECT_EQ(Identify(), Hex("8C 5C"));
    ASSERT_TRUE(PresentCode(80, Hex("12 30")));
    At(216);
    Program(false);
    EXPECT_TRUE(MemoryBit(216));  // zone 1 needs its write code too
    ASSERT_TRUE(PresentCode(168, Hex("12 31")));
    At(216);
    Program(false);
    EXPECT_FALSE(MemoryBit(216));
    EXPECT_FALSE(Program(true));  // and its erase code to erase
    ASSERT_TRUE(PresentCode(192, Hex("12 32")));
    At(216);
    EXPECT_TRUE(Program(true));
    EXPECT_EQ(Memory()[27], 0xFF);  // the byte 216 to 223
}

TEST_F(At88ModelTest, ImagesKeepTheMemory) {
    for (const char* kind : {"at88sc102", "at88sc1604"}) {
        std::unique_ptr<sim::Card> card = sim::MakeCard(kind);
        ASSERT_NE(card, nullptr) << kind;
        const std::string blank = card->SaveImage();
        const std::string size = std::string(kind) == "at88sc102" ? "196" : "2048";
        ASSERT_TRUE(card->LoadImage(std::string("kind ") + kind + "\nsection memory " + size +
                                    "\n0020: 00 01 02\n"));
        std::unique_ptr<sim::Card> copy = sim::MakeCard(kind);
        ASSERT_TRUE(copy->LoadImage(card->SaveImage()));
        EXPECT_EQ(copy->SaveImage(), card->SaveImage());
        EXPECT_NE(copy->SaveImage(), blank);
        EXPECT_FALSE(
            copy->LoadImage(std::string("kind ") + kind + "\nsection memory 4\n0000: 00\n"));
        EXPECT_FALSE(copy->LoadImage("kind sle4442\nsection memory 256\n0000: 00\n"));
    }
}

}  // namespace
}  // namespace divor::test
