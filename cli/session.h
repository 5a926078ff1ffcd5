// One open reader for the length of a run: a real one on a serial port or
// USB device, or the virtual reader started in this process. Every card call
// of the tool goes through here, so --trace can show each one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/card.h"
#include "sim/card_image.h"

namespace divor::sim {
class VirtualReader;
}

namespace divor::cli {

struct GlobalOptions {
    std::optional<std::string> port;
    std::optional<int32_t> baud;
    bool shared = false;
    std::optional<std::string> sim;               // CARD[:IMAGE]
    std::optional<std::string> default_port;      // DIVOR_PORT, used when neither is given
    std::string default_card{sim::kDefaultCard};  // the virtual reader's card without either
    bool json = false;
    bool trace = false;
};

// The memory-card operations, for asking whether a card type has one.
enum class MemOp {
    kRead,
    kWrite,
    kReadProtected,
    kWriteProtected,
    kVerify,
    kChangePin,
    kReadBits,
    kWriteBits,
    kEraseBit,
};

// One argument of a call line as the library takes it: a number (in the
// text it is shown as) or bytes.
class CallArgument {
  public:
    CallArgument(std::string text) : text_(std::move(text)) {}
    CallArgument(std::span<const uint8_t> bytes);
    CallArgument(std::span<uint8_t> bytes) : CallArgument(std::span<const uint8_t>(bytes)) {}
    // The argument in the line, or a redacted run of its length.
    std::string Shown(bool secret) const;

  private:
    std::string text_;
    std::span<const uint8_t> bytes_;
    bool is_bytes_ = false;
};

class Session {
  public:
    // Opens the reader; throws UsageError (bad --sim) or LinkError.
    explicit Session(const GlobalOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Closes the reader and saves the card image; throws UsageError when the
    // image cannot be written.
    void Close();
    // Close will not save the card image: nothing was meant to change it.
    void KeepImageAsItWas() { image_path_.clear(); }

    // "virtual reader, sle4442 card" or the port name.
    const std::string& where() const { return where_; }
    // "virtual" for the reader started in this process, else the port name:
    // the "reader" field of every JSON object after the reader is opened.
    const std::string& reader_name() const { return reader_name_; }
    // The library's handle on the reader, for family commands with exports of their own.
    int32_t handle() const { return handle_; }

    uint16_t Version(std::vector<uint8_t>& text);
    uint16_t Present();
    uint16_t Reset(std::vector<uint8_t>& atr);
    // One T=0 command as it stands.
    uint16_t Apdu(std::span<const uint8_t> command, std::vector<uint8_t>& answer);
    // A short APDU of case 1 to 4 as applications write it: sent the way T=0
    // takes it, its answer completed after 61xx and fetched again after 6Cxx.
    uint16_t ApduByCase(std::span<const uint8_t> command, std::vector<uint8_t>& answer);
    uint16_t MemGetType(uint8_t& type);
    uint16_t MemReset(std::vector<uint8_t>& atr);
    uint16_t Read(int32_t address, std::span<uint8_t> out);
    uint16_t Write(int32_t address, std::span<const uint8_t> data);
    uint16_t ReadProtected(int32_t address, int32_t length, std::span<uint8_t> pairs);
    uint16_t WriteProtected(int32_t address, std::span<const uint8_t> pairs);
    uint16_t Verify(uint8_t selector, std::span<uint8_t> code);
    uint16_t ChangePin(uint8_t selector, std::span<const uint8_t> old_code,
                       std::span<const uint8_t> new_code);
    uint16_t ReadBits(int32_t bit_address, std::span<uint8_t> bits);
    uint16_t WriteBits(int32_t bit_address, std::span<const uint8_t> bits);
    uint16_t EraseBit(int32_t bit_address);
    // The write through ICC_write_bin_p that takes only an address (the
    // AT88SC102/1604 family's raised write; a negative one counts clock
    // steps from the card's address counter).
    uint16_t RaisedWrite(int32_t bit_address);
    // Names the memory-card type (MEM_SetType, no traffic) and keeps it for
    // the run, until the card is detected again.
    uint16_t SetMemType(uint8_t type);
    // AT88SC1608-class authentication with the host random and the secret seed.
    uint16_t At1608Auth(std::span<const uint8_t, 8> random, std::span<const uint8_t, 8> seed);

    // The memory-card type, detected on first use and kept for the run:
    // detecting again would reset the card and drop a presented code.
    uint8_t MemType();
    // Whether the detected card type has the operation at all.
    bool Supports(MemOp op) const;
    // Throws unless sw is 9000. 6FF0 is told apart: an operation the card
    // type lacks, a card that did not answer, or a reader that does not
    // answer (then a LinkError).
    void CheckMem(uint16_t sw, MemOp op, const std::string& what);
    // Resets the card once per session (before its first APDU): a reset
    // between commands would end what an earlier command started.
    void ResetOnce();
    // True when the reader answers its version command.
    bool ReaderAnswers();

  private:
    void StartVirtualReader(const std::string& what);
    [[noreturn]] void ThrowNotAnswering();
    // --trace: "> CALL ARGS..." for a library call, its secret arguments
    // redacted.
    void TraceCall(std::string_view call, std::initializer_list<CallArgument> args = {}) const;
    uint16_t TraceAnswer(uint16_t sw, std::span<const uint8_t> data = {}) const;

    std::unique_ptr<sim::VirtualReader> virtual_reader_;
    sim::ImageFileLock image_lock_;
    std::string image_path_;
    int32_t handle_ = -1;
    bool trace_calls_ = false;
    std::string where_;
    std::string reader_name_ = "virtual";
    std::optional<uint8_t> mem_type_;
    bool card_reset_ = false;     // the card has been reset in this session
    bool code_accepted_ = false;  // a code presentation answered 9000 in this session
};

}  // namespace divor::cli
