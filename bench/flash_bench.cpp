// Writes and reads the whole serial flash card (540,672 bytes) through the
// exported functions against the virtual reader over a pseudo-terminal, and
// prints the time and the bytes on the wire per data byte.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "divor.h"
#include "sim/virtual_reader.h"

namespace {

constexpr uint32_t kCapacity = 2048 * 264;

size_t WireBytes(const divor::sim::VirtualReader& vr) {
    size_t n = 0;
    for (const divor::sim::TraceEntry& e : vr.Trace()) n += e.bytes.size();
    return n;
}

}  // namespace

int main() {
    divor::sim::VirtualReader vr;
    // Every exchange of a whole write or read counts, not only the most
    // recent ones the trace keeps by default.
    vr.SetTraceLimit(std::numeric_limits<size_t>::max());
    vr.Insert(divor::sim::MakeCard("flash45db041"));
    const std::string path = vr.ServeSerial();
    const int32_t h = CT_open(path.c_str(), 9600);
    if (h == -1) return 1;
    uint8_t type = 0;
    if (MEM_GetType(h, &type) != 0x9000 || type != 20) return 1;

    std::vector<uint8_t> data(kCapacity);
    std::vector<uint8_t> back(kCapacity);
    for (uint32_t i = 0; i < kCapacity; ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));

    const auto run = [&](const char* what, auto op) {
        vr.ClearTrace();
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t sw = op();
        const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
        const size_t commands = vr.Commands().size();
        const size_t wire = WireBytes(vr);
        std::printf("%-6s sw %04X  %.2f s  %zu exchanges  %.1f us/exchange  %.2f wire bytes/byte\n",
                    what, static_cast<unsigned>(sw), s.count(), commands,
                    s.count() * 1e6 / static_cast<double>(commands),
                    static_cast<double>(wire) / kCapacity);
        return sw == 0x9000;
    };
    bool ok = run("write", [&] { return ICC_write_bin(h, 0, kCapacity, data.data()); });
    ok = run("read", [&] { return ICC_read_bin(h, 0, kCapacity, back.data()); }) && ok;
    ok = ok && back == data;
    std::printf("round trip %s\n", ok ? "equal" : "DIFFERS");
    CT_close(h);
    vr.Stop();
    return ok ? 0 : 1;
}
