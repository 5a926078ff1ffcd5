// Readers on other machines as applications meet them: 32 remote readers in
// parallel through one ser2net (half of them over RFC 2217, half over raw
// TCP), and the divor tool opening them by their server's address and
// saying why one did not open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "divor.h"
#include "net_server.h"
#ifdef DIVOR_CLI_EXE
#  include "cli_support.h"
#endif
#include "reader_fixture.h"
#include "sim/card.h"
#include "sim/virtual_reader.h"

namespace divor::test {
namespace {

constexpr int kRemoteReaders = 32;
constexpr int kRounds = 4;  // each: open, operations, close

// One remote reader and the thread that drives it.
struct Remote {
    int index = 0;
    std::string card;  // sle4442, sle4428, eeprom24c16 or iso7816
    bool telnet = false;
    int32_t baud = 9600;
    sim::VirtualReader vr;
    std::string url;
    int operations = 0;
    uint32_t line_baud = 0;  // the pseudo-terminal's rate while the handle was open
    std::vector<std::string> failures;

    void Fail(const std::string& what) {
        failures.push_back("reader " + std::to_string(index) + " (" + card + ", " + url +
                           "): " + what);
    }

    // Bytes of its own at an address of its own, written and read back.
    void WriteAndRead(int32_t handle, int round) {
        const auto addr = static_cast<int32_t>(0x40 + 8 * round);
        Bytes data(6);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(index * 7 + round * 13 + static_cast<int>(i));
        }
        // 0xFF crosses Telnet escaped: every reader writes one.
        data[static_cast<size_t>(round) % data.size()] = 0xFF;
        int32_t sw = ICC_write_bin(handle, addr, static_cast<int32_t>(data.size()), data.data());
        if (sw != 0x9000) Fail("ICC_write_bin " + std::to_string(sw));
        Bytes back(data.size(), 0);
        sw = ICC_read_bin(handle, addr, static_cast<int32_t>(back.size()), back.data());
        if (sw != 0x9000 || back != data) Fail("ICC_read_bin " + std::to_string(sw));
        ++operations;
    }

    void Echo(int32_t handle, int round) {
        Bytes cmd = Hex("80 EE 00 00 08");
        for (int i = 0; i < 8; ++i) cmd.push_back(static_cast<uint8_t>(index + round + i));
        cmd[5] = 0xFF;
        uint8_t answer[300] = {};
        int32_t len = 0;
        const int32_t sw =
            ICC_tsi_apiT0(handle, static_cast<int32_t>(cmd.size()), cmd.data(), &len, answer);
        if (sw != 0x9000 || Bytes(answer, answer + len) != Bytes(cmd.begin() + 5, cmd.end())) {
            Fail("ICC_tsi_apiT0 " + std::to_string(sw) + " length " + std::to_string(len));
        }
        ++operations;
    }

    void Run() {
        for (int round = 0; round < kRounds; ++round) {
            // ser2net frees the port a moment after a client leaves; a
            // reopen that comes first is refused and opens on a retry.
            int32_t handle = -1;
            for (int attempt = 0; attempt < 20 && handle == -1; ++attempt) {
                if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                handle = CT_open(url.c_str(), baud);
            }
            if (handle == -1) return Fail("CT_open round " + std::to_string(round));
            if (card == "iso7816") {
                for (int n = 0; n < 3; ++n) Echo(handle, round * 3 + n);
            } else {
                uint8_t type = 0;
                int32_t sw = MEM_GetType(handle, &type);
                if (sw != 0x9000) Fail("MEM_GetType " + std::to_string(sw));
                if (card != "eeprom24c16") {
                    Bytes code = card == "sle4442" ? Hex("FFFFFF") : Hex("FFFF");
                    sw = ICC_verify(handle, card == "sle4442" ? 3 : 2, code.data());
                    if (sw != 0x9000) Fail("ICC_verify " + std::to_string(sw));
                }
                WriteAndRead(handle, round);
            }
            line_baud = vr.Line().baud;
            if (CT_close(handle) != 0) Fail("CT_close");
        }
    }
};

TEST(RemoteReaders, ThirtyTwoInParallelThroughOneSer2net) {
    if (Ser2netProgram().empty()) GTEST_SKIP() << "no DIVOR_SER2NET";
    const char* cards[] = {"sle4442", "sle4428", "eeprom24c16", "iso7816"};
    std::vector<std::unique_ptr<Remote>> remotes;
    std::vector<Ser2net::Line> lines;
    for (int i = 0; i < kRemoteReaders; ++i) {
        auto r = std::make_unique<Remote>();
        r->index = i;
        r->card = cards[i % 4];
        r->telnet = i % 2 == 0;
        // The RFC 2217 readers each ask for a rate; the server sets it.
        r->baud = r->telnet ? (i % 4 == 0 ? 19200 : 38400) : 9600;
        r->vr.SetTraceLimit(0);
        r->vr.Insert(sim::MakeCard(r->card));
        lines.push_back({r->vr.ServeSerial(), r->telnet});
        remotes.push_back(std::move(r));
    }
    Ser2net server(lines);
    ASSERT_FALSE(server.url(kRemoteReaders - 1).empty()) << "ser2net did not start";
    for (int i = 0; i < kRemoteReaders; ++i) {
        remotes[static_cast<size_t>(i)]->url = server.url(static_cast<size_t>(i));
    }

    std::vector<std::thread> threads;
    for (auto& r : remotes) threads.emplace_back([&r] { r->Run(); });
    for (std::thread& t : threads) t.join();

    for (auto& r : remotes) {
        for (const std::string& f : r->failures) ADD_FAILURE() << f;
        EXPECT_EQ(r->operations, r->card == "iso7816" ? 3 * kRounds : kRounds) << r->url;
        if (r->telnet) {
            EXPECT_EQ(r->line_baud, static_cast<uint32_t>(r->baud)) << r->url;
        }
        r->vr.Stop();
    }
}

#ifdef DIVOR_CLI_EXE

// ---- the divor tool

TEST_F(DivorTool, PortsHelpNamesTheServerAddresses) {
    const Outcome r = Divor({"help", "ports"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name :
         {"rfc2217://HOST:PORT", "socket://HOST:PORT", "IPv6 address in brackets"}) {
        EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
    }
}

TEST_F(DivorTool, ReadersBehindAServerOpenByItsAddress) {
    struct Case {
        sim::TcpMode mode;
        bool ipv6;
        const char* baud;
    };
    for (const Case& c :
         {Case{sim::TcpMode::kRaw, false, "9600"}, Case{sim::TcpMode::kRfc2217, false, "19200"},
          Case{sim::TcpMode::kRfc2217, true, "38400"}}) {
        sim::VirtualReader vr;
        vr.Insert(sim::MakeCard("sle4442"));
        const std::string url = vr.ServeTcp(c.mode, c.ipv6);
        const Outcome r = Divor({"--port", url, "--baud", c.baud, "--json", "info"});
        EXPECT_EQ(r.exit_code, 0) << url << ": " << r.err;
        EXPECT_NE(r.out.find("\"type_name\":\"SLE4442-class\""), std::string::npos)
            << url << ": " << r.out;
        if (c.mode == sim::TcpMode::kRfc2217) {
            EXPECT_EQ(vr.Line().baud, static_cast<uint32_t>(std::stoul(c.baud))) << url;
        }
        vr.Stop();
    }
}

// An address that is none, a port nobody serves and a server that takes the
// connection but never confirms the line: each named with its own reason.
TEST_F(DivorTool, AServerThatDidNotOpenIsNamedWithTheReason) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string refused = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    struct Case {
        std::string port;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"rfc2217://127.0.0.1", "not a server address"},
        {"SOCKET://[::1]5000", "not a server address"},
        {"socket://" + refused, "nothing serves that port (connection refused)"},
        {"rfc2217://" + refused, "nothing serves that port (connection refused)"},
        {"rfc2217://" + silent,
         "the server took the connection but did not confirm the line settings"},
    };
    for (const Case& c : cases) {
        const Outcome r = Divor({"--port", c.port, "info"});
        EXPECT_EQ(r.exit_code, 3) << c.port;
        EXPECT_NE(r.err.find("cannot open reader " + c.port + ": " + c.text), std::string::npos)
            << r.err;
    }
    close(listener);
}

#endif  // DIVOR_CLI_EXE

}  // namespace
}  // namespace divor::test
