// What a reader behind a serial device server costs per exchange, against
// the same reader on the local pseudo-terminal: system calls and CPU time of
// the library's own thread (the servers run in other threads or processes,
// which are not counted), for the status-only exchange and the 259-byte
// answer block, answers delivered at once.
//
//   build/release/net_bench
//   DIVOR_SER2NET=$(command -v ser2net) build/release/net_bench   (adds ser2net)
//
// Links: the serial link on the virtual reader's pseudo-terminal; rfc2217://
// and socket:// on the loopback address to the virtual reader's own TCP
// server; and, when DIVOR_SER2NET names the program, rfc2217:// to ser2net in
// front of the pseudo-terminal. The difference to the first row is what the
// network link adds.
//
// The calls are counted by wrapping read, write, send, recv, setsockopt,
// poll, tcflush, nanosleep and clock_nanosleep in this program, for the
// benchmark's thread only.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/syscall_counter.h"
#include "divor.h"
#include "sim/virtual_reader.h"
#include "tests/net_server.h"

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    static auto real = divor::bench::Next<ssize_t (*)(int, const void*, size_t, int)>("send");
    divor::bench::Count();
    return real(fd, buf, n, flags);
}
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    static auto real = divor::bench::Next<ssize_t (*)(int, void*, size_t, int)>("recv");
    divor::bench::Count();
    return real(fd, buf, n, flags);
}
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    static auto real =
        divor::bench::Next<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    divor::bench::Count();
    return real(fd, level, name, value, len);
}

namespace {

constexpr uint8_t kReadFullBlock[] = {0x00, 0xB0, 0x00, 0x00, 0x00};  // 259-byte answer block
constexpr uint8_t kPresence[] = {0x80, 0x17, 0x01, 0x01, 0x00};       // 6-byte answer block
constexpr int32_t kBaud = 115200;

enum Via : int64_t { kPty, kRfc2217, kSocket, kSer2netRfc2217 };

const char* ViaName(int64_t via) {
    switch (via) {
        case kPty:
            return "pseudo-terminal";
        case kRfc2217:
            return "rfc2217, virtual reader's server";
        case kSocket:
            return "socket, virtual reader's server";
        case kSer2netRfc2217:
            return "rfc2217, ser2net in front of the pty";
    }
    return "";
}

double ThreadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Reader {
    divor::sim::VirtualReader vr;
    std::unique_ptr<divor::test::Ser2net> server;
    int32_t handle = -1;
    explicit Reader(int64_t via) {
        vr.Insert(divor::sim::MakeCard("iso7816"));
        vr.SetTraceLimit(0);
        std::string name;
        if (via == kPty) {
            name = vr.ServeSerial();
        } else if (via == kSer2netRfc2217) {
            server = std::make_unique<divor::test::Ser2net>(vr.ServeSerial(), true);
            name = server->url();
        } else {
            name = vr.ServeTcp(via == kRfc2217 ? divor::sim::TcpMode::kRfc2217
                                               : divor::sim::TcpMode::kRaw);
        }
        if (name.empty()) return;
        handle = CT_open(name.c_str(), kBaud);
        uint8_t len = 0;
        uint8_t buf[255];
        const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};
        ICC_tsi_api(handle, sizeof select, select, &len, buf);
    }
    ~Reader() {
        if (handle != -1) CT_close(handle);
        server.reset();
        vr.Stop();
    }
};

// Args: via, full block (1) or status only (0).
void BM_NetworkExchange(benchmark::State& state) {
    const int64_t via = state.range(0);
    const bool full = state.range(1) != 0;
    if (via == kSer2netRfc2217 && divor::test::Ser2netProgram().empty()) {
        state.SkipWithError("no DIVOR_SER2NET");
        for (auto _ : state) {
        }
        return;
    }
    const uint8_t* cmd = full ? kReadFullBlock : kPresence;
    Reader reader(via);
    if (reader.handle == -1) {
        state.SkipWithError("CT_open failed");
        for (auto _ : state) {
        }
        return;
    }
    uint8_t len = 0;
    uint8_t buf[255];
    divor::bench::t_calls = 0;
    double cpu_us = 0;
    for (auto _ : state) {
        const double cpu_start = ThreadCpuUs();
        divor::bench::t_counting = true;
        const int32_t sw = ICC_tsi_api(reader.handle, 5, cmd, &len, buf);
        divor::bench::t_counting = false;
        cpu_us += ThreadCpuUs() - cpu_start;
        if (sw == 0xFFFF) state.SkipWithError("exchange failed");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["syscalls"] = static_cast<double>(divor::bench::t_calls) / n;
    state.counters["cpu_us"] = cpu_us / n;
    state.SetLabel(std::string(full ? "259-byte block, " : "status only, ") + ViaName(via));
}
BENCHMARK(BM_NetworkExchange)
    ->ArgNames({"via", "full"})
    ->ArgsProduct({{kPty, kRfc2217, kSocket, kSer2netRfc2217}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
