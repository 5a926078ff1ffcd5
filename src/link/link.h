// A link is one row of operations (open, exchange, purge, close) with its
// own state; the record of a handle holds the row and the state, and knows
// nothing of either. Every reader command passes the classification below
// once, before any link sees it.
#pragma once

#include <cstdint>
#include <memory>

namespace divor {

// Where a command comes from, which decides what the links make of its
// bytes. Only a command given as a reader command is read for the reader's
// wait rules: card traffic may hold any bytes, and an APDU that starts like
// the wait-time write or the waited command is still one card answer.
enum class CommandSource : uint8_t {
    kCaller,  // a reader command as the caller gave it (ICC_tsi_api), or a contact script
    kReader,  // a command the library builds that the reader answers itself
    kCard,    // card traffic of the T=0 path: one answer, in a card's time
};

// A reader command as the links receive it: its bytes copied (the caller's
// answer buffer may be the command itself) and what the reader does with it.
struct ReaderCommand {
    enum class Answer : uint8_t {
        kOneBlock,  // one answer
        kSetsWait,  // 80 17 56 00 01 XX: the reader's wait time becomes XX seconds
        kWaited,    // 80 CE: empty answers until the real one, up to the wait time
    };
    uint8_t bytes[255] = {};
    uint8_t len = 0;
    Answer answer = Answer::kOneBlock;
    uint8_t wait_time = 0;     // kSetsWait: seconds
    bool resend_busy = false;  // INS 0E: resent on a busy answer
    bool is_version = false;   // 80 19: the reader's version text
    // The reader answers it without the card: it gets the reader's short
    // answer time instead of a card's.
    bool reader_answers = false;
};

ReaderCommand ClassifyCommand(uint8_t len, const uint8_t* cmd,
                              CommandSource source = CommandSource::kCaller);

// A link's own state: one per open handle, made by the row's open.
class LinkState {
  public:
    LinkState() = default;
    virtual ~LinkState() = default;
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;
};

struct Link {
    const char* name;
    // Whether a port name given to CT_open selects this link.
    bool (*takes)(const char* port);
    // Opens the port with CT_open's second parameter; nullptr on failure
    // (nothing left open).
    std::unique_ptr<LinkState> (*open)(const char* port, int32_t param);
    // One command and its answer; `resp` needs room for 255 bytes. Returns
    // the status word, 0xFFFF with `resp_len` 0 at a link failure.
    uint16_t (*exchange)(LinkState& link, uint8_t nad, const ReaderCommand& cmd, uint8_t& resp_len,
                         uint8_t* resp);
    // Drops whatever waits in either direction.
    void (*purge)(LinkState& link);
    // Closes the port; false when the system reports a failure. The state is
    // destroyed afterwards.
    bool (*close)(LinkState& link);
    // Wipes every buffer that held bytes of the last exchange.
    void (*wipe)(LinkState& link);
};

extern const Link kSerialLink;   // a serial port: "COM1", "/dev/ttyUSB0", "ttyS0"
extern const Link kUsbLink;      // "usbN": USB reader device N
extern const Link kSocketLink;   // "socket://HOST:PORT": raw TCP to a serial device server
extern const Link kRfc2217Link;  // "rfc2217://HOST:PORT": Telnet with the COM port option

// The link a port name selects: the first row that takes it, the serial
// port when none does.
const Link& LinkForPort(const char* port);

}  // namespace divor
