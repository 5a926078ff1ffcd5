// The virtual reader: the reader's block protocol on a pseudo-terminal (serial
// link) or a packet socket (USB link), its own commands and register area,
// the contact-script interpreter and one card slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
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
#include "sim/reply.h"

namespace divor::sim {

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

// The line settings the reader's port runs at, as the application (or a
// serial device server in front of it) set them. Parity: 'N', 'E', 'O', 'M'
// or 'S'; a pseudo-terminal keeps no parity and reports 'N'.
struct LineSettings {
    uint32_t baud = 0;
    uint8_t data_bits = 0;
    char parity = '?';
    uint8_t stop_bits = 0;
};

// How a TCP port serves the reader: raw bytes, or Telnet with the COM port
// option of RFC 2217 (line settings, purge) and 0xFF doubled both ways.
enum class TcpMode { kRaw, kRfc2217 };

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
    std::string ServeSerial();  // pseudo-terminal slave
    // SOCK_SEQPACKET socket dir/rudurN. It serves one client at a time; a
    // shared device serves several, as long as none of them opened it
    // exclusively (the library says so in its client address).
    std::string ServeUsb(const std::string& dir, int number, bool shared = false);
    std::string ServeUsbPty();  // USB packets on a pseudo-terminal, one write each
    // The serial block protocol on a TCP port of the loopback address (IPv6
    // with `ipv6`; `port` 0: one the system picks), one client at a time (a
    // second one is closed at once, as a server with its port in use does).
    // Returns the name CT_open takes:
    // "socket://127.0.0.1:PORT" or "rfc2217://[::1]:PORT".
    std::string ServeTcp(TcpMode mode, bool ipv6 = false, uint16_t port = 0);
    // The line settings of the first serial transport: a TCP port in RFC 2217
    // mode reports what its client set, a pseudo-terminal its own settings.
    LineSettings Line() const;
    // After the next answer the TCP client's connection is closed (a server
    // that goes away mid-answer, with a raw reply cut short).
    void HangUpAfterNextReply();
    void Stop();

    // ---- programming for tests
    void SetHook(CommandHook hook);
    void SetVersionText(std::string text);
    void SetWaitedWork(uint32_t ms);  // how long an 80 CE command runs
    // Serial answers delivered byte by byte at the line's pace for `baud`
    // (11 bits a byte, 8E1), as a real reader's UART sends them; 0: at once.
    void SetUartPacing(uint32_t baud);
    uint8_t Register(uint16_t address) const;
    void SetRegister(uint16_t address, uint8_t value);

    // ---- trace: the most recent exchanges only (kDefaultTraceLimit entries
    // each of wire bytes and of commands unless set otherwise; 0 keeps none)
    static constexpr size_t kDefaultTraceLimit = 8192;
    void SetTraceLimit(size_t entries);
    std::vector<TraceEntry> Trace() const;               // wire bytes, both directions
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
    void AdmitUsbClient(Transport& t);
    // Takes every whole block from `pending` and answers it through `put`;
    // false when the reader was stopped meanwhile.
    bool ServeBlocks(std::vector<uint8_t>& pending, int wake_fd,
                     const std::function<void(std::span<const uint8_t>)>& put);
    void ServeTcpClient(Transport& t);
    // Telnet: the data bytes of `in`; answers the client's negotiation.
    std::vector<uint8_t> TelnetDecode(Transport& t, std::span<const uint8_t> in);
    // False when the reader was stopped while it worked on the answer.
    bool AnswerUsbPacket(std::span<const uint8_t> in, int wake_fd,
                         const std::function<void(std::span<const uint8_t>)>& send);

    mutable std::mutex mu_;
    std::unique_ptr<Card> card_;
    ContactBus bus_;
    CommandHook hook_;
    std::string version_text_ = "VIRTUAL READER 2.4";
    uint32_t waited_work_ms_ = 0;
    std::atomic<uint32_t> uart_byte_ns_{0};
    std::atomic<bool> hang_up_after_reply_{false};
    LineSettings telnet_line_;
    std::vector<uint8_t> registers_;
    std::vector<uint8_t> held_answer_;   // T=0 answer bytes beyond the block
    std::vector<uint8_t> command_tail_;  // T=0 command bytes beyond the block
    size_t trace_limit_ = kDefaultTraceLimit;
    std::deque<TraceEntry> trace_;
    std::deque<std::vector<uint8_t>> commands_;
    FILE* trace_out_ = nullptr;
    double start_ms_ = 0;
    std::vector<std::unique_ptr<Transport>> transports_;
};

}  // namespace divor::sim
