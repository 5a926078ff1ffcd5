// The AT88SC1608-class card model.
//
// Two-wire protocol on CLK and I/O, most significant bit first: a start
// condition (I/O falling while CLK is high) opens a transfer, a stop (I/O
// rising while CLK is high) ends it. Bits are taken on rising CLK edges; the
// receiver of a byte acknowledges it by holding I/O low from the falling edge
// after its eighth bit to the falling edge of the ninth clock. The card puts
// its output bits on I/O at falling CLK edges and looks at no start or stop
// while it does; a reader that does not acknowledge a byte ends the output.
//
// Commands B0 to B7 (write, read and select a user zone, verify a password,
// write and read the configuration zone, initialize and verify the
// authentication). Writes go into an 8-byte page latch whose address wraps
// inside the page; the stop starts a write cycle of 5 ms, during which the
// card acknowledges nothing.
//
// A reset (RST high with a clock pulse, then RST falling) puts out the
// answer to reset least significant bit first, a bit per falling CLK edge,
// and forgets the presented passwords, the selected zone and an
// authentication under way.
#include "sim/cards/at88sc1608.h"

#include <algorithm>
#include <memory>

#include "sim/card_image.h"

namespace divor::sim {
namespace {

// Commands.
constexpr uint8_t kWriteUser = 0xB0;
constexpr uint8_t kReadUser = 0xB1;
constexpr uint8_t kSetZone = 0xB2;
constexpr uint8_t kVerifyPassword = 0xB3;
constexpr uint8_t kWriteConfiguration = 0xB4;
constexpr uint8_t kReadConfiguration = 0xB5;
constexpr uint8_t kInitAuth = 0xB6;
constexpr uint8_t kVerifyAuth = 0xB7;

// Configuration zone.
constexpr uint8_t kControlAddress = 0x80;  // the control byte, outside the zone
constexpr uint8_t kAuthCounter = 0x20;
constexpr uint8_t kCardValue = 0x28;     // 8 bytes
constexpr uint8_t kPasswordSets = 0x40;  // 8 sets of 8 bytes
constexpr unsigned kSecureCode = 7;      // write password of set 7: configuration writes
constexpr unsigned kPasswordBytes = 3;
constexpr size_t kBlock = 8;

constexpr std::string_view kSectionUser = "user";
constexpr std::string_view kSectionConfiguration = "configuration";
constexpr std::string_view kSectionControl = "control";
constexpr std::string_view kSectionSeed = "seed";

// Password i: 0 to 7 the write passwords of sets 0 to 7, 8 to 15 the read
// passwords. Each has its attempts counter and then its 3 bytes.
uint8_t CounterOf(unsigned index) {
    const unsigned set = index % 8;
    const unsigned read = index / 8;
    return static_cast<uint8_t>(kPasswordSets + 8 * set + 4 * read);
}

bool IsPasswordByte(uint8_t address) {
    return address >= kPasswordSets && address < 0x80 && address % 4 != 0;
}

// A counter with one attempt fewer: its lowest 1 bit cleared.
uint8_t OneAttemptLess(uint8_t counter) {
    return static_cast<uint8_t>(counter & (counter - 1));
}

// ---- the authentication cipher, as the chip computes it

class Cipher {
  public:
    void Feed(uint8_t x) {
        Clock(static_cast<uint8_t>(x & 0x1F), static_cast<uint8_t>(x >> 3),
              static_cast<uint8_t>(((x << 3) | (x >> 5)) & 0x7F));
    }
    // Two output nibbles, of which the second counts.
    uint8_t Output() {
        Nibble();
        return Nibble();
    }

  private:
    static uint8_t Sum(unsigned x, unsigned y, unsigned modulus) {
        unsigned s = x + y;
        if (s > modulus) {
            s %= modulus;
            if (s == 0) s = modulus;
        }
        return static_cast<uint8_t>(s);
    }
    static uint8_t RotateLeft(uint8_t x, unsigned width) {
        const unsigned mask = (1u << width) - 1;
        const unsigned v = x;
        return static_cast<uint8_t>(((v << 1) | (v >> (width - 1))) & mask);
    }
    template <size_t N>
    static void ShiftIn(std::array<uint8_t, N>& cells, uint8_t first) {
        for (size_t i = N - 1; i > 0; --i) cells[i] = cells[i - 1];
        cells[0] = first;
    }

    void Clock(uint8_t a, uint8_t b, uint8_t c) {
        const uint8_t r0 = Sum(r_[3], RotateLeft(r_[6], 5), 31);
        const auto r3 = static_cast<uint8_t>(r_[2] ^ a);
        ShiftIn(r_, r0);
        r_[3] = r3;
        const uint8_t s0 = Sum(s_[5], RotateLeft(s_[6], 7), 127);
        const auto s5 = static_cast<uint8_t>(s_[4] ^ c);
        ShiftIn(s_, s0);
        s_[5] = s5;
        const uint8_t t0 = Sum(t_[2], t_[4], 31);
        const auto t2 = static_cast<uint8_t>(t_[1] ^ b);
        ShiftIn(t_, t0);
        t_[2] = t2;
    }
    uint8_t Nibble() {
        Clock(0, 0, 0);
        const unsigned select = s_[0];
        const unsigned bits = ((r_[0] ^ r_[4]) & ~select) | ((t_[0] ^ t_[3]) & select);
        return static_cast<uint8_t>(bits & 0x0F);
    }

    std::array<uint8_t, 7> r_{};
    std::array<uint8_t, 7> s_{};
    std::array<uint8_t, 5> t_{};
};

}  // namespace

At88sc1608::At88sc1608() {
    user_.fill(0xFF);
    configuration_.fill(0xFF);
    control_[0] = 0xFF;
    seed_.fill(0xFF);
}

void At88sc1608::PowerOn() {
    mode_ = Mode::kIdle;
    io_low_ = false;
    busy_us_ = 0;
    zone_ = 0;
    verified_ = 0;
    auth_ready_ = false;
}

uint8_t At88sc1608::PullsLow() const {
    return io_low_ ? static_cast<uint8_t>(1u << kLineIo) : uint8_t{0};
}

void At88sc1608::Elapse(uint32_t microseconds) {
    busy_us_ = microseconds >= busy_us_ ? 0 : busy_us_ - microseconds;
}

void At88sc1608::OnLines(uint8_t previous, uint8_t levels) {
    if (LineRose(previous, levels, kLineRst)) {
        mode_ = Mode::kReset;
        reset_pulses_ = 0;
        io_low_ = false;
    }
    if (LineFell(previous, levels, kLineRst) && mode_ == Mode::kReset) {
        if (reset_pulses_ == 0) {
            mode_ = Mode::kIdle;
            return;
        }
        PowerOn();
        mode_ = Mode::kAnswerToReset;
        atr_bit_ = 0;
        PutOutBit();  // the first bit is there as RST falls
        return;
    }
    if (mode_ == Mode::kReset) {
        if (LineRose(previous, levels, kLineClk)) ++reset_pulses_;
        return;
    }
    const bool clk_held_high = LineLevel(previous, kLineClk) && LineLevel(levels, kLineClk);
    if (clk_held_high && mode_ != Mode::kTransmit && mode_ != Mode::kAnswerToReset) {
        if (LineFell(previous, levels, kLineIo)) StartCondition();
        if (LineRose(previous, levels, kLineIo)) StopCondition();
    }
    if (LineRose(previous, levels, kLineClk)) ClockRose(LineLevel(levels, kLineIo));
    if (LineFell(previous, levels, kLineClk)) ClockFell();
}

void At88sc1608::StartCondition() {
    io_low_ = false;
    mode_ = Mode::kReceive;
    phase_ = Phase::kCommand;
    shift_ = 0;
    bits_ = 0;
    taken_ = 0;
    page_mask_ = 0;
}

// The end of a transfer: what it asked for happens now.
// Bits clocked in after the last acknowledged byte are dropped; a transfer
// whose last byte was refused does nothing.
void At88sc1608::StopCondition() {
    const bool completed = mode_ == Mode::kReceive || mode_ == Mode::kReaderAck;
    mode_ = Mode::kIdle;
    io_low_ = false;
    if (!completed) return;
    switch (phase_) {
        case Phase::kDone:
            if (command_ == kSetZone) zone_ = pending_zone_;
            break;
        case Phase::kWriteData:
            FinishWrite();
            break;
        case Phase::kPassword:
            if (taken_ == kPasswordBytes) FinishPassword();
            break;
        case Phase::kRandom:
            if (taken_ == kBlock) FinishInitAuth();
            break;
        case Phase::kHostAnswer:
            if (taken_ == kBlock) FinishVerifyAuth();
            break;
        default:
            break;
    }
}

void At88sc1608::ClockRose(bool io) {
    switch (mode_) {
        case Mode::kReceive:
            if (bits_ < 8) {
                shift_ = static_cast<uint8_t>(shift_ << 1 | (io ? 1 : 0));
                ++bits_;
            }
            break;
        case Mode::kAcknowledge:
            ack_clock_rose_ = true;
            break;
        case Mode::kReaderAck:
            reader_acked_ = !io;
            break;
        default:
            break;
    }
}

void At88sc1608::ClockFell() {
    switch (mode_) {
        case Mode::kAnswerToReset:
            PutOutBit();
            break;
        case Mode::kReceive:
            if (bits_ == 8) {
                if (TakeByte(shift_) && Acknowledge()) {
                    mode_ = Mode::kAcknowledge;
                    io_low_ = true;
                    ack_clock_rose_ = false;
                } else {
                    Drop();
                }
            }
            break;
        case Mode::kAcknowledge:
            if (!ack_clock_rose_) break;
            io_low_ = false;
            shift_ = 0;
            bits_ = 0;
            if (next_transmits_) {
                mode_ = Mode::kTransmit;
                out_ = ReadByte(pointer_);
                out_bit_ = 7;
                PutOutBit();
            } else {
                mode_ = Mode::kReceive;
            }
            break;
        case Mode::kTransmit:
            if (out_bit_ > 0) {
                --out_bit_;
                PutOutBit();
            } else {
                io_low_ = false;  // the ninth clock is the reader's
                mode_ = Mode::kReaderAck;
                reader_acked_ = false;
            }
            break;
        case Mode::kReaderAck:
            if (!reader_acked_) {
                mode_ = Mode::kIgnore;  // no more bytes wanted
                break;
            }
            // A user zone read wraps at the end of the zone, a configuration
            // read at the end of its 128 bytes; the control byte repeats.
            if (command_ == kReadUser) {
                pointer_ = static_cast<uint8_t>(pointer_ + 1);
            } else if (pointer_ != kControlAddress) {
                pointer_ = static_cast<uint8_t>((pointer_ + 1) & 0x7F);
            }
            out_ = ReadByte(pointer_);
            out_bit_ = 7;
            mode_ = Mode::kTransmit;
            PutOutBit();
            break;
        default:
            break;
    }
}

void At88sc1608::PutOutBit() {
    if (mode_ == Mode::kAnswerToReset) {
        if (atr_bit_ >= kAnswerToReset.size() * 8) {
            io_low_ = false;
            mode_ = Mode::kIdle;
            return;
        }
        io_low_ = ((kAnswerToReset[atr_bit_ / 8] >> (atr_bit_ % 8)) & 1u) == 0;
        ++atr_bit_;
        return;
    }
    io_low_ = ((out_ >> out_bit_) & 1u) == 0;
}

// Counts an acknowledge, or withholds the one a test asked to refuse.
bool At88sc1608::Acknowledge() {
    ++acks_;
    return refuse_at_ == 0 || acks_ != refuse_at_;
}

// A refused byte ends the transfer; what it had gathered is forgotten.
void At88sc1608::Drop() {
    mode_ = Mode::kIgnore;
    io_low_ = false;
    page_mask_ = 0;
    taken_ = 0;
    next_transmits_ = false;
}

// Decides on a received byte: true to acknowledge it. Sets what follows.
bool At88sc1608::TakeByte(uint8_t byte) {
    next_transmits_ = false;
    switch (phase_) {
        case Phase::kCommand:
            return TakeCommand(byte);
        case Phase::kReadAddress:
            pointer_ = byte;
            next_transmits_ = true;
            return true;
        case Phase::kWriteAddress:
            // The control byte changes only with the secure code presented.
            if (command_ == kWriteConfiguration && byte == kControlAddress &&
                !PasswordVerified(kSecureCode)) {
                return false;
            }
            pointer_ = byte;
            page_base_ = static_cast<uint8_t>(byte & ~7u);
            phase_ = Phase::kWriteData;
            return true;
        case Phase::kWriteData: {
            const bool user = command_ == kWriteUser;
            const bool allowed = user ? PasswordVerified(zone_)
                                      : PasswordVerified(kSecureCode) && pointer_ < kControlAddress;
            if (!allowed) return false;
            const unsigned at = pointer_ % 8u;
            page_[at] = byte;
            page_mask_ = static_cast<uint8_t>(page_mask_ | (1u << at));
            pointer_ = static_cast<uint8_t>(page_base_ + (at + 1) % 8u);
            ++taken_;
            return true;
        }
        case Phase::kZone:
            pending_zone_ = byte & 7u;
            phase_ = Phase::kDone;
            return true;
        case Phase::kDone:
            return false;  // the command takes no more bytes
        case Phase::kPasswordIndex:
            pointer_ = static_cast<uint8_t>(byte & 0x0F);
            phase_ = Phase::kPassword;
            return true;
        case Phase::kPassword:
        case Phase::kRandom:
        case Phase::kHostAnswer: {
            const size_t room = phase_ == Phase::kPassword ? kPasswordBytes : kBlock;
            if (taken_ >= room) return false;
            const bool blocked = phase_ == Phase::kHostAnswer && taken_ + 1 == kBlock &&
                                 (!auth_ready_ || configuration_[kAuthCounter] == 0);
            if (blocked) return false;
            data_[taken_++] = byte;
            return true;
        }
    }
    return false;
}

bool At88sc1608::TakeCommand(uint8_t command) {
    if (busy_us_ > 0) return false;  // a write cycle is under way
    command_ = command;
    switch (command) {
        case kWriteUser:
        case kWriteConfiguration:
            phase_ = Phase::kWriteAddress;
            return true;
        case kReadUser:
        case kReadConfiguration:
            phase_ = Phase::kReadAddress;
            return true;
        case kSetZone:
            phase_ = Phase::kZone;
            return true;
        case kVerifyPassword:
            phase_ = Phase::kPasswordIndex;
            return true;
        case kInitAuth:
            phase_ = Phase::kRandom;
            return true;
        case kVerifyAuth:
            phase_ = Phase::kHostAnswer;
            return true;
        default:
            return false;
    }
}

uint8_t At88sc1608::ReadByte(uint8_t address) const {
    if (command_ == kReadUser) return user_[zone_ * kZoneSize + address];
    if (address == kControlAddress) return control_[0];
    const auto at = static_cast<uint8_t>(address & 0x7F);
    if (IsPasswordByte(at) && !PasswordVerified(kSecureCode)) return 0x00;
    return configuration_[at];
}

bool At88sc1608::PasswordVerified(unsigned index) const {
    return ((verified_ >> index) & 1u) != 0;
}

void At88sc1608::StartWriteCycle() {
    busy_us_ = kWriteCycleUs;
}

// The page latch goes in; a configuration write at 0x80 without data takes
// the lowest 1 bit of the control byte.
void At88sc1608::FinishWrite() {
    if (command_ == kWriteConfiguration && pointer_ == kControlAddress && taken_ == 0) {
        control_[0] = OneAttemptLess(control_[0]);
        StartWriteCycle();
        return;
    }
    if (page_mask_ == 0) return;
    for (unsigned i = 0; i < 8; ++i) {
        if (((page_mask_ >> i) & 1u) == 0) continue;
        const unsigned at = page_base_ + i;
        if (command_ == kWriteUser) {
            user_[zone_ * kZoneSize + at] = page_[i];
        } else {
            configuration_[at & 0x7F] = page_[i];
        }
    }
    page_mask_ = 0;
    StartWriteCycle();
}

// A right password fills its counter again and opens what it guards; a
// wrong one costs an attempt. A counter without a 1 bit accepts nothing.
void At88sc1608::FinishPassword() {
    const unsigned index = pointer_;
    uint8_t& counter = configuration_[CounterOf(index)];
    const auto stored = configuration_.begin() + CounterOf(index) + 1;
    const bool right = counter != 0 && std::equal(data_.begin(), data_.begin() + 3, stored);
    if (right) {
        counter = 0xFF;
        verified_ = static_cast<uint16_t>(verified_ | (1u << index));
    } else {
        counter = OneAttemptLess(counter);
        verified_ = static_cast<uint16_t>(verified_ & ~(1u << index));
    }
    StartWriteCycle();
}

// The cipher runs on the card value, the random and the seed; the host
// answer it gives is what the verification must bring.
void At88sc1608::FinishInitAuth() {
    Cipher cipher;
    const auto* card_value = &configuration_[kCardValue];
    for (size_t i = 0; i < 4; ++i) {
        cipher.Feed(card_value[2 * i]);
        cipher.Feed(card_value[2 * i + 1]);
        cipher.Feed(data_[i]);
    }
    for (size_t i = 0; i < 4; ++i) {
        cipher.Feed(seed_[2 * i]);
        cipher.Feed(seed_[2 * i + 1]);
        cipher.Feed(data_[4 + i]);
    }
    for (size_t i = 0; i < kBlock; ++i) {
        const uint8_t high = cipher.Output();
        auth_card_value_[i] = static_cast<uint8_t>(high << 4 | cipher.Output());
        const uint8_t answer_high = cipher.Output();
        auth_answer_[i] = static_cast<uint8_t>(answer_high << 4 | cipher.Output());
    }
    auth_ready_ = true;
}

// The right host answer writes the new card value and fills the counter; a
// wrong one costs an attempt and leaves the card value.
void At88sc1608::FinishVerifyAuth() {
    auth_ready_ = false;
    uint8_t& counter = configuration_[kAuthCounter];
    if (std::equal(auth_answer_.begin(), auth_answer_.end(), data_.begin())) {
        counter = 0xFF;
        if (!keep_card_value_) {
            std::copy(auth_card_value_.begin(), auth_card_value_.end(),
                      configuration_.begin() + kCardValue);
        }
    } else {
        counter = OneAttemptLess(counter);
    }
    StartWriteCycle();
}

// Image: the user zones one after the other, the configuration zone, the
// control byte and the secret seed.
std::string At88sc1608::SaveImage() const {
    return SaveAreas(Kind(), {{kSectionUser, user_},
                              {kSectionConfiguration, configuration_},
                              {kSectionControl, control_},
                              {kSectionSeed, seed_}});
}

bool At88sc1608::LoadImage(std::string_view text) {
    auto user = user_;
    auto configuration = configuration_;
    auto control = control_;
    auto seed = seed_;
    if (!LoadAreas(text, Kind(),
                   {{kSectionUser, user},
                    {kSectionConfiguration, configuration},
                    {kSectionControl, control},
                    {kSectionSeed, seed}})) {
        return false;
    }
    user_ = user;
    configuration_ = configuration;
    control_ = control;
    seed_ = seed;
    PowerOn();
    return true;
}

namespace {

const CardRegistration kRegistration{
    "at88sc1608", "AT88SC1608-class card: 8 user zones of 256 bytes, passwords, authentication",
    [] { return std::make_unique<At88sc1608>(); }};

}  // namespace
}  // namespace divor::sim
