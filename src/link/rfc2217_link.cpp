// "rfc2217://HOST:PORT": the block protocol over Telnet with the COM port
// option (RFC 2217) to a serial device server. At opening the link asks the
// server for the rate CT_open was given, 8 data bits, even parity, one stop
// bit and no flow control, and opens only when the server confirms each of
// them. Data bytes 0xFF are doubled both ways. Before each command the
// server is asked to drop what its port has received (PURGE-DATA); the data
// before the server's confirmation is dropped as well, so that only bytes
// the reader sent after the purge make up the answer.
#include <cstring>
#include <memory>

#include "common/telnet.h"
#include "common/wipe.h"
#include "link/tcp_stream.h"
#include "platform/platform.h"

namespace divor {
namespace {

constexpr char kScheme[] = "rfc2217://";

using namespace telnet;

bool Wanted(uint8_t option) {
    return option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
}

class TelnetStream final : public TcpStream {
  public:
    bool Open(const char* address, int32_t baud);

    bool Write(const uint8_t* data, size_t len) override;
    void Purge() override;
    void WipeOwn() override {
        WipeObject(out_);
        WipeObject(sb_);
    }

  protected:
    size_t Decode(uint8_t* buf, size_t len) override;

  private:
    enum class State : uint8_t { kData, kAfterIac, kVerb, kInSb, kInSbAfterIac };

    // Adds a COM port command with its value bytes to the output.
    void QueueComPort(uint8_t command, const uint8_t* value, size_t len);
    void QueueByte(uint8_t b) {
        if (out_len_ < sizeof out_) out_[out_len_++] = b;
    }
    void QueueData(uint8_t b) {
        QueueByte(b);
        if (b == kIac) QueueByte(kIac);
    }
    void QueueVerb(uint8_t verb, uint8_t option) {
        QueueByte(kIac);
        QueueByte(verb);
        QueueByte(option);
    }
    bool Flush() {
        const bool sent = out_len_ == 0 || WriteRaw(out_, out_len_);
        out_len_ = 0;
        return sent;
    }
    void Negotiate(uint8_t verb, uint8_t option);
    void Subnegotiation();
    // Reads until `done()` holds, each read waiting up to one per-byte time.
    template <typename Done>
    bool AwaitServer(Done done);

    State state_ = State::kData;
    uint8_t verb_ = 0;
    uint8_t sb_[16] = {};
    size_t sb_len_ = 0;
    uint8_t out_[16 + 2 * (3 + 255 + 1)] = {};
    size_t out_len_ = 0;
    bool sent_do_[256] = {};
    bool sent_will_[256] = {};
    bool sent_refusal_[2][256] = {};
    bool com_port_on_ = false;
    bool com_port_refused_ = false;
    bool server_purges_ = false;
    bool awaiting_purge_ = false;  // data before the server's confirmation is stale
    unsigned purges_confirmed_ = 0;
    // What the server confirmed; 0 until it did.
    uint32_t baud_ = 0;
    uint8_t data_size_ = 0;
    uint8_t parity_ = 0;
    uint8_t stop_size_ = 0;
};

void TelnetStream::QueueComPort(uint8_t command, const uint8_t* value, size_t len) {
    QueueByte(kIac);
    QueueByte(kSb);
    QueueByte(kOptComPort);
    QueueByte(command);
    for (size_t i = 0; i < len; ++i) QueueData(value[i]);
    QueueByte(kIac);
    QueueByte(kSe);
}

void TelnetStream::Negotiate(uint8_t verb, uint8_t option) {
    switch (verb) {
        case kWill:
            if (Wanted(option) && option != kOptComPort) {
                if (!sent_do_[option]) QueueVerb(kDo, option);
                sent_do_[option] = true;
            } else if (!sent_refusal_[0][option]) {
                QueueVerb(kDont, option);
                sent_refusal_[0][option] = true;
            }
            break;
        case kDo:
            if (Wanted(option)) {
                if (!sent_will_[option]) QueueVerb(kWill, option);
                sent_will_[option] = true;
                if (option == kOptComPort) com_port_on_ = true;
            } else if (!sent_refusal_[1][option]) {
                QueueVerb(kWont, option);
                sent_refusal_[1][option] = true;
            }
            break;
        case kDont:
            if (option == kOptComPort) com_port_refused_ = true;
            break;
        default:  // WONT: nothing to answer
            break;
    }
    (void)Flush();
}

void TelnetStream::Subnegotiation() {
    if (sb_len_ < 2 || sb_[0] != kOptComPort) return;
    const uint8_t* value = sb_ + 2;
    const size_t len = sb_len_ - 2;
    switch (sb_[1]) {
        case kServerOffset + kSetBaudRate:
            if (len >= 4) {
                baud_ = static_cast<uint32_t>(value[0]) << 24 |
                        static_cast<uint32_t>(value[1]) << 16 |
                        static_cast<uint32_t>(value[2]) << 8 | value[3];
            }
            break;
        case kServerOffset + kSetDataSize:
            if (len >= 1) data_size_ = value[0];
            break;
        case kServerOffset + kSetParity:
            if (len >= 1) parity_ = value[0];
            break;
        case kServerOffset + kSetStopSize:
            if (len >= 1) stop_size_ = value[0];
            break;
        case kServerOffset + kPurgeData:
            ++purges_confirmed_;
            awaiting_purge_ = false;
            break;
        default:  // line and modem state notices
            break;
    }
}

size_t TelnetStream::Decode(uint8_t* buf, size_t len) {
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = buf[i];
        switch (state_) {
            case State::kData:
                if (b == kIac) {
                    state_ = State::kAfterIac;
                } else if (!awaiting_purge_) {
                    buf[out++] = b;
                }
                break;
            case State::kAfterIac:
                if (b == kIac) {
                    if (!awaiting_purge_) buf[out++] = b;
                    state_ = State::kData;
                } else if (b == kSb) {
                    sb_len_ = 0;
                    state_ = State::kInSb;
                } else if (b >= kWill) {
                    verb_ = b;
                    state_ = State::kVerb;
                } else {
                    state_ = State::kData;  // NOP, GA and the like
                }
                break;
            case State::kVerb:
                Negotiate(verb_, b);
                state_ = State::kData;
                break;
            case State::kInSb:
                if (b == kIac) {
                    state_ = State::kInSbAfterIac;
                } else if (sb_len_ < sizeof sb_) {
                    sb_[sb_len_++] = b;
                }
                break;
            case State::kInSbAfterIac:
                if (b == kSe) {
                    Subnegotiation();
                    state_ = State::kData;
                } else {
                    if (b == kIac && sb_len_ < sizeof sb_) sb_[sb_len_++] = b;
                    state_ = State::kInSb;
                }
                break;
        }
    }
    return out;
}

template <typename Done>
bool TelnetStream::AwaitServer(Done done) {
    uint8_t scratch[256];
    while (!done()) {
        if (com_port_refused_) return false;
        const long got = ReadRaw(scratch, sizeof scratch, kByteTimeoutMs);
        if (got <= 0) return false;
        // Data from the port before the line is set up belongs to no command.
        (void)Decode(scratch, static_cast<size_t>(got));
    }
    return true;
}

bool TelnetStream::Open(const char* address, int32_t baud) {
    if (baud <= 0 || !Connect(address, baud)) return false;
    QueueVerb(kWill, kOptBinary);
    QueueVerb(kDo, kOptBinary);
    QueueVerb(kWill, kOptSuppressGoAhead);
    QueueVerb(kDo, kOptSuppressGoAhead);
    QueueVerb(kWill, kOptComPort);
    sent_will_[kOptBinary] = sent_do_[kOptBinary] = true;
    sent_will_[kOptSuppressGoAhead] = sent_do_[kOptSuppressGoAhead] = true;
    sent_will_[kOptComPort] = true;
    if (!Flush() || !AwaitServer([&] { return com_port_on_; })) return false;

    const auto rate = static_cast<uint32_t>(baud);
    const uint8_t rate_bytes[4] = {static_cast<uint8_t>(rate >> 24),
                                   static_cast<uint8_t>(rate >> 16),
                                   static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    const uint8_t eight = 8;
    const uint8_t even = kParityEven;
    const uint8_t one = kOneStopBit;
    const uint8_t no_flow = kNoFlowControl;
    const uint8_t none = 0;
    QueueComPort(kSetBaudRate, rate_bytes, sizeof rate_bytes);
    QueueComPort(kSetDataSize, &eight, 1);
    QueueComPort(kSetParity, &even, 1);
    QueueComPort(kSetStopSize, &one, 1);
    QueueComPort(kSetControl, &no_flow, 1);
    // No line or modem state notices: nothing of the link waits for them.
    QueueComPort(kSetLineStateMask, &none, 1);
    QueueComPort(kSetModemStateMask, &none, 1);
    if (!Flush() ||
        !AwaitServer([&] { return baud_ != 0 && data_size_ && parity_ && stop_size_; })) {
        return false;
    }
    // A server that runs another setting than asked for is refused, as a
    // serial port that keeps another rate is.
    if (baud_ != rate || data_size_ != eight || parity_ != even || stop_size_ != one) {
        return false;
    }
    // Whether the server confirms a purge: one that does not is purged on
    // this side only.
    const uint8_t received = kPurgeReceived;
    QueueComPort(kPurgeData, &received, 1);
    if (!Flush()) return false;
    server_purges_ = AwaitServer([&] { return purges_confirmed_ > 0; });
    return !Broken();
}

void TelnetStream::Purge() {
    TcpStream::Purge();
    if (!server_purges_) return;
    // Goes out with the next command, in the same write.
    const uint8_t received = kPurgeReceived;
    QueueComPort(kPurgeData, &received, 1);
    awaiting_purge_ = true;
}

bool TelnetStream::Write(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) QueueData(data[i]);
    return Flush();
}

bool Takes(const char* port) {
    return HasScheme(port, kScheme);
}

std::unique_ptr<LinkState> OpenLink(const char* port, int32_t baud) {
    auto stream = std::make_unique<TelnetStream>();
    if (!stream->Open(port + sizeof kScheme - 1, baud)) return nullptr;
    return stream;
}

}  // namespace

const Link kRfc2217Link = {"rfc2217",   Takes,       OpenLink,  StreamExchange,
                           StreamPurge, StreamClose, StreamWipe};

}  // namespace divor
