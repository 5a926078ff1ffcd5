// The virtual reader: the reader's block protocol on a pseudo-terminal (serial
// link) or a packet socket (USB link), its own commands and register area,
// the contact-script interpreter and one card slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.h"
#include "sim/contacts.h"

namespace divor::sim {

// What the reader sends back for one command.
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

    static Reply Status(uint16_t sw, std::vector<uint8_t> bytes = {});
    static Reply Level(bool high) {
        Reply r;
        r.pcb = high ? 0x01 : 0x00;
        return r;
    }
};

// Reader statuses of its own.
inline constexpr uint16_t kSwReaderOk = 0x9000;
inline constexpr uint16_t kSwNoCard = 0x6401;        // presence, reset or script without a card
inline constexpr uint16_t kSwBadScript = 0x6700;     // malformed contact script or register command
inline constexpr uint16_t kSwUnknownReader = 0x6D00; // unknown reader command
inline constexpr uint16_t kSwNotMicroprocessor = 0x6A81;  // reset or APDU to a memory card

// Register addresses with a meaning of their own.
inline constexpr uint16_t kRegHeldCount = 0x4800;    // answer bytes held back
inline constexpr uint16_t kRegHeldAnswer = 0xD980;   // read: fetch the held bytes
inline constexpr uint16_t kRegCommandTail = 0xFE70;  // write: tail of a long command
inline constexpr uint16_t kRegWaitTime = 0x5600;     // wait time in seconds

struct TraceEntry {
    char direction;  // '>' towards the reader, '<' from the reader
    std::vector<uint8_t> bytes;
    double ms;  // since the reader was created
};

// A test's say over one command: return a reply to send it instead of what
// the reader would answer, or nothing to let the reader answer.
using CommandHook = std::function<std::optional<Reply>(std::span<const uint8_t> cmd)>;

class VirtualReader {
public:
    VirtualReader();
    ~VirtualReader();
    VirtualReader(const VirtualReader&) = delete;
    VirtualReader& operator=(const VirtualReader&) = delete;

    // ---- card slot
    void Insert(std::unique_ptr<Card> card);
    std::unique_ptr<Card> Remove();
    bool HasCard() const;
    // Runs `fn` on the inserted card (nullptr without one) under the reader's lock.
    void WithCard(const std::function<void(Card*)>& fn);

    // ---- serving; each returns the path an application opens
    std::string ServeSerial();                                // pseudo-terminal slave
    std::string ServeUsb(const std::string& dir, int number); // SOCK_SEQPACKET socket dir/rudurN
    std::string ServeUsbPty();  // USB packets on a pseudo-terminal, one write each
    void Stop();

    // ---- programming for tests
    void SetHook(CommandHook hook);
    void SetVersionText(std::string text);
    void SetWaitedWork(uint32_t ms);  // how long an 80 CE command runs
    uint8_t Register(uint16_t address) const;
    void SetRegister(uint16_t address, uint8_t value);

    // ---- trace
    std::vector<TraceEntry> Trace() const;  // wire bytes, both directions
    std::vector<std::vector<uint8_t>> Commands() const;  // reader commands received
    void ClearTrace();
    void TraceTo(FILE* out);  // also print every exchange there (nullptr: off)

    // One command, whatever the transport.
    Reply Handle(std::span<const uint8_t> cmd);

private:
    struct Transport;
    Reply HandleLocked(std::span<const uint8_t> cmd);
    Reply ReaderCommand(std::span<const uint8_t> cmd);
    Reply CardCommand(std::vector<uint8_t> apdu);
    void Record(char direction, std::span<const uint8_t> bytes);
    std::string Start(std::unique_ptr<Transport> t);
    void ServeLoop(Transport* t);
    void AnswerUsbPacket(std::span<const uint8_t> in,
                         const std::function<void(std::span<const uint8_t>)>& send);

    mutable std::mutex mu_;
    std::unique_ptr<Card> card_;
    ContactBus bus_;
    CommandHook hook_;
    std::string version_text_ = "VIRTUAL READER 2.4";
    uint32_t waited_work_ms_ = 0;
    std::vector<uint8_t> registers_;
    std::vector<uint8_t> held_answer_;   // T=0 answer bytes beyond the block
    std::vector<uint8_t> command_tail_;  // T=0 command bytes beyond the block
    std::vector<TraceEntry> trace_;
    std::vector<std::vector<uint8_t>> commands_;
    FILE* trace_out_ = nullptr;
    double start_ms_ = 0;
    std::vector<std::unique_ptr<Transport>> transports_;
};

}  // namespace divor::sim
