// The links to serial device servers, rfc2217:// and socket://, against the
// virtual reader serving TCP itself (IPv4 and IPv6) and, where the test
// script names one in DIVOR_SER2NET, against ser2net in front of the
// reader's pseudo-terminal.
#include <chrono>
#include <thread>

#include "link/links.h"
#include "reader_fixture.h"

namespace divor::test {
namespace {

using sim::Reply;
enum class Server { kVirtualRaw, kVirtualTelnet, kVirtualTelnetV6, kSer2netRaw, kSer2netTelnet };

struct NetCase {
    const char* name;
    Server server;
};

void PrintTo(const NetCase& c, std::ostream* out) {
    *out << c.name;
}

bool Telnet(Server s) {
    return s == Server::kVirtualTelnet || s == Server::kVirtualTelnetV6 ||
           s == Server::kSer2netTelnet;
}
bool ViaSer2net(Server s) {
    return s == Server::kSer2netRaw || s == Server::kSer2netTelnet;
}

class NetworkLink : public ::testing::TestWithParam<NetCase> {
  protected:
    void SetUp() override {
        const Server s = GetParam().server;
        if (ViaSer2net(s) && Ser2netProgram().empty()) GTEST_SKIP() << "no DIVOR_SER2NET";
        vr.Insert(sim::MakeCard("iso7816"));
        Open(115200);
    }
    void Open(int32_t baud) {
        const Server s = GetParam().server;
        if (ViaSer2net(s)) {
            server = std::make_unique<Ser2net>(vr.ServeSerial(), Telnet(s));
            name = server->url();
            ASSERT_FALSE(name.empty()) << "ser2net did not start";
        } else {
            name = vr.ServeTcp(Telnet(s) ? sim::TcpMode::kRfc2217 : sim::TcpMode::kRaw,
                               s == Server::kVirtualTelnetV6);
        }
        handle = CT_open(name.c_str(), baud);
        ASSERT_NE(handle, -1) << name;
    }
    void TearDown() override {
        if (handle != -1) CT_close(handle);
        server.reset();
        vr.Stop();
    }
    int32_t Exchange(const Bytes& cmd, Bytes& answer) { return ExchangeOn(handle, cmd, answer); }
    // The command after a fault gets its own answer, not what is left of an
    // earlier one.
    void ExpectOwnAnswerNext() {
        vr.SetHook(nullptr);
        uint8_t len = 0;
        uint8_t atr[255];
        EXPECT_EQ(ICC_reset(handle, &len, atr), 0x9000);
        EXPECT_EQ(Bytes(atr, atr + len), Hex("3B021450")) << "the card's answer to reset";
    }

    sim::VirtualReader vr;
    std::unique_ptr<Ser2net> server;
    std::string name;
    int32_t handle = -1;
};

TEST_P(NetworkLink, CommandsAndAnswersAsOnTheSerialLine) {
    uint8_t len = 0;
    uint8_t atr[255];
    ASSERT_EQ(ICC_reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + len), Hex("3B021450"));
    const auto sent = SentBlocks(vr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Hex("12 00 05 00 12 00 00 00 05"));
    ASSERT_EQ(CT_version(handle, &len, atr), 0x9000);
    EXPECT_EQ(std::string(atr, atr + len), kVersionBanner);
}

TEST_P(NetworkLink, TheLineRunsAsCtOpenAskedWhereTheServerSetsIt) {
    if (!Telnet(GetParam().server)) GTEST_SKIP() << "the raw server keeps its own line";
    const sim::LineSettings line = vr.Line();
    EXPECT_EQ(line.baud, 115200u);
    EXPECT_EQ(line.data_bits, 8);
    EXPECT_EQ(line.stop_bits, 1);
    // A pseudo-terminal keeps no parity bit; ser2net confirmed even parity
    // to the link, which opens only then.
    if (!ViaSer2net(GetParam().server)) {
        EXPECT_EQ(line.parity, 'E');
    }
}

// 0xFF is the Telnet escape: in every position of a command and of an
// answer it must cross unchanged, and the LRC still holds.
TEST_P(NetworkLink, ByteFFInEveryPosition) {
    for (size_t at = 0; at < 8; ++at) {
        Bytes cmd = Hex("00 D6 00 00 03 11 22 33");
        cmd[at] = 0xFF;
        vr.ClearTrace();
        Bytes answer;
        const int32_t sw = Exchange(cmd, answer);
        const auto commands = vr.Commands();
        ASSERT_EQ(commands.size(), 1u) << at;
        EXPECT_EQ(commands[0], cmd) << at;
        (void)sw;
    }
    ICC_set_NAD(handle, 0xFF);
    Bytes answer;
    vr.ClearTrace();
    (void)Exchange(Hex("80 17 01 01 00"), answer);
    ASSERT_EQ(SentBlocks(vr).size(), 1u);
    EXPECT_EQ(SentBlocks(vr)[0][0], 0xFF);
    ICC_set_NAD(handle, 0x12);

    // Answers: NAD, PCB, data, status and LRC in turn 0xFF.
    const char* blocks[] = {"FF 00 03 01 90 00 6D", "12 FF 00 ED", "12 00 03 FF 90 00 7E",
                            "12 00 04 FF FF 90 00 86", "12 00 03 7E 90 00 FF"};
    const int32_t sws[] = {0x9000, 0x00FF, 0x9000, 0x9000, 0x9000};
    const char* data[] = {"01", "", "FF", "FFFF", "7E"};
    for (size_t i = 0; i < std::size(blocks); ++i) {
        vr.SetHook([&](std::span<const uint8_t>) {
            Reply r;
            r.wire = Reply::Wire::kRaw;
            r.raw = Hex(blocks[i]);
            return std::optional<Reply>(r);
        });
        EXPECT_EQ(Exchange(Hex("00 B0 00 00 02"), answer), sws[i]) << blocks[i];
        EXPECT_EQ(answer, Hex(data[i])) << blocks[i];
    }
    ExpectOwnAnswerNext();
}

TEST_P(NetworkLink, BusyAnswersAreResent) {
    int busy_left = 2;
    vr.SetHook([&](std::span<const uint8_t> cmd) -> std::optional<Reply> {
        if (cmd.size() < 2 || cmd[1] != 0x0E) return std::nullopt;
        if (busy_left > 0) {
            --busy_left;
            return Reply::Status(0x6FF0);
        }
        return Reply::Status(0x9000, {0x42});
    });
    Bytes answer;
    EXPECT_EQ(Exchange(Hex("80 0E 00 00 00"), answer), 0x9000);
    EXPECT_EQ(answer, Hex("42"));
    EXPECT_EQ(vr.Commands().size(), 3u);
}

TEST_P(NetworkLink, WaitedCommandReadsEmptyBlocksUntilTheAnswer) {
    Bytes answer;
    ASSERT_EQ(Exchange(Hex("80 17 56 00 01 02"), answer), 0x9000);
    vr.SetWaitedWork(700);
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("80 CE 00 00 00"), answer), 0x9000);
    EXPECT_GT(SecondsSince(start), 0.6);
}

// A block that stops after LEN fails after the per-byte time, and the
// command after it gets its own answer.
TEST_P(NetworkLink, CutBlockFailsInThePerByteTime) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, {1, 2, 3});
        r.wire = Reply::Wire::kStopAfterLen;
        return std::optional<Reply>(r);
    });
    Bytes answer{0xEE};
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 03"), answer), 0xFFFF);
    EXPECT_TRUE(answer.empty());
    EXPECT_GT(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 1.6);
    ExpectOwnAnswerNext();
}

TEST_P(NetworkLink, SilentServerFailsAndTheLateAnswerIsNotTheNextOnes) {
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, {0xAB});
        r.wire = Reply::Wire::kSilent;
        return std::optional<Reply>(r);
    });
    Bytes answer;
    auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 01"), answer), 0xFFFF);
    EXPECT_LT(SecondsSince(start), 3.6);
    ExpectOwnAnswerNext();

    // An answer that comes later than the link waits: the link gives up, and
    // the answer, when it comes, goes to no command.
    vr.SetHook([](std::span<const uint8_t>) {
        Reply r = Reply::Status(0x9000, {0xAB});
        r.delay_ms = 3300;
        return std::optional<Reply>(r);
    });
    start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 01"), answer), 0xFFFF);
    EXPECT_LT(SecondsSince(start), 3.6);
    ExpectOwnAnswerNext();
}

TEST_P(NetworkLink, DroppedConnectionFailsAtOnce) {
    if (ViaSer2net(GetParam().server)) GTEST_SKIP() << "the virtual reader's own server drops";
    vr.SetHook([&](std::span<const uint8_t>) {
        Reply r;
        r.wire = Reply::Wire::kRaw;
        r.raw = Hex("12 00 05 3B");
        vr.HangUpAfterNextReply();
        return std::optional<Reply>(r);
    });
    Bytes answer{0xEE};
    auto start = Clock::now();
    EXPECT_EQ(Exchange(Hex("00 B0 00 00 03"), answer), 0xFFFF);
    EXPECT_TRUE(answer.empty());
    EXPECT_LT(SecondsSince(start), 0.5) << "a dropped connection needs no timeout";
    vr.SetHook(nullptr);
    start = Clock::now();
    EXPECT_EQ(Exchange(Hex("80 17 01 01 00"), answer), 0xFFFF);
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_EQ(CT_close(handle), 0);
    handle = -1;
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkLink,
                         ::testing::Values(NetCase{"VirtualRaw", Server::kVirtualRaw},
                                           NetCase{"VirtualRfc2217", Server::kVirtualTelnet},
                                           NetCase{"VirtualRfc2217Ipv6", Server::kVirtualTelnetV6},
                                           NetCase{"Ser2netRaw", Server::kSer2netRaw},
                                           NetCase{"Ser2netRfc2217", Server::kSer2netTelnet}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- opening

TEST(NetworkOpen, NamesThatAreNoServerAddress) {
    for (const char* name : {"socket://", "socket://127.0.0.1", "socket://127.0.0.1:",
                             "socket://:5000", "socket://127.0.0.1:0", "socket://127.0.0.1:65536",
                             "socket://127.0.0.1:12x", "socket://::1:5000", "socket://[::1",
                             "rfc2217://[::1]5000", "rfc2217://127.0.0.1:5000/extra"}) {
        const auto start = Clock::now();
        EXPECT_EQ(CT_open(name, 9600), -1) << name;
        EXPECT_LT(SecondsSince(start), 0.2) << name;
    }
}

TEST(NetworkOpen, SchemesInAnyCaseChooseTheLink) {
    sim::VirtualReader vr;
    const std::string raw = vr.ServeTcp(sim::TcpMode::kRaw);
    const std::string port = raw.substr(raw.rfind(':'));
    for (const std::string& name : {"SOCKET://127.0.0.1" + port, "Socket://localhost" + port}) {
        const int32_t h = CT_open(name.c_str(), 9600);
        ASSERT_NE(h, -1) << name;
        EXPECT_EQ(LookupReader(h)->LinkRow, &kSocketLink);
        EXPECT_EQ(CT_close(h), 0);
    }
    sim::VirtualReader telnet;
    const std::string t = telnet.ServeTcp(sim::TcpMode::kRfc2217, true);
    const std::string upper = "RFC2217" + t.substr(7);
    const int32_t h = CT_open(upper.c_str(), 9600);
    ASSERT_NE(h, -1) << upper;
    EXPECT_EQ(LookupReader(h)->LinkRow, &kRfc2217Link);
    EXPECT_EQ(telnet.Line().baud, 9600u);
    EXPECT_EQ(CT_close(h), 0);
}

// Nobody at the port: refused at once. A server that takes the connection
// and never answers the Telnet negotiation: refused in the per-byte time,
// not after a TCP timeout.
TEST(NetworkOpen, UnreachableAndSilentServersFailInThePerByteTime) {
    const uint16_t free_port = FreeLoopbackPort();
    for (const char* scheme : {"socket://", "rfc2217://"}) {
        const std::string name = std::string(scheme) + "127.0.0.1:" + std::to_string(free_port);
        const auto start = Clock::now();
        EXPECT_EQ(CT_open(name.c_str(), 9600), -1) << name;
        EXPECT_LT(SecondsSince(start), 0.5) << name;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string silent = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const auto start = Clock::now();
    EXPECT_EQ(CT_open(silent.c_str(), 9600), -1);
    EXPECT_GT(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 1.6);
    close(listener);
}

TEST(NetworkOpen, Rfc2217NeedsARate) {
    sim::VirtualReader vr;
    const std::string name = vr.ServeTcp(sim::TcpMode::kRfc2217);
    EXPECT_EQ(CT_open(name.c_str(), 0), -1);
    EXPECT_EQ(CT_open(name.c_str(), -9600), -1);
}

}  // namespace
}  // namespace divor::test
