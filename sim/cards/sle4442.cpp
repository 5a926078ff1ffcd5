// An SLE4442-class memory card: 256 bytes of main memory, a protection bit
// for each of the first 32 bytes, and a security memory of an error counter
// and a 3-byte code.
//
// The chip works on three contacts. A reset is RST high with a clock pulse;
// when RST falls the chip puts out its answer to reset, a bit per falling CLK
// edge, least significant bit first. A command is 24 bits (control, address,
// data; least significant bit first) taken on rising CLK edges between a
// start condition (I/O falling while CLK is high) and a stop condition (I/O
// rising while CLK is high). After the stop, a read command puts out one bit
// per falling CLK edge up to the end of its area and releases I/O on the next
// falling edge; an update holds I/O low from the first falling edge for the
// clock pulses of its erase and write cycles. A command the chip refuses
// leaves I/O released.
//
// Updates of main memory, code and protection need the code presented since
// the last reset. Presenting it: clear a bit of the error counter (allowed at
// any time while a bit is left), compare the three code bytes, and only then
// may the counter be set back.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/cards/code_gate.h"

namespace divor::sim {
namespace {

constexpr size_t kMemorySize = 256;
constexpr size_t kProtectedBytes = 32;
constexpr size_t kSecuritySize = 4;
constexpr uint8_t kCounterBits = 0x07;
constexpr std::array<uint8_t, 4> kAnswerToReset = {0xA2, 0x13, 0x10, 0x91};

// Control bytes.
constexpr uint8_t kReadMain = 0x30;
constexpr uint8_t kReadSecurity = 0x31;
constexpr uint8_t kCompare = 0x33;
constexpr uint8_t kReadProtection = 0x34;
constexpr uint8_t kUpdateMain = 0x38;
constexpr uint8_t kUpdateSecurity = 0x39;
constexpr uint8_t kWriteProtection = 0x3C;

// Clock pulses of the processing, after the one that starts it.
constexpr unsigned kEraseAndWritePulses = 254;
constexpr unsigned kWritePulses = 124;
constexpr unsigned kComparePulses = 2;

constexpr std::string_view kSectionMemory = "memory";
constexpr std::string_view kSectionProtection = "protection";
constexpr std::string_view kSectionSecurity = "security";

// Pulses needed to turn `from` into `to`: an erase when a bit goes to 1.
unsigned UpdatePulses(uint8_t from, uint8_t to) {
    return (~from & to) != 0 ? kEraseAndWritePulses : kWritePulses;
}

class Sle4442 final : public Card {
  public:
    Sle4442() {
        memory_.fill(0xFF);
        std::copy(kAnswerToReset.begin(), kAnswerToReset.end(), memory_.begin());
        protection_.fill(0xFF);
        security_ = {kCounterBits, 0xFF, 0xFF, 0xFF};
    }

    std::string_view Kind() const override { return "sle4442"; }

    void PowerOn() override {
        mode_ = Mode::kIdle;
        io_low_ = false;
        gate_.Relock();
    }

    void OnLines(uint8_t previous, uint8_t levels) override {
        const bool clk_high = LineLevel(levels, kLineClk);
        if (LineRose(previous, levels, kLineRst)) StartReset();
        if (LineFell(previous, levels, kLineRst)) EndReset();
        if (LineLevel(levels, kLineRst)) {
            if (LineRose(previous, levels, kLineClk)) ++reset_pulses_;
            return;
        }
        if (LineRose(previous, levels, kLineClk)) TakeCommandBit(LineLevel(levels, kLineIo));
        if (LineFell(previous, levels, kLineClk)) ClockFell();
        if (clk_high && LineLevel(previous, kLineClk)) {
            if (LineFell(previous, levels, kLineIo)) StartCondition();
            if (LineRose(previous, levels, kLineIo)) StopCondition();
        }
    }

    uint8_t PullsLow() const override {
        return io_low_ ? static_cast<uint8_t>(1u << kLineIo) : uint8_t{0};
    }

    std::string SaveImage() const override {
        return SaveAreas(Kind(), {{kSectionMemory, memory_},
                                  {kSectionProtection, protection_},
                                  {kSectionSecurity, security_}});
    }

    bool LoadImage(std::string_view text) override {
        auto memory = memory_;
        auto protection = protection_;
        auto security = security_;
        if (!LoadAreas(text, Kind(),
                       {{kSectionMemory, memory},
                        {kSectionProtection, protection},
                        {kSectionSecurity, security}})) {
            return false;
        }
        security[0] &= kCounterBits;
        memory_ = memory;
        protection_ = protection;
        security_ = security;
        PowerOn();
        return true;
    }

  private:
    enum class Mode {
        kIdle,        // waiting for a start condition
        kReset,       // RST high
        kCommand,     // taking command bits
        kOutgoing,    // putting out bits
        kProcessing,  // erase and write cycles, I/O held low
    };

    void StartReset() {
        mode_ = Mode::kReset;
        reset_pulses_ = 0;
        io_low_ = false;
    }

    void EndReset() {
        if (mode_ != Mode::kReset || reset_pulses_ == 0) {
            mode_ = Mode::kIdle;
            return;
        }
        gate_.Relock();
        StartOutgoing({kAnswerToReset.begin(), kAnswerToReset.end()});
        PutOutNextBit();  // the first bit is there as RST falls
    }

    void StartCondition() {
        if (mode_ != Mode::kIdle && mode_ != Mode::kCommand) return;
        mode_ = Mode::kCommand;
        command_bits_ = 0;
        command_ = 0;
    }

    void TakeCommandBit(bool high) {
        if (mode_ != Mode::kCommand) return;
        if (command_bits_ < 24 && high) command_ |= 1u << command_bits_;
        ++command_bits_;
    }

    void StopCondition() {
        if (mode_ != Mode::kCommand) return;
        mode_ = Mode::kIdle;
        if (command_bits_ < 24) return;
        Execute(static_cast<uint8_t>(command_), static_cast<uint8_t>(command_ >> 8),
                static_cast<uint8_t>(command_ >> 16));
    }

    void ClockFell() {
        if (mode_ == Mode::kOutgoing) {
            PutOutNextBit();
        } else if (mode_ == Mode::kProcessing) {
            Process();
        }
    }

    // ---- outgoing data mode
    void StartOutgoing(std::vector<uint8_t> bytes) {
        mode_ = Mode::kOutgoing;
        outgoing_ = std::move(bytes);
        next_bit_ = 0;
        io_low_ = false;
    }

    void PutOutNextBit() {
        if (next_bit_ >= outgoing_.size() * 8) {
            io_low_ = false;
            mode_ = Mode::kIdle;
            return;
        }
        io_low_ = ((outgoing_[next_bit_ / 8] >> (next_bit_ % 8)) & 1u) == 0;
        ++next_bit_;
    }

    // ---- processing mode
    void StartProcessing(unsigned pulses, std::function<void()> done) {
        mode_ = Mode::kProcessing;
        processing_started_ = false;
        pulses_left_ = pulses;
        on_processed_ = std::move(done);
    }

    void Process() {
        if (!processing_started_) {
            processing_started_ = true;
            io_low_ = true;
            return;
        }
        if (--pulses_left_ != 0) return;
        io_low_ = false;
        mode_ = Mode::kIdle;
        if (on_processed_) on_processed_();
        on_processed_ = nullptr;
    }

    // ---- commands
    void Execute(uint8_t control, uint8_t address, uint8_t data) {
        switch (control) {
            case kReadMain:
                StartOutgoing({memory_.begin() + address, memory_.end()});
                break;
            case kReadSecurity:
                StartOutgoing(ReadableSecurity());
                break;
            case kReadProtection:
                StartOutgoing({protection_.begin(), protection_.end()});
                break;
            case kUpdateMain:
                UpdateMain(address, data);
                break;
            case kUpdateSecurity:
                UpdateSecurity(address, data);
                break;
            case kCompare:
                Compare(address, data);
                break;
            case kWriteProtection:
                WriteProtection(address, data);
                break;
            default:
                break;  // not a command of this chip: ignored
        }
    }

    // The code reads as zeros until it has been presented.
    std::vector<uint8_t> ReadableSecurity() const {
        std::vector<uint8_t> out(security_.begin(), security_.end());
        if (!gate_.Unlocked()) std::fill(out.begin() + 1, out.end(), 0x00);
        return out;
    }

    bool Writable(uint8_t address) const {
        return address >= kProtectedBytes || FlagBit(protection_, address);
    }

    void UpdateMain(uint8_t address, uint8_t data) {
        if (!gate_.Unlocked() || !Writable(address)) return;
        StartProcessing(UpdatePulses(memory_[address], data),
                        [this, address, data] { memory_[address] = data; });
    }

    void UpdateSecurity(uint8_t address, uint8_t data) {
        if (address == 0) {
            UpdateErrorCounter(data);
        } else if (address < kSecuritySize && gate_.Unlocked()) {
            StartProcessing(UpdatePulses(security_[address], data),
                            [this, address, data] { security_[address] = data; });
        }
    }

    // Bits of the counter can always be cleared; setting them back needs
    // the code presented.
    void UpdateErrorCounter(uint8_t data) {
        const uint8_t old = security_[0];
        const auto wanted = static_cast<uint8_t>(data & kCounterBits);
        const auto value = gate_.Unlocked() ? wanted : static_cast<uint8_t>(old & wanted);
        StartProcessing(UpdatePulses(old, value), [this, old, value] {
            security_[0] = value;
            gate_.CounterWritten(old, value);
        });
    }

    void Compare(uint8_t address, uint8_t data) {
        if (!gate_.MayCompare() || address == 0 || address >= kSecuritySize) return;
        StartProcessing(kComparePulses, [this, address, data] {
            gate_.Compared(address, security_[address] == data);
        });
    }

    // Protects a byte, provided `data` matches what it holds.
    void WriteProtection(uint8_t address, uint8_t data) {
        if (!gate_.Unlocked() || address >= kProtectedBytes || memory_[address] != data) return;
        StartProcessing(kWritePulses, [this, address] { SetFlagBit(protection_, address, false); });
    }

    static constexpr uint8_t kAllCodeBytes = 0x0E;  // bits 1, 2, 3

    // Lasting state.
    std::array<uint8_t, kMemorySize> memory_{};
    std::array<uint8_t, kProtectedBytes / 8> protection_{};  // bit i: byte i writable
    std::array<uint8_t, kSecuritySize> security_{};          // counter, code

    // Contact state, lost with power.
    Mode mode_ = Mode::kIdle;
    bool io_low_ = false;
    unsigned reset_pulses_ = 0;
    uint32_t command_ = 0;
    unsigned command_bits_ = 0;
    std::vector<uint8_t> outgoing_;
    size_t next_bit_ = 0;
    bool processing_started_ = false;
    unsigned pulses_left_ = 0;
    std::function<void()> on_processed_;
    CodeGate gate_{kAllCodeBytes};
};

const CardRegistration kRegistration{
    "sle4442", "SLE4442-class memory card: 256 bytes, 32 protection bits, 3-byte code",
    [] { return std::make_unique<Sle4442>(); }};

}  // namespace
}  // namespace divor::sim
