// The serial block link and the basic reader commands, against the virtual
// reader on a pseudo-terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "reader_fixture.h"

namespace divor::test {
namespace {

using sim::Reply;
class SerialLink : public SerialReaderTest {};

TEST_F(SerialLink, ResetIsFramedWithNadPcbLenAndLrc) {
    uint8_t len = 0;
    uint8_t atr[255];
    ASSERT_EQ(ICC_reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + len), Hex("3B021450"));
    const auto sent = SentBlocks(vr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Hex("12 00 05 00 12 00 00 00 05"));
}

// Answer blocks as the reader might send them, and what the caller sees.
struct AnswerCase {
    const char* name;
    const char* block;
    int32_t sw;
    const char* answer;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class AnswerSplitting : public SerialReaderTest,
                        public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerSplitting, TakesStatusAndAnswerFromTheBlock) {
    const AnswerCase& c = GetParam();
    vr.SetHook([&](std::span<const uint8_t>) {
        Reply r;
        r.wire = Reply::Wire::kRaw;
        r.raw = Hex(c.block);
        return std::optional<Reply>(r);
    });
    Bytes answer{0xEE};
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 04"), answer), c.sw);
    EXPECT_EQ(answer, Hex(c.answer));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AnswerSplitting,
    ::testing::Values(AnswerCase{"StatusOnly", "12 00 02 90 00 80", 0x9000, ""},
                      AnswerCase{"OneByteAndStatus", "12 00 03 3B 90 00 BA", 0x9000, "3B"},
                      AnswerCase{"ThreeBytes", "12 00 05 3B 02 14 90 00 AA", 0x9000, "3B0214"},
                      AnswerCase{"EmptyBlockGivesPcb", "12 40 00 52", 0x0040, ""},
                      AnswerCase{"SingleDataByteDropped", "12 41 01 AA F8", 0x0041, ""},
                      AnswerCase{"BadLrc", "12 00 02 90 00 81", 0xFFFF, ""},
                      AnswerCase{"CardStatus", "12 00 02 6A 82 F8", 0x6A82, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialLink, TruncatedBlockFailsAfterAboutOneSecond) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, {1, 2, 3});
        r.wire = Reply::Wire::kStopAfterLen;
        return std::optional<Reply>(r);
    });
    Bytes answer{0xEE};
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 03"), answer), 0xFFFF);
    const double took = SecondsSince(start);
    EXPECT_TRUE(answer.empty());
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 2.5);
}

// An answer that stops on the line and goes on later: every byte the link
// waits for has its own one-second limit, so a pause shorter than that
// anywhere in the block still gives the whole answer, even after a reader
// that took most of a second to begin, and a longer one fails the exchange.
struct PauseCase {
    const char* name;
    uint32_t delay_ms;     // before the reader begins to answer
    uint32_t pause_after;  // bytes of the block before the pause
    uint32_t pause_ms;
    int32_t sw;
};

void PrintTo(const PauseCase& c, std::ostream* out) {
    *out << c.name;
}

class AnswerPause : public SerialReaderTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(AnswerPause, EachAwaitedByteHasItsOwnSecond) {
    const PauseCase& c = GetParam();
    vr.SetHook([&](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, {0x3B});
        r.delay_ms = c.delay_ms;
        r.pause_after = c.pause_after;
        r.pause_ms = c.pause_ms;
        return std::optional<Reply>(r);
    });
    Bytes answer{0xEE};
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 01"), answer), c.sw);
    EXPECT_EQ(answer, c.sw == 0x9000 ? Hex("3B") : Bytes{});
}

// Block on the line: 12 00 03 3B 90 00 LRC.
INSTANTIATE_TEST_SUITE_P(Pauses, AnswerPause,
                         ::testing::Values(PauseCase{"AfterNad", 0, 1, 700, 0x9000},
                                           PauseCase{"AfterLenOfALateAnswer", 600, 3, 700, 0x9000},
                                           PauseCase{"BeforeLrc", 0, 6, 700, 0x9000},
                                           PauseCase{"BeforeLrcTooLong", 0, 6, 1300, 0xFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rest of an answer the link gave up on comes after the failure; the
// next exchange must not take it for the start of its own answer.
TEST_F(SerialLink, TheLateRestOfAFailedAnswerIsNotTheNextAnswersStart) {
    int calls = 0;
    vr.SetHook([&](std::span<const uint8_t>) {
        if (++calls > 1) return std::optional<Reply>(Reply::Status(0x9000, {0x42}));
        Reply r = Reply::Status(0x9000, {0x3B});
        r.pause_after = 6;  // before the LRC
        r.pause_ms = 1300;
        return std::optional<Reply>(r);
    });
    Bytes answer;
    ASSERT_EQ(Exchange(Hex("00 B0 00 00 01"), answer), 0xFFFF);
    EXPECT_EQ(Exchange(Hex("00 B0 00 01 01"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("42"));
}

// A block whose LEN byte was damaged to 1 on a 9600 baud line: the link
// takes five bytes as the block, finds its check byte wrong, and the other
// 100 bytes are still coming. They must not pass for the next answer, and
// the failure costs a short pause of the line, not a second of quiet.
TEST_F(SerialLink, TheRestOfABlockCutShortByItsLengthIsNotTheNextAnswer) {
    // A device server relays the line in chunks of its own timing, so the
    // rest of the block may come after a pause no UART makes.
    if (std::getenv("DIVOR_TEST_LINK") != nullptr) GTEST_SKIP() << "a local UART's timing";
    vr.SetUartPacing(9600);
    int calls = 0;
    vr.SetHook([&](std::span<const uint8_t>) {
        if (++calls > 1) return std::optional<Reply>(Reply::Status(0x9000, {0x42}));
        Reply r;
        r.wire = Reply::Wire::kRaw;
        r.raw = Hex("12 00 01 3B 90");  // check byte 90 where 28 holds
        r.raw.resize(105, 0x12);
        return std::optional<Reply>(r);
    });
    Bytes answer;
    const auto start = Clock::now();
    ASSERT_EQ(Exchange(Hex("00 B0 00 00 01"), answer), 0xFFFF);
    EXPECT_EQ(Exchange(Hex("00 B0 00 01 01"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("42"));
    EXPECT_LT(SecondsSince(start), 0.9);
}

TEST_F(SerialLink, SilentReaderFailsAfterThreeNadAttempts) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r;
        r.wire = Reply::Wire::kSilent;
        return std::optional<Reply>(r);
    });
    Bytes answer;
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 03"), answer), 0xFFFF);
    const double took = SecondsSince(start);
    EXPECT_GT(took, 2.7);
    EXPECT_LT(took, 4.5);
}

TEST_F(SerialLink, BannerReplacesAnySuccessfulVersionText) {
    vr.SetVersionText("SOMETHING ELSE ENTIRELY");
    uint8_t len = 0;
    uint8_t text[255] = {};
    ASSERT_EQ(CT_version(handle, &len, text), 0x9000);
    ASSERT_EQ(len, 34);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), len),
              "divor reader library version 1.0.0");
    EXPECT_EQ(SentBlocks(vr).back(), Hex("12 00 05 80 19 00 00 00 8E"));

    // Any other status passes the reader's own answer on.
    vr.SetHook([](std::span<const uint8_t>) {
        return std::optional<Reply>(Reply::Status(0x6A00, {'O', 'W', 'N'}));
    });
    ASSERT_EQ(CT_version(handle, &len, text), 0x6A00);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), len), "OWN");
}

TEST_F(SerialLink, BusyAnswersAreResentOnlyForIns0E) {
    int busy_left = 100;
    vr.SetHook([&](std::span<const uint8_t>) -> std::optional<Reply> {
        if (busy_left > 0) {
            --busy_left;
            return Reply::Status(0x6FF0);
        }
        return Reply::Status(0x9000, {0x42});
    });
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("80 0E 00 00 00"), answer), 0x6FF0);
    EXPECT_EQ(vr.Commands().size(), 3u);
    EXPECT_EQ(Exchange(Hex("80 0E 00 00 00"), answer), 0x6FF0);
    EXPECT_EQ(vr.Commands().size(), 6u);
    EXPECT_EQ(Exchange(Hex("80 0F 00 00 00"), answer), 0x6FF0);
    EXPECT_EQ(vr.Commands().size(), 7u);

    // Two busy answers and then the real one: three sendings, the answer wins.
    busy_left = 2;
    vr.ClearTrace();
    EXPECT_EQ(Exchange(Hex("80 0E 00 00 00"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("42"));
    EXPECT_EQ(vr.Commands().size(), 3u);
}

TEST_F(SerialLink, WaitedCommandReadsEmptyBlocksUntilTheAnswer) {
    Bytes answer;
    ASSERT_EQ(Exchange(Hex("80 17 56 00 01 02"), answer), 0x9000);
    EXPECT_EQ(Stream().WaitTimeout, 2u);
    EXPECT_EQ(vr.Register(sim::kRegWaitTime), 0x02);

    vr.SetWaitedWork(700);
    auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("80 CE 00 00 00"), answer), 0x9000);
    EXPECT_GT(SecondsSince(start), 0.6);

    // Work that outlasts the wait time ends at the deadline with the last
    // empty block's PCB as the status.
    ASSERT_EQ(Exchange(Hex("80 17 56 00 01 01"), answer), 0x9000);
    vr.SetWaitedWork(5000);
    start = Clock::now();
    EXPECT_EQ(Exchange(Hex("80 CE 00 00 00"), answer), 0x0000);
    const double took = SecondsSince(start);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 2.5);
}

TEST_F(SerialLink, WaitedCommandWithoutWaitTimeIsReadOnce) {
    vr.SetWaitedWork(300);
    Bytes answer;
    // The first empty block is the answer when no wait time was set.
    EXPECT_EQ(Exchange(Hex("80 CE 00 00 00"), answer), 0x0000);
}

TEST_F(SerialLink, WaitedCommandEndsAtABlockWithOneByte) {
    Bytes answer;
    ASSERT_EQ(Exchange(Hex("80 17 56 00 01 03"), answer), 0x9000);
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd[1] != 0xCE) return std::nullopt;
        Reply r;
        r.empty_blocks_ms = 300;
        r.wire = Reply::Wire::kRaw;
        r.raw = Hex("12 41 01 AA F8");  // one data byte: the PCB is the status
        return r;
    });
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("80 CE 00 00 00"), answer), 0x0041);
    EXPECT_TRUE(answer.empty());
    EXPECT_LT(SecondsSince(start), 1.5) << "a block with data ends the wait";
}

// The caller's buffer as command and answer at once: the link takes what it
// needs from the command before the answer is written over it.
TEST_F(SerialLink, OneBufferForCommandAndAnswer) {
    uint8_t buf[255] = {0x80, 0x19, 0x00, 0x00, 0x00};
    uint8_t len = 0;
    EXPECT_EQ(ICC_tsi_api(handle, 5, buf, &len, buf), 0x9000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "divor reader library version 1.0.0");

    // Busy answers that carry bytes: every sending is the caller's command.
    int busy_left = 2;
    vr.SetHook([&](std::span<const uint8_t>) -> std::optional<Reply> {
        if (busy_left-- > 0) return Reply::Status(0x6FF0, Hex("AA BB CC DD EE FF"));
        return Reply::Status(0x9000, {0x42});
    });
    vr.ClearTrace();
    const Bytes cmd = Hex("80 0E 01 02 00");
    std::copy(cmd.begin(), cmd.end(), buf);
    EXPECT_EQ(ICC_tsi_api(handle, 5, buf, &len, buf), 0x9000);
    EXPECT_EQ(Bytes(buf, buf + len), Hex("42"));
    EXPECT_EQ(vr.Commands(), std::vector<Bytes>(3, cmd));
}

// A reader whose UART puts the answer on the line byte by byte: the link
// takes a block in a few reads once its length is known, and still gives
// every missing byte its own one-second limit.
TEST_F(SerialLink, AnswersPacedAsAUartSendsThem) {
    Bytes answer;
    ASSERT_EQ(Exchange(Hex("00 A4 00 00 02 00 01"), answer), 0x9000);
    for (const uint32_t baud : {9600u, 115200u}) {
        vr.SetUartPacing(baud);
        // A full block: 253 answer bytes and two more the link takes as the status.
        EXPECT_EQ(Exchange(Hex("00 B0 00 00 00"), answer), 0xFDFE) << baud;
        ASSERT_EQ(answer.size(), 253u) << baud;
        EXPECT_EQ(answer[252], 252) << baud;
        EXPECT_EQ(Exchange(Hex("80 17 01 01 00"), answer), 0x9000) << baud;
        EXPECT_TRUE(answer.empty());
    }
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, Bytes(40, 0x11));
        r.wire = Reply::Wire::kStopAfterLen;
        return std::optional<Reply>(r);
    });
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 28"), answer), 0xFFFF);
    const double took = SecondsSince(start);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 2.0);
}

// The reader keeps only its most recent exchanges, however long it runs.
TEST_F(SerialLink, ReaderTraceKeepsTheMostRecentExchanges) {
    vr.SetTraceLimit(4);
    Bytes answer;
    for (uint8_t p1 = 0; p1 < 10; ++p1) Exchange({0x80, 0x17, 0x40, p1, 0x01}, answer);
    const auto commands = vr.Commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands.back(), Hex("80 17 40 09 01"));
    EXPECT_EQ(commands.front(), Hex("80 17 40 06 01"));
    EXPECT_EQ(vr.Trace().size(), 4u);
    vr.SetTraceLimit(0);
    Exchange(Hex("80 17 40 00 01"), answer);
    EXPECT_TRUE(vr.Commands().empty());
    EXPECT_TRUE(vr.Trace().empty());
}

TEST_F(SerialLink, OnlyTheLowByteOfTheLengthCounts) {
    Bytes cmd = Hex("00 A4 00 00 02");
    cmd.resize(261, 0xAB);
    uint8_t len = 0;
    uint8_t buf[255];
    ICC_tsi_api(handle, 261, cmd.data(), &len, buf);
    ASSERT_FALSE(vr.Commands().empty());
    EXPECT_EQ(vr.Commands().back(), Hex("00 A4 00 00 02"));
}

TEST_F(SerialLink, PresenceGoesWithReaderNadAndPutsTheCallersBack) {
    ICC_set_NAD(handle, 0x02);
    Record().CardType = 10;
    EXPECT_EQ(ICC_present(handle), 0x9000);
    EXPECT_EQ(SentBlocks(vr).back(), Hex("12 00 05 80 17 01 01 00 80"));
    EXPECT_EQ(Record().Nad, 0x02);
    EXPECT_EQ(Record().CardType, 255);
    Bytes answer;
    Exchange(Hex("00 B0 00 00 01"), answer);
    EXPECT_EQ(SentBlocks(vr).back()[0], 0x02);
}

TEST_F(SerialLink, PresenceWithoutCardIsTheReadersOwnStatus) {
    vr.Remove();
    EXPECT_EQ(ICC_present(handle), sim::kSwNoCard);
    uint8_t len = 0;
    uint8_t atr[255];
    EXPECT_EQ(ICC_reset(handle, &len, atr), sim::kSwNoCard);
    EXPECT_EQ(len, 0);
}

TEST_F(SerialLink, SecondOpenOfTheSamePortIsRefused) {
    // Behind a device server (DIVOR_TEST_LINK) the server refuses the second
    // client; a raw TCP server can only close it, after the connection stood.
    if (path.rfind("socket://", 0) == 0) GTEST_SKIP() << "raw TCP: refused by closing";
    EXPECT_EQ(CT_open(path.c_str(), 9600), -1);
}

// The terminal's exclusive flag outlives the descriptor that set it, so a
// failed opening must clear it: otherwise nobody could open the port again.
bool TerminalIsExclusive(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;  // refused: as exclusive as it gets
    int exclusive = 0;
    const bool known = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    close(fd);
    return !known || exclusive != 0;
}

TEST(SerialOpen, RefusedRateLeavesThePortAsItWas) {
    sim::VirtualReader vr;
    const std::string path = vr.ServeSerial();
    EXPECT_EQ(CT_open(path.c_str(), 12345), -1);
    EXPECT_FALSE(TerminalIsExclusive(path));
    const int32_t h = CT_open(path.c_str(), 9600);
    ASSERT_NE(h, -1);
    EXPECT_TRUE(TerminalIsExclusive(path)) << "an open port is exclusive";
    EXPECT_EQ(CT_close(h), 0);
    EXPECT_FALSE(TerminalIsExclusive(path));
}

TEST(SerialOpen, RefusesUnknownPortsAndRates) {
    EXPECT_EQ(CT_open("/nonexistent/port", 9600), -1);
    EXPECT_EQ(CT_open("no-such-port-anywhere", 9600), -1);
    EXPECT_EQ(CT_open(nullptr, 9600), -1);
    sim::VirtualReader vr;
    const std::string path = vr.ServeSerial();
    EXPECT_EQ(CT_open(path.c_str(), 12345), -1);
    const int32_t h = CT_open(path.c_str(), 115200);
    ASSERT_NE(h, -1);
    const HandleRef r = LookupReader(h);
    EXPECT_EQ(r->LinkRow, &kSerialLink);
    EXPECT_EQ(r->Nad, 0x12);
    EXPECT_EQ(r->CardType, 255);
    EXPECT_EQ(static_cast<const ByteStream&>(*r->LinkData).WaitTimeout, 0u);
    EXPECT_EQ(CT_close(h), 0);
}

TEST(Handles, InvalidHandlesTouchNoReader) {
    sim::VirtualReader vr;
    vr.Insert(sim::MakeCard("iso7816"));
    const std::string path = vr.ServeSerial();
    const int32_t h = CT_open(path.c_str(), 9600);
    ASSERT_NE(h, -1);
    ASSERT_EQ(CT_close(h), 0);
    const int32_t reopened = CT_open(path.c_str(), 9600);
    ASSERT_NE(reopened, -1);
    EXPECT_NE(reopened, h) << "a closed handle must not come back at once";
    vr.ClearTrace();

    const uint8_t cmd[] = {0x00, 0x12, 0x00, 0x00, 0x00};
    for (int32_t bad : {0, -1, h, h + 7, 0x7FFFFFFF}) {
        uint8_t len = 0;
        uint8_t buf[255];
        EXPECT_EQ(ICC_tsi_api(bad, 5, cmd, &len, buf), 0xFFFF) << bad;
        EXPECT_EQ(ICC_reset(bad, &len, buf), 0xFFFF);
        EXPECT_EQ(CT_version(bad, &len, buf), 0xFFFF);
        EXPECT_EQ(ICC_present(bad), 0xFFFF);
        ICC_set_NAD(bad, 0x33);
        EXPECT_EQ(CT_close(bad), -1);
    }
    // Null pointers where a buffer is required.
    uint8_t len = 0;
    uint8_t buf[255];
    EXPECT_EQ(ICC_tsi_api(reopened, 5, nullptr, &len, buf), 0xFFFF);
    EXPECT_EQ(ICC_tsi_api(reopened, 0x100, nullptr, &len, buf), 0xFFFF) << "low byte 0";
    EXPECT_EQ(ICC_tsi_api(reopened, 0, nullptr, &len, buf), 0xFFFF);
    EXPECT_EQ(ICC_tsi_api(reopened, 5, cmd, nullptr, buf), 0xFFFF);
    EXPECT_EQ(ICC_tsi_api(reopened, 5, cmd, &len, nullptr), 0xFFFF);
    EXPECT_EQ(ICC_reset(reopened, nullptr, buf), 0xFFFF);
    EXPECT_TRUE(vr.Commands().empty());
    EXPECT_EQ(LookupReader(reopened)->Nad, 0x12);

    // A record without a link fails every exchange.
    LookupReader(reopened)->LinkRow = nullptr;
    EXPECT_EQ(ICC_tsi_api(reopened, 5, cmd, &len, buf), 0xFFFF);
    EXPECT_TRUE(vr.Commands().empty());
    LookupReader(reopened)->LinkRow = &kSerialLink;
    EXPECT_EQ(CT_close(reopened), 0);
    EXPECT_EQ(CT_close(reopened), -1);
}

TEST(Handles, CloseWhileAnotherThreadExchanges) {
    sim::VirtualReader vr;
    vr.Insert(sim::MakeCard("iso7816"));
    const std::string path = vr.ServeSerial();
    const int32_t h = CT_open(path.c_str(), 9600);
    ASSERT_NE(h, -1);
    std::atomic<bool> done{false};
    std::thread user([&] {
        const uint8_t cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
        uint8_t len = 0;
        uint8_t buf[255];
        while (!done) {
            const int32_t sw = ICC_tsi_api(h, 5, cmd, &len, buf);
            if (sw == 0xFFFF && !LookupReader(h)) break;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CT_close(h), 0);
    done = true;
    user.join();
    EXPECT_FALSE(LookupReader(h));
}

}  // namespace
}  // namespace divor::test
