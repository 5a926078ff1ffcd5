// Hexadecimal text conversion, the text entry points and the T=0 exchange of
// long commands and answers, against the virtual reader and its T=0 card.
#include <cstring>
#include <functional>
#include <numeric>

#include "reader_fixture.h"

namespace divor::test {
namespace {

using sim::Reply;

TEST(HexText, ConvertsBothWays) {
    struct Case {
        const char* text;
        int32_t count;
        const char* bytes;
    };
    const Case cases[] = {
        {"3b02a5", 6, "3B02A5"}, {"3B02A5", 6, "3B02A5"}, {"ABC", 3, "ABC9"},
        {"ABCD", 3, "ABCD"},     {"ff00Fe", 6, "FF00FE"}, {"", 0, ""},
    };
    for (const Case& c : cases) {
        uint8_t out[8];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(CHexToBin(out, c.text, c.count), out);
        const Bytes want = Hex(c.bytes);
        EXPECT_EQ(Bytes(out, out + want.size()), want) << c.text;
        EXPECT_EQ(out[want.size()], 0xEE) << "wrote past " << (c.count + 1) / 2 << " bytes";
    }
    // Nothing past the terminating NUL is read: bytes the text does not
    // cover keep what they held. (The characters after the NUL would change
    // them if they were read.)
    struct Bounded {
        const char text[8];
        int32_t count;
        const char* bytes;  // the whole output area afterwards
    };
    const Bounded bounded[] = {
        {{'A', 'B', '\0', 'C', 'D', 'E', 'F', '1'}, 8, "AB EE EE EE"},
        {{'A', 'B', 'C', '\0', 'D', 'E', 'F', '1'}, 8, "AB C9 EE EE"},
        {{'\0', 'A', 'B', 'C', 'D', 'E', 'F', '1'}, 8, "EE EE EE EE"},
        {{'A', 'B', 'C', 'D', 'E', 'F', '1', '\0'}, 4, "AB CD EE EE"},
    };
    for (const Bounded& c : bounded) {
        uint8_t out[4];
        std::memset(out, 0xEE, sizeof out);
        CHexToBin(out, c.text, c.count);
        EXPECT_EQ(Bytes(out, out + 4), Hex(c.bytes)) << c.text;
    }

    char text[16];
    const uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
    EXPECT_EQ(BinToCHex(text, bytes, 4), text);
    EXPECT_STREQ(text, "009FA0FF");
    BinToCHex(text, bytes, 0);
    EXPECT_STREQ(text, "");
}

class TextEntry : public SerialReaderTest {};

TEST_F(TextEntry, CommandAndAnswerAsText) {
    int32_t len = -1;
    char answer[512];
    EXPECT_EQ(ICC_tsi_apiVB(handle, 0, "0012000000", &len, answer), 0x9000);
    EXPECT_EQ(vr.Commands().back(), Hex("00 12 00 00 00"));
    EXPECT_STREQ(answer, "3B021450");
    EXPECT_EQ(len, 8);

    // An odd text sends only its whole pairs; small letters are read too.
    EXPECT_EQ(ICC_tsi_apiVB(handle, 0, "00a4000002000", &len, answer), 0x6700);
    EXPECT_EQ(vr.Commands().back(), Hex("00 A4 00 00 02 00"));
}

TEST_F(TextEntry, VersionCommandAsTextGivesTheBanner) {
    int32_t len = -1;
    char answer[512];
    EXPECT_EQ(ICC_tsi_apiVB(handle, 0, "8019000000", &len, answer), 0x9000);
    char banner[69];
    BinToCHex(banner, reinterpret_cast<const uint8_t*>("divor reader library version 1.0.0"), 34);
    EXPECT_STREQ(answer, banner);
    EXPECT_EQ(len, 68);
}

// A command text whose byte count does not fit one exchange (more than 255
// bytes) is refused unsent, rather than sent as its count modulo 256.
TEST_F(TextEntry, CommandTextMustFitOneExchange) {
    struct Case {
        size_t characters;
        int32_t sw;
        size_t bytes_sent;
    };
    for (const Case c : {Case{510, 0x9000, 255}, Case{511, 0x9000, 255}, Case{512, 0xFFFF, 0},
                         Case{520, 0xFFFF, 0}, Case{1002, 0xFFFF, 0}}) {
        // 80 EE echoes its data: an echo of 250 bytes of 5A.
        std::string text = "80EE0000FA";
        text.resize(c.characters, '5');
        int32_t len = 77;
        char answer[512] = "junk";
        vr.ClearTrace();
        EXPECT_EQ(ICC_tsi_apiVB(handle, 0, text.c_str(), &len, answer), c.sw) << c.characters;
        if (c.sw == 0xFFFF) {
            EXPECT_TRUE(vr.Commands().empty()) << c.characters;
            EXPECT_EQ(len, 0);
            EXPECT_STREQ(answer, "");
        } else {
            ASSERT_EQ(vr.Commands().size(), 1u);
            EXPECT_EQ(vr.Commands()[0].size(), c.bytes_sent);
        }
    }
    const std::string t0_text(1002, 'A');
    int32_t len = 77;
    char answer[513] = "junk";
    vr.ClearTrace();
    EXPECT_EQ(ICC_tsi_apiT0VB(handle, 0, t0_text.c_str(), &len, answer), 0xFFFF);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(answer, "");
    EXPECT_TRUE(vr.Commands().empty());
}

// 0xFFFF has no answer text on any path.
TEST_F(TextEntry, LinkFailureGivesTheEmptyText) {
    struct Case {
        const char* name;
        bool fail_first;  // the first exchange fails, or the fetch of a long answer
    };
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        const bool fetch = cmd[0] == 0x80 && cmd[2] == 0xD9;
        if (cmd[0] == 0x00 && cmd[1] == 0xB1) return Reply::Status(0x9000, Bytes(253, 0x22));
        if (cmd[0] == 0x80 && cmd[2] == 0x48) return Reply::Status(0x9000, {0x03});
        if (fetch || cmd[1] == 0xB0 || cmd[1] == 0x12) {
            Reply r = Reply::Status(0x9000, {1, 2, 3});
            r.wire = Reply::Wire::kBadLrc;
            return r;
        }
        return std::nullopt;
    });
    int32_t len = 77;
    char answer[600];
    const auto expect_empty = [&](int32_t sw, const char* what) {
        EXPECT_EQ(sw, 0xFFFF) << what;
        EXPECT_EQ(len, 0) << what;
        EXPECT_STREQ(answer, "") << what;
        len = 77;
        std::strcpy(answer, "junk");
    };
    expect_empty(ICC_tsi_apiVB(handle, 0, "00B0000003", &len, answer), "text exchange");
    expect_empty(ICC_resetVB(handle, &len, answer), "text reset");
    expect_empty(ICC_tsi_apiT0VB(handle, 0, "00B0000003", &len, answer), "T=0 text");
    expect_empty(ICC_tsi_apiT0VB(handle, 0, "00B1000000", &len, answer), "T=0 text, fetch");
}

TEST_F(TextEntry, ResetAsTextAndItsLimits) {
    int32_t len = -1;
    char atr[128];
    EXPECT_EQ(ICC_resetVB(handle, &len, atr), 0x9000);
    EXPECT_STREQ(atr, "3B021450");
    EXPECT_EQ(len, 8);

    EXPECT_EQ(ICC_resetVB(0, &len, atr), 0xFFFF);
    EXPECT_STREQ(atr, "");
    EXPECT_EQ(len, 0);

    // An answer to reset longer than the 52-byte area is cut there.
    vr.SetHook([](std::span<const uint8_t>) {
        return std::optional<Reply>(Reply::Status(0x9000, Bytes(60, 0x3B)));
    });
    char wide[2 * 255 + 1];
    std::memset(wide, 'X', sizeof wide);
    EXPECT_EQ(ICC_resetVB(handle, &len, wide), 0x9000);
    EXPECT_EQ(len, 104);
    EXPECT_EQ(std::strlen(wide), 104u);
}

class T0Exchange : public SerialReaderTest {
  protected:
    void SetUp() override {
        SerialReaderTest::SetUp();
        Bytes answer;
        ASSERT_EQ(Exchange(Hex("00 A4 00 00 02 00 01"), answer), 0x9000);  // 512 bytes 00 01 02 ..
        ICC_set_NAD(handle, 0x05);
        vr.ClearTrace();
    }
    int32_t T0(const Bytes& cmd, Bytes& answer) {
        int32_t len = -1;
        uint8_t buf[256];
        const int32_t sw =
            ICC_tsi_apiT0(handle, static_cast<int32_t>(cmd.size()), cmd.data(), &len, buf);
        answer.assign(buf, buf + (len < 0 ? 0 : len));
        return sw;
    }
    static Bytes Counting(size_t n) {
        Bytes b(n);
        std::iota(b.begin(), b.end(), uint8_t{0});
        return b;
    }
};

TEST_F(T0Exchange, LongAnswersAreFetchedFromTheReader) {
    struct Case {
        uint8_t p3;
        size_t length;
        size_t held;
    };
    for (const Case c : {Case{0x00, 256, 3}, Case{0xFF, 255, 2}, Case{0xFE, 254, 1}}) {
        vr.ClearTrace();
        Bytes answer;
        EXPECT_EQ(T0({0x00, 0xB0, 0x00, 0x00, c.p3}, answer), 0x9000);
        EXPECT_EQ(answer, Counting(c.length));
        const auto cmds = vr.Commands();
        ASSERT_EQ(cmds.size(), 3u);
        EXPECT_EQ(cmds[1], Hex("80 17 48 00 01"));
        EXPECT_EQ(cmds[2], (Bytes{0x80, 0x17, 0xD9, 0x80, static_cast<uint8_t>(c.held)}));
        const auto sent = SentBlocks(vr);
        EXPECT_EQ(sent[0][0], 0x05);
        EXPECT_EQ(sent[1][0], 0x12);
        EXPECT_EQ(sent[2][0], 0x12);
        EXPECT_EQ(Record().Nad, 0x05);
    }
}

TEST_F(T0Exchange, FullBlockWithOtherP3IsLeftAlone) {
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] == 0x00) return Reply::Status(0x9000, Bytes(253, 0x11));
        return std::nullopt;
    });
    Bytes answer;
    EXPECT_EQ(T0(Hex("00 B0 00 00 10"), answer), 0x9000);
    EXPECT_EQ(answer.size(), 253u);
    EXPECT_EQ(vr.Commands().size(), 1u);
}

// An answer that does not fit its block, on a path that fetches nothing
// more: the block's last two bytes are the card's data, so the call fails
// instead of returning them as a status word. A full block that is the
// whole answer (nothing held) stays an answer.
TEST_F(T0Exchange, AnAnswerThatDoesNotFitItsBlockIsAFailureNotAStatus) {
    struct Case {
        const char* name;
        Bytes command;
        uint8_t held;
        int32_t sw;
        size_t length;
    };
    Bytes long_command = Hex("80 EA 00 00 FF");
    long_command.resize(300, 0x5A);
    const Case cases[] = {
        {"4-byte command, 256 bytes answered", Hex("00 B0 00 00"), 3, 0x6FF0, 0},
        {"long command, answer past the block", long_command, 2, 0x6FF0, 0},
        {"4-byte command, a full block that is all", Hex("00 B0 00 00"), 0, 0x9000, 253},
    };
    for (const Case& c : cases) {
        const uint8_t held = c.held;
        vr.SetHook([held](std::span<const uint8_t> cmd) -> std::optional<Reply> {
            if (cmd[0] == 0x00 || (cmd[0] == 0x80 && cmd[1] == 0xEA)) {
                Bytes data(253, 0x44);
                data[251] = 0x90;  // data that would pass for a status word
                data[252] = 0x00;
                return Reply::Status(0x9000, data);
            }
            if (cmd[2] == 0x48) return Reply::Status(0x9000, {held});
            return std::nullopt;
        });
        Bytes answer;
        EXPECT_EQ(T0(c.command, answer), c.sw) << c.name;
        EXPECT_EQ(answer.size(), c.length) << c.name;
    }
}

// A failure before any answer leaves the answer length at 0, whatever the
// caller's variable held: a refused tail of a long command, a failed count
// or fetch of held bytes.
TEST_F(T0Exchange, AFailureBeforeAnyAnswerLeavesTheLengthAtZero) {
    struct Case {
        const char* name;
        size_t length;  // of the command
        std::function<std::optional<Reply>(std::span<const uint8_t>)> hook;
    };
    const Case cases[] = {
        {"tail refused with a level", 300,
         [](std::span<const uint8_t> cmd) -> std::optional<Reply> {
             if (cmd[0] == 0x80 && cmd[2] == 0xFE) return Reply::Level(false);
             return std::nullopt;
         }},
        {"held count refused", 5,
         [](std::span<const uint8_t> cmd) -> std::optional<Reply> {
             if (cmd[0] == 0x00) return Reply::Status(0x9000, Bytes(253, 0x11));
             if (cmd[2] == 0x48) return Reply::Status(0x6700);
             return std::nullopt;
         }},
        {"fetch cut short", 5,
         [](std::span<const uint8_t> cmd) -> std::optional<Reply> {
             if (cmd[0] == 0x00) return Reply::Status(0x9000, Bytes(253, 0x11));
             if (cmd[2] == 0x48) return Reply::Status(0x9000, {0x03});
             if (cmd[2] == 0xD9) return Reply::Status(0x9000, {0x33});
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        vr.SetHook(c.hook);
        Bytes cmd = Hex("00 B0 00 00 00");
        cmd.resize(c.length, 0x5A);
        uint8_t buf[256];
        int32_t len = -1;
        const int32_t sw =
            ICC_tsi_apiT0(handle, static_cast<int32_t>(cmd.size()), cmd.data(), &len, buf);
        EXPECT_NE(sw, 0x9000) << c.name;
        EXPECT_EQ(len, 0) << c.name;
    }
}

TEST_F(T0Exchange, NothingHeldGivesTheFirstAnswer) {
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] == 0x00) return Reply::Status(0x6281, Bytes(253, 0x22));
        if (cmd[2] == 0x48) return Reply::Status(0x9000, {0x00});
        return std::nullopt;
    });
    Bytes answer;
    EXPECT_EQ(T0(Hex("00 B0 00 00 00"), answer), 0x6281);
    EXPECT_EQ(answer.size(), 253u);
    EXPECT_EQ(vr.Commands().size(), 2u);
    EXPECT_EQ(Record().Nad, 0x05);
}

TEST_F(T0Exchange, ShortFetchIsADamagedAnswer) {
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] == 0x00) return Reply::Status(0x0102, Bytes(253, 0x22));
        if (cmd[2] == 0x48) return Reply::Status(0x9000, {0x03});
        return Reply::Status(0x9000, {0x44});  // one byte where three are needed
    });
    Bytes answer;
    EXPECT_EQ(T0(Hex("00 B0 00 00 00"), answer), 0xFFFF);
    EXPECT_EQ(Record().Nad, 0x05);
}

TEST_F(T0Exchange, FailingRegisterReadReturnsItsStatus) {
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] == 0x00) return Reply::Status(0x9000, Bytes(253, 0x22));
        return Reply::Status(0x6A88);
    });
    Bytes answer;
    EXPECT_EQ(T0(Hex("00 B0 00 00 00"), answer), 0x6A88);
    EXPECT_EQ(Record().Nad, 0x05);
}

TEST_F(T0Exchange, LongCommandSendsItsTailFirst) {
    Bytes cmd = Hex("80 EA 00 00 FF");
    const Bytes data = Counting(295);
    cmd.insert(cmd.end(), data.begin(), data.end());
    ASSERT_EQ(cmd.size(), 300u);
    Bytes answer;
    EXPECT_EQ(T0(cmd, answer), 0x9000);
    const uint16_t sum = static_cast<uint16_t>(std::accumulate(data.begin(), data.end(), 0));
    EXPECT_EQ(answer, (Bytes{0x01, 0x27, static_cast<uint8_t>(sum >> 8),
                             static_cast<uint8_t>(sum & 0xFF)}));

    const auto cmds = vr.Commands();
    ASSERT_EQ(cmds.size(), 2u);
    Bytes stash = Hex("80 17 FE 70 2D");
    stash.insert(stash.end(), cmd.begin() + 255, cmd.end());
    EXPECT_EQ(cmds[0], stash);
    EXPECT_EQ(cmds[0].size(), 50u);
    EXPECT_EQ(cmds[1], Bytes(cmd.begin(), cmd.begin() + 255));
    const auto sent = SentBlocks(vr);
    EXPECT_EQ(sent[0][0], 0x12);
    EXPECT_EQ(sent[1][0], 0x05);
    EXPECT_EQ(Record().Nad, 0x05);
}

TEST_F(T0Exchange, LongestCommandTravelsWhole) {
    Bytes cmd = Hex("80 EA 00 00 FF");
    const Bytes data(500, 0x01);
    cmd.insert(cmd.end(), data.begin(), data.end());
    Bytes answer;
    EXPECT_EQ(T0(cmd, answer), 0x9000);
    EXPECT_EQ(answer, Hex("01F4 01F4"));
}

TEST_F(T0Exchange, LengthsOutsideTheBridgeAreRefusedUnsent) {
    const Bytes cmd(506, 0x00);
    int32_t len = 9;
    uint8_t buf[256];
    EXPECT_EQ(ICC_tsi_apiT0(handle, 506, cmd.data(), &len, buf), 0xFFFF);
    EXPECT_EQ(ICC_tsi_apiT0(handle, 0, cmd.data(), &len, buf), 0xFFFF);
    EXPECT_EQ(ICC_tsi_apiT0(handle, -3, cmd.data(), &len, buf), 0xFFFF);
    EXPECT_EQ(ICC_tsi_apiT0(0, 5, cmd.data(), &len, buf), 0xFFFF);
    EXPECT_TRUE(vr.Commands().empty());

    // Shorter than a header: exchanged as it is, no fetch.
    Bytes answer;
    EXPECT_EQ(T0(Hex("00 A4 00 00"), answer), 0x6700);
    EXPECT_EQ(vr.Commands().size(), 1u);
}

// One buffer as command and answer: P3 and the long command's parts are
// taken before the first answer is written over them.
TEST_F(T0Exchange, OneBufferForCommandAndAnswer) {
    struct Case {
        const char* name;
        uint8_t p3;
        uint8_t fill;     // the card's answer bytes (its byte 4 lands on P3)
        size_t length;    // of the whole answer
        size_t commands;  // exchanges with the reader
    };
    const Case cases[] = {
        {"P3 0 fetches", 0x00, 0x04, 256, 3},
        {"P3 10 does not", 0x10, 0x00, 253, 1},
    };
    for (const Case& c : cases) {
        vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<Reply> {
            if (cmd[0] == 0x00) return Reply::Status(0x9000, Bytes(253, c.fill));
            if (cmd[2] == 0x48) return Reply::Status(0x9000, {0x03});
            if (cmd[2] == 0xD9) return Reply::Status(0x9000, Hex("33 90 00"));
            return std::nullopt;
        });
        vr.ClearTrace();
        uint8_t buf[256] = {0x00, 0xB0, 0x00, 0x00, c.p3};
        int32_t len = -1;
        EXPECT_EQ(ICC_tsi_apiT0(handle, 5, buf, &len, buf), 0x9000) << c.name;
        EXPECT_EQ(len, static_cast<int32_t>(c.length)) << c.name;
        EXPECT_EQ(vr.Commands().size(), c.commands) << c.name;
    }

    // A long command whose tail the reader answers with bytes of its own.
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[0] == 0x80 && cmd[2] == 0xFE) {
            return Reply::Status(0x9000, Bytes(40, 0xEE));
        }
        return std::nullopt;
    });
    uint8_t buf[505];
    const Bytes cmd = [] {
        Bytes b = Hex("80 EA 00 00 FF");
        const Bytes data = Counting(295);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }();
    std::copy(cmd.begin(), cmd.end(), buf);
    vr.ClearTrace();
    int32_t len = -1;
    EXPECT_EQ(ICC_tsi_apiT0(handle, 300, buf, &len, buf), 0x9000);
    ASSERT_EQ(vr.Commands().size(), 2u);
    EXPECT_EQ(vr.Commands()[1], Bytes(cmd.begin(), cmd.begin() + 255));
}

TEST_F(T0Exchange, TextForm) {
    int32_t len = -1;
    char answer[513];
    EXPECT_EQ(ICC_tsi_apiT0VB(handle, 0, "00b0000000", &len, answer), 0x9000);
    EXPECT_EQ(len, 512);
    EXPECT_EQ(std::strlen(answer), 512u);
    EXPECT_EQ(std::string(answer, 8), "00010203");
    EXPECT_EQ(std::string(answer + 496), "F8F9FAFBFCFDFEFF");
}

}  // namespace
}  // namespace divor::test
