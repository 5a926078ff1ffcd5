// System calls and CPU time per serial exchange against the virtual reader on
// a pseudo-terminal: the library's block link (one write per block, answers
// read ahead through a small buffer) and, for comparison, the same exchange
// moved one byte per request.
//
// The calls are counted by wrapping read, write, poll and tcflush in this
// program; only the benchmark's own thread is counted (the virtual reader
// runs in another thread of the same process).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "divor.h"
#include "link/links.h"
#include "sim/virtual_reader.h"

namespace {

thread_local bool t_counting = false;
thread_local uint64_t t_calls = 0;

template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    if (t_counting) ++t_calls;
    return real(fd, buf, n);
}
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (t_counting) ++t_calls;
    return real(fd, buf, n);
}
extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static auto real = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    if (t_counting) ++t_calls;
    return real(fds, n, timeout);
}
extern "C" int tcflush(int fd, int what) {
    static auto real = Next<int (*)(int, int)>("tcflush");
    if (t_counting) ++t_calls;
    return real(fd, what);
}

namespace {

constexpr uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};

struct Reader {
    divor::sim::VirtualReader vr;
    int32_t handle;
    Reader() {
        vr.Insert(divor::sim::MakeCard("iso7816"));
        const std::string path = vr.ServeSerial();
        handle = CT_open(path.c_str(), 115200);
        uint8_t len = 0;
        uint8_t buf[255];
        const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};
        ICC_tsi_api(handle, sizeof select, select, &len, buf);
    }
    ~Reader() {
        CT_close(handle);
        vr.Stop();
    }
};

// The same exchange with every byte its own request, as a link without a
// read-ahead buffer would move it.
uint16_t BytewiseExchange(divor::ReaderHandle& r, const uint8_t* cmd, uint8_t len, uint8_t* resp,
                          uint8_t& resp_len) {
    using namespace divor::platform;
    PurgePort(r.OsHandle);
    uint8_t block[260];
    const size_t n = divor::FrameSerialBlock(r.Nad, 0, cmd, len, block);
    for (size_t i = 0; i < n; ++i) WriteSerial(r.OsHandle, block + i, 1);
    uint8_t head[3];
    for (uint8_t& b : head) {
        if (ReadSerial(r.OsHandle, &b, 1, 1000) != 1) return 0xFFFF;
    }
    uint8_t data[256];
    for (size_t i = 0; i < head[2] + 1u; ++i) {
        if (ReadSerial(r.OsHandle, data + i, 1, 1000) != 1) return 0xFFFF;
    }
    resp_len = static_cast<uint8_t>(head[2] - 2);
    std::memcpy(resp, data, resp_len);
    return static_cast<uint16_t>(data[head[2] - 2] << 8 | data[head[2] - 1]);
}

void Report(benchmark::State& state) {
    state.counters["syscalls/exchange"] = benchmark::Counter(
        static_cast<double>(t_calls), benchmark::Counter::kAvgIterations);
    t_calls = 0;
}

void BM_SerialExchange(benchmark::State& state) {
    Reader reader;
    uint8_t len = 0;
    uint8_t buf[255];
    t_calls = 0;
    for (auto _ : state) {
        t_counting = true;
        const int32_t sw = ICC_tsi_api(reader.handle, sizeof kReadBinary, kReadBinary, &len, buf);
        t_counting = false;
        if (sw != 0x9000) state.SkipWithError("exchange failed");
    }
    Report(state);
}
BENCHMARK(BM_SerialExchange)->MeasureProcessCPUTime()->UseRealTime();

void BM_SerialExchangeBytewise(benchmark::State& state) {
    Reader reader;
    divor::HandleRef r = divor::LookupReader(reader.handle);
    uint8_t len = 0;
    uint8_t buf[255];
    t_calls = 0;
    for (auto _ : state) {
        t_counting = true;
        const uint16_t sw = BytewiseExchange(*r, kReadBinary, sizeof kReadBinary, buf, len);
        t_counting = false;
        if (sw != 0x9000) state.SkipWithError("exchange failed");
    }
    Report(state);
}
BENCHMARK(BM_SerialExchangeBytewise)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
