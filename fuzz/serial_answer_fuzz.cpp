// Feeds arbitrary answer bytes from a virtual reader to the serial link and
// the T=0 and text entry points: whatever the reader sends, the library must
// stay within its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "divor.h"
#include "sim/virtual_reader.h"

namespace {

struct Setup {
    divor::sim::VirtualReader vr;
    int32_t handle;
    std::vector<uint8_t> next;
    Setup() {
        vr.SetHook([this](std::span<const uint8_t>) {
            divor::sim::Reply r;
            r.wire = divor::sim::Reply::Wire::kRaw;
            r.raw = next;
            return std::optional<divor::sim::Reply>(r);
        });
        const std::string path = vr.ServeSerial();
        handle = CT_open(path.c_str(), 9600);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    // Only well-formed lengths are worth the time: a short answer waits out
    // the byte timeout.
    if (size < 4 || size != 4u + data[2]) return 0;
    s.next.assign(data, data + size);
    uint8_t len = 0;
    uint8_t resp[255];
    const uint8_t cmd[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    ICC_tsi_api(s.handle, 5, cmd, &len, resp);
    int32_t long_len = 0;
    uint8_t long_resp[256];
    ICC_tsi_apiT0(s.handle, 5, cmd, &long_len, long_resp);
    char text[513];
    ICC_tsi_apiVB(s.handle, 0, "00B0000000", &long_len, text);
    return 0;
}
