// The serial link's cost per exchange against the virtual reader on a
// pseudo-terminal: system calls and CPU time of the library's own thread
// (the virtual reader serves from another thread, which is not counted),
// with answers delivered at once or paced as a UART sends them, at 9600 and
// 115200 baud, against the exchange's time on the wire.
//
//   build/release/link_bench
//
// Cases: a full answer block (READ BINARY of 256 bytes: a 259-byte block)
// and a 5-byte command with a status-only answer (card presence).
//
// The calls are counted by wrapping read, write, poll, tcflush, nanosleep and
// clock_nanosleep in this program, for the benchmark's thread only.
//
// BM_SerialFloor makes the status-only exchange with the same system calls
// and no library at all: the kernel's own cost of driving the
// pseudo-terminal, below which no library can go on this machine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "bench/syscall_counter.h"
#include "divor.h"
#include "link/links.h"
#include "link/reader_handle.h"
#include "sim/virtual_reader.h"

namespace {

constexpr uint8_t kReadFullBlock[] = {0x00, 0xB0, 0x00, 0x00, 0x00};  // 259-byte answer block
constexpr uint8_t kPresence[] = {0x80, 0x17, 0x01, 0x01, 0x00};       // 6-byte answer block
constexpr double kBitsPerByte = 11;                                   // 8E1

double ThreadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Reader {
    divor::sim::VirtualReader vr;
    int32_t handle;
    Reader(int32_t baud, bool paced) {
        vr.Insert(divor::sim::MakeCard("iso7816"));
        vr.SetTraceLimit(0);
        const std::string path = vr.ServeSerial();
        handle = CT_open(path.c_str(), baud);
        uint8_t len = 0;
        uint8_t buf[255];
        const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};
        ICC_tsi_api(handle, sizeof select, select, &len, buf);
        if (paced) vr.SetUartPacing(static_cast<uint32_t>(baud));
    }
    ~Reader() {
        CT_close(handle);
        vr.Stop();
    }
};

// Args: baud, paced (0/1), full block (1) or status only (0).
void BM_SerialExchange(benchmark::State& state) {
    const auto baud = static_cast<int32_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    const bool full = state.range(2) != 0;
    const uint8_t* cmd = full ? kReadFullBlock : kPresence;
    const double block_bytes = full ? 259 : 6;
    Reader reader(baud, paced);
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
    // Command block (9 bytes) and answer block on the line.
    const double wire_us = (9 + block_bytes) * kBitsPerByte / baud * 1e6;
    state.counters["syscalls"] = static_cast<double>(divor::bench::t_calls) / n;
    state.counters["cpu_us"] = cpu_us / n;
    state.counters["wire_us"] = wire_us;
    state.counters["cpu_pct_of_wire"] = 100.0 * cpu_us / n / wire_us;
    state.SetLabel(std::string(full ? "259-byte block" : "status only") +
                   (paced ? ", paced" : ", at once"));
}
BENCHMARK(BM_SerialExchange)
    ->ArgNames({"baud", "paced", "full"})
    ->ArgsProduct({{9600, 115200}, {0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The status-only exchange by hand on the same pseudo-terminal: purge, write
// the 9-byte block, read what has come, sleep for the rest's line time, read
// the rest. Args: baud, paced (0/1).
void BM_SerialFloor(benchmark::State& state) {
    const auto baud = static_cast<int32_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    divor::sim::VirtualReader vr;
    vr.Insert(divor::sim::MakeCard("iso7816"));
    vr.SetTraceLimit(0);
    const int fd = open(vr.ServeSerial().c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 10;
    tcsetattr(fd, TCSANOW, &tio);
    if (paced) vr.SetUartPacing(static_cast<uint32_t>(baud));
    uint8_t block[260];
    const size_t block_len =
        divor::FrameSerialBlock(divor::kDefaultNad, 0x00, kPresence, sizeof kPresence, block);
    constexpr size_t kAnswerBytes = 6;
    const double byte_us = kBitsPerByte / baud * 1e6;
    divor::bench::t_calls = 0;
    double cpu_us = 0;
    for (auto _ : state) {
        const double cpu_start = ThreadCpuUs();
        divor::bench::t_counting = true;
        tcflush(fd, TCIOFLUSH);
        if (write(fd, block, block_len) != static_cast<ssize_t>(block_len)) break;
        uint8_t answer[kAnswerBytes];
        size_t got = 0;
        while (got < kAnswerBytes) {
            const ssize_t n = read(fd, answer + got, kAnswerBytes - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (got < kAnswerBytes) {
                const auto ns =
                    static_cast<long>(static_cast<double>(kAnswerBytes - got) * byte_us * 1000);
                timespec ts{0, ns};
                nanosleep(&ts, nullptr);
            }
        }
        divor::bench::t_counting = false;
        cpu_us += ThreadCpuUs() - cpu_start;
        if (got != kAnswerBytes) state.SkipWithError("no answer");
    }
    close(fd);
    vr.Stop();
    const auto n = static_cast<double>(state.iterations());
    const double wire_us = (9 + kAnswerBytes) * byte_us;
    state.counters["syscalls"] = static_cast<double>(divor::bench::t_calls) / n;
    state.counters["cpu_us"] = cpu_us / n;
    state.counters["wire_us"] = wire_us;
    state.counters["cpu_pct_of_wire"] = 100.0 * cpu_us / n / wire_us;
    state.SetLabel(std::string("status only, no library") + (paced ? ", paced" : ", at once"));
}
BENCHMARK(BM_SerialFloor)
    ->ArgNames({"baud", "paced"})
    ->ArgsProduct({{9600, 115200}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
