#include "cli/session.h"

#include <cstdio>
#include <filesystem>

#include "cli/status_text.h"
#include "cli/text.h"
#include "cli/tool.h"
#include "divor.h"
#include "sim/virtual_reader.h"

namespace divor::cli {
namespace {

constexpr int32_t kDefaultBaud = 9600;
constexpr const char* kDefaultCard = "sle4442";

bool IsUsbName(const std::string& port) {
    return port.size() == 4 && (port[0] == 'u' || port[0] == 'U') &&
           (port[1] == 's' || port[1] == 'S') && (port[2] == 'b' || port[2] == 'B') &&
           port[3] >= '0' && port[3] <= '9';
}

uint16_t Sw(int32_t result) {
    return static_cast<uint16_t>(result & 0xFFFF);
}

int32_t Len(size_t n) {
    return static_cast<int32_t>(n);
}

// The library takes a null buffer for a link failure, so an empty request
// still passes a real one and hears the card's own answer.
uint8_t g_empty[8];
const uint8_t* Buf(std::span<const uint8_t> s) {
    return s.empty() ? g_empty : s.data();
}
uint8_t* Buf(std::span<uint8_t> s) {
    return s.empty() ? g_empty : s.data();
}

}  // namespace

Session::Session(const GlobalOptions& options) {
    int32_t param = options.baud.value_or(kDefaultBaud);
    std::string port;
    if (options.port) {
        port = *options.port;
        if (IsUsbName(port)) {
            if (options.baud) throw UsageError("--baud is for serial ports; " + port + " is USB");
            param = options.shared ? 1 : 0;
        } else if (options.shared) {
            throw UsageError("--shared is for USB readers (usb0 to usb9)");
        }
        trace_calls_ = options.trace;
        where_ = port;
    } else {
        if (options.shared) throw UsageError("--shared is for USB readers (usb0 to usb9)");
        StartVirtualReader(options.sim.value_or(kDefaultCard));
        if (options.trace) virtual_reader_->TraceTo(stderr);
        port = virtual_reader_->ServeSerial();
    }
    handle_ = CT_open(port.c_str(), param);
    if (handle_ == -1) {
        if (virtual_reader_) virtual_reader_->Stop();
        throw LinkError("cannot open reader " + port);
    }
}

void Session::StartVirtualReader(const std::string& what) {
    const size_t colon = what.find(':');
    const std::string card_name = what.substr(0, colon);
    if (colon != std::string::npos) image_path_ = what.substr(colon + 1);
    virtual_reader_ = std::make_unique<sim::VirtualReader>();
    if (card_name == "none") {
        if (!image_path_.empty()) throw UsageError("--sim none takes no card image");
        where_ = "virtual reader, empty slot";
        return;
    }
    std::unique_ptr<sim::Card> card = sim::MakeCard(card_name);
    if (!card) {
        throw UsageError("unknown card '" + card_name + "' (divor cards lists them)");
    }
    if (colon != std::string::npos && image_path_.empty()) {
        throw UsageError("--sim " + what + ": the image file name is missing");
    }
    if (!image_path_.empty() && std::filesystem::exists(image_path_)) {
        if (!card->LoadImage(ReadFileText(image_path_))) {
            const std::string path = image_path_;
            image_path_.clear();  // never overwrite what we could not read
            throw UsageError(path + " is not an image of a " + card_name + " card");
        }
    }
    virtual_reader_->Insert(std::move(card));
    where_ = "virtual reader, " + card_name + " card";
}

Session::~Session() {
    try {
        Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "divor: %s\n", e.what());
    }
}

void Session::Close() {
    if (handle_ != -1) {
        CT_close(handle_);
        handle_ = -1;
    }
    if (!virtual_reader_) return;
    std::string image;
    if (!image_path_.empty()) {
        virtual_reader_->WithCard([&](sim::Card* card) {
            if (card != nullptr) image = card->SaveImage();
        });
    }
    virtual_reader_->Stop();
    virtual_reader_.reset();
    if (!image.empty()) {
        const std::string path = image_path_;
        image_path_.clear();
        WriteFileBytes(path,
                       std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
    }
}

void Session::TraceCall(const std::string& call) const {
    if (trace_calls_) std::fprintf(stderr, "> %s\n", call.c_str());
}

uint16_t Session::TraceAnswer(uint16_t sw, std::span<const uint8_t> data) const {
    if (trace_calls_) {
        std::fprintf(stderr, "< %s%s%s\n", SwText(sw).c_str(), data.empty() ? "" : "  ",
                     HexString(data).c_str());
    }
    return sw;
}

uint16_t Session::Version(std::vector<uint8_t>& text) {
    TraceCall("CT_version");
    uint8_t len = 0;
    text.assign(256, 0);
    const uint16_t sw = Sw(CT_version(handle_, &len, text.data()));
    text.resize(len);
    return TraceAnswer(sw, text);
}

uint16_t Session::Present() {
    TraceCall("ICC_present");
    mem_type_.reset();  // the library forgets the detected type too
    return TraceAnswer(Sw(ICC_present(handle_)));
}

uint16_t Session::Reset(std::vector<uint8_t>& atr) {
    TraceCall("ICC_reset");
    uint8_t len = 0;
    atr.assign(256, 0);
    const uint16_t sw = Sw(ICC_reset(handle_, &len, atr.data()));
    atr.resize(len);
    return TraceAnswer(sw, atr);
}

uint16_t Session::Apdu(std::span<const uint8_t> command, std::vector<uint8_t>& answer) {
    TraceCall("ICC_tsi_apiT0 " + HexString(command));
    int32_t len = 0;
    answer.assign(256, 0);
    const uint16_t sw =
        Sw(ICC_tsi_apiT0(handle_, Len(command.size()), command.data(), &len, answer.data()));
    answer.resize(len >= 0 && len <= 256 ? static_cast<size_t>(len) : 0);
    return TraceAnswer(sw, answer);
}

uint16_t Session::MemGetType(uint8_t& type) {
    TraceCall("MEM_GetType");
    type = 0xFF;
    const uint16_t sw = Sw(MEM_GetType(handle_, &type));
    if (sw == 0x9000) mem_type_ = type;
    const uint8_t shown[] = {type};
    return TraceAnswer(sw, shown);
}

uint16_t Session::MemReset(std::vector<uint8_t>& atr) {
    TraceCall("MEM_Reset");
    uint8_t len = 0;
    atr.assign(256, 0);
    const uint16_t sw = Sw(MEM_Reset(handle_, &len, atr.data()));
    mem_type_.reset();  // the reset ran a new detection
    atr.resize(sw == 0x9000 ? std::min<size_t>(len, 4) : 0);
    return TraceAnswer(sw, atr);
}

uint8_t Session::MemType() {
    if (mem_type_) return *mem_type_;
    uint8_t type = 0xFF;
    Check(MemGetType(type), "no memory card detected");
    return type;
}

uint16_t Session::Read(int32_t address, std::span<uint8_t> out) {
    TraceCall("ICC_read_bin " + HexAddress(address) + " " + std::to_string(out.size()));
    const uint16_t sw = Sw(ICC_read_bin(handle_, address, Len(out.size()), Buf(out)));
    return TraceAnswer(sw, sw == 0x9000 ? out : std::span<uint8_t>{});
}

uint16_t Session::Write(int32_t address, std::span<const uint8_t> data) {
    TraceCall("ICC_write_bin " + HexAddress(address) + " " + HexString(data));
    return TraceAnswer(Sw(ICC_write_bin(handle_, address, Len(data.size()), Buf(data))));
}

uint16_t Session::ReadProtected(int32_t address, int32_t length, std::span<uint8_t> pairs) {
    TraceCall("ICC_read_bin_p " + HexAddress(address) + " " + std::to_string(length));
    const uint16_t sw = Sw(ICC_read_bin_p(handle_, address, length, Buf(pairs)));
    return TraceAnswer(sw, sw == 0x9000 ? pairs : std::span<uint8_t>{});
}

uint16_t Session::WriteProtected(int32_t address, std::span<const uint8_t> pairs) {
    TraceCall("ICC_write_bin_p " + HexAddress(address) + " " + HexString(pairs));
    return TraceAnswer(Sw(ICC_write_bin_p(handle_, address, Len(pairs.size() / 2), Buf(pairs))));
}

uint16_t Session::Verify(uint8_t selector, std::span<uint8_t> code) {
    TraceCall("ICC_verify " + std::to_string(selector) + " " + HexString(code));
    return TraceAnswer(Sw(ICC_verify(handle_, selector, Buf(code))));
}

uint16_t Session::ChangePin(uint8_t selector, std::span<const uint8_t> old_code,
                            std::span<const uint8_t> new_code) {
    TraceCall("ICC_change_pin " + std::to_string(selector) + " " + HexString(old_code) + " " +
              HexString(new_code));
    return TraceAnswer(Sw(ICC_change_pin(handle_, selector, Buf(old_code), Buf(new_code))));
}

uint16_t Session::ReadBits(int32_t bit_address, std::span<uint8_t> bits) {
    TraceCall("ICC_read_bit " + std::to_string(bit_address) + " " + std::to_string(bits.size()));
    const uint16_t sw = Sw(ICC_read_bit(handle_, bit_address, Len(bits.size()), Buf(bits)));
    return TraceAnswer(sw, sw == 0x9000 ? bits : std::span<uint8_t>{});
}

uint16_t Session::WriteBits(int32_t bit_address, std::span<const uint8_t> bits) {
    TraceCall("ICC_write_bit " + std::to_string(bit_address) + " " + HexString(bits));
    return TraceAnswer(Sw(ICC_write_bit(handle_, bit_address, Len(bits.size()), Buf(bits))));
}

uint16_t Session::EraseBit(int32_t bit_address) {
    TraceCall("ICC_erase_bit " + std::to_string(bit_address));
    return TraceAnswer(Sw(ICC_erase_bit(handle_, bit_address)));
}

}  // namespace divor::cli
