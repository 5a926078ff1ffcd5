// What the virtual reader sends back for one command, and the reader's own
// status words. A leaf: the contact-script interpreter and the card models
// build replies without knowing the reader.
#pragma once

#include <cstdint>
#include <vector>

namespace divor::sim {

struct Reply {
    enum class Wire {
        kNormal,        // a sound block (serial) or packet (USB)
        kSilent,        // nothing at all
        kBadLrc,        // serial: the check byte is wrong
        kStopAfterLen,  // serial: NAD, PCB and LEN, then nothing
        kRaw,           // `raw` exactly as it stands (serial bytes or one USB packet)
    };
    uint8_t pcb = 0x00;
    std::vector<uint8_t> data;  // answer bytes, then SW1 SW2; empty for a level answer
    Wire wire = Wire::kNormal;
    std::vector<uint8_t> raw;
    uint32_t empty_blocks_ms = 0;   // serial: empty blocks for this long before the answer
    uint32_t empty_deliveries = 0;  // USB: this many empty packets before the answer
    uint32_t delay_ms = 0;          // the reader works this long before it answers at all
    // Serial: the answer's first `pause_after` bytes, then a pause of
    // `pause_ms` on the line, then the rest (0: no pause).
    uint32_t pause_after = 0;
    uint32_t pause_ms = 0;

    static Reply Status(uint16_t sw, std::vector<uint8_t> bytes = {}) {
        Reply r;
        r.data = std::move(bytes);
        r.data.push_back(static_cast<uint8_t>(sw >> 8));
        r.data.push_back(static_cast<uint8_t>(sw & 0xFF));
        return r;
    }
    static Reply Level(bool high) {
        Reply r;
        r.pcb = high ? 0x01 : 0x00;
        return r;
    }
};

// Reader statuses of its own.
inline constexpr uint16_t kSwReaderOk = 0x9000;
inline constexpr uint16_t kSwNoCard = 0x6401;     // presence, reset or script without a card
inline constexpr uint16_t kSwBadScript = 0x6700;  // malformed contact script or register command
inline constexpr uint16_t kSwUnknownReader = 0x6D00;      // unknown reader command
inline constexpr uint16_t kSwNotMicroprocessor = 0x6A81;  // reset or APDU to a memory card

}  // namespace divor::sim
