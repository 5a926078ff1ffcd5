#include "cli/session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "cli/commands.h"
#include "cli/ports.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "cli/tool.h"
#include "divor.h"
#include "link/reader_handle.h"
#include "memcard/drivers/driver.h"
#include "reader/trace.h"
#include "sim/virtual_reader.h"
#include "src/apdu/t0_cases.h"

namespace divor::cli {
namespace {

constexpr int32_t kDefaultBaud = 9600;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void SayWaiting(const std::string& path, long holder) {
    std::fprintf(stderr, "divor: waiting for %s, held by process %ld\n", path.c_str(), holder);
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

// --trace: every exchange the library makes, on a real reader and on the
// virtual one alike, as "  TIME ms > COMMAND" and "  TIME ms < ANSWER SW".
void PrintExchange(const TraceEvent& e, void*) {
    const bool out = e.direction == TraceEvent::Direction::kToReader;
    std::string line;
    for (uint8_t b : e.bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    if (!out) {
        char sw[8];
        std::snprintf(sw, sizeof sw, " %02X %02X", e.sw >> 8, e.sw & 0xFF);
        line += sw;
    }
    std::fprintf(stderr, "%10.3f ms %c%s\n", static_cast<double>(e.elapsed_us) / 1000.0,
                 out ? '>' : '<', line.c_str());
}

// The arguments of the library calls that carry a secret (a code, a
// password, a key, a seed), by position: the one place that decides what the
// tool's own call lines hide. A secret shows as a run of the library trace's
// redaction character, two a byte, so that its length still reads.
struct SecretArguments {
    std::string_view call;
    uint32_t positions;  // bit i: argument i
};
constexpr SecretArguments kSecretArguments[] = {
    {"ICC_verify", 0b010},      // selector, code
    {"ICC_change_pin", 0b110},  // selector, old code, new code
    {"AT1608_Auth", 0b10},      // host random, seed
};

bool IsSecretArgument(std::string_view call, size_t position) {
    for (const SecretArguments& s : kSecretArguments) {
        if (s.call == call) return position < 32 && (s.positions >> position & 1u) != 0;
    }
    return false;
}

std::string Redacted(size_t characters) {
    return std::string(characters, static_cast<char>(kRedactedByte));
}

}  // namespace

CallArgument::CallArgument(std::span<const uint8_t> bytes) : bytes_(bytes), is_bytes_(true) {}

std::string CallArgument::Shown(bool secret) const {
    if (!is_bytes_) return secret ? Redacted(text_.size()) : text_;
    return secret ? Redacted(2 * bytes_.size()) : HexString(bytes_);
}

Session::Session(const GlobalOptions& options) {
    int32_t param = options.baud.value_or(kDefaultBaud);
    std::string port;
    const std::optional<std::string> chosen =
        options.port ? options.port : (options.sim ? std::nullopt : options.default_port);
    if (chosen && chosen->empty()) {
        throw UsageError(options.port ? "--port needs a reader name"
                                      : "DIVOR_PORT is set but empty: name a reader, or unset it "
                                        "to use the virtual reader");
    }
    if (chosen) {
        port = *chosen;
        // The library reads usbN and ignores what follows N: usb10 would
        // open usb1. Such a name is refused rather than taken for another.
        if (port.size() > 4 && Lower(port.substr(0, 3)) == "usb" && port[3] >= '0' &&
            port[3] <= '9') {
            throw UsageError("no reader is named " + port + ": USB readers are usb0 to usb9");
        }
        if (IsUsbName(port)) {
            if (options.baud) throw UsageError("--baud is for serial ports; " + port + " is USB");
            param = options.shared ? 1 : 0;
        } else if (options.shared) {
            throw UsageError("--shared is for USB readers (usb0 to usb9)");
        }
        where_ = port;
        reader_name_ = port;
    } else {
        if (options.shared) throw UsageError("--shared is for USB readers (usb0 to usb9)");
        StartVirtualReader(options.sim.value_or(options.default_card));
        port = virtual_reader_->ServeSerial();
        // Asked for or not, a virtual card must never pass for a real one: a
        // loop whose port variable is mistyped would "succeed" on every card.
        if (!options.sim) {
            std::fprintf(stderr,
                         "divor: no --port or DIVOR_PORT given: using the virtual reader with a "
                         "throwaway %s card\n",
                         options.default_card.c_str());
        }
    }
    trace_calls_ = options.trace;
    if (options.trace) SetTraceSink(PrintExchange, nullptr);
    handle_ = CT_open(port.c_str(), param);
    if (handle_ == -1) {
        if (virtual_reader_) {
            virtual_reader_->Stop();
            throw LinkError("cannot open the virtual reader on " + port);
        }
        const std::string path = ReaderPath(port);
        std::string why = WhyNotOpened(port);
        // The port opened and answers as a terminal, so the line settings
        // were refused: most often a rate the port or the system lacks.
        if (!IsUsbName(port) && why == "the port could not be set up") {
            why = "the port did not take " + std::to_string(param) +
                  " baud with 8 data bits, even parity and one stop bit (rates it may take: "
                  "9600, 19200, 38400, 57600, 115200)";
        }
        throw LinkError("cannot open reader " + port + (path == port ? "" : " (" + path + ")") +
                        ": " + why);
    }
}

void Session::StartVirtualReader(const std::string& what) {
    const size_t colon = what.find(':');
    const std::string card_name = Lower(what.substr(0, colon));
    const std::string image_path = colon != std::string::npos ? what.substr(colon + 1) : "";
    virtual_reader_ = std::make_unique<sim::VirtualReader>();
    virtual_reader_->SetTraceLimit(0);  // a long run keeps no record of its exchanges
    if (card_name == "none") {
        if (!image_path.empty()) throw UsageError("--sim none takes no card image");
        where_ = "virtual reader, empty slot";
        return;
    }
    std::unique_ptr<sim::Card> card = sim::MakeCard(card_name);
    if (!card) {
        throw UsageError("unknown card '" + card_name + "' (divor cards lists them)");
    }
    if (colon != std::string::npos && image_path.empty()) {
        throw UsageError("--sim " + what + ": the image file name is missing");
    }
    if (!image_path.empty()) {
        // Held for the whole run: another run on the same image waits, so
        // neither loses the other's update.
        if (std::string problem = image_lock_.Acquire(image_path, SayWaiting); !problem.empty()) {
            throw UsageError(problem);
        }
        if (std::filesystem::exists(image_path)) {
            // A directory, a FIFO or a device is no image: reading a FIFO
            // would wait for a writer, and saving would replace it.
            if (!std::filesystem::is_regular_file(image_path)) {
                throw UsageError("--sim " + what + ": " + image_path + " is not a regular file");
            }
            const std::string text = ReadFileText(image_path);
            const std::optional<std::string> problem = sim::CheckImageFile(text, card->SaveImage());
            // Never saved over: what could not be read stays as it is.
            if (problem) {
                throw UsageError(image_path + ": not an image of a " + card_name +
                                 " card: " + *problem);
            }
            if (!card->LoadImage(text)) {
                throw UsageError(image_path + " is not an image of a " + card_name + " card");
            }
        }
        image_path_ = image_path;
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
    if (trace_calls_) SetTraceSink(nullptr, nullptr);
    if (!virtual_reader_) return;
    std::string image;
    if (!image_path_.empty()) {
        virtual_reader_->WithCard([&](sim::Card* card) {
            if (card != nullptr) image = card->SaveImage();
        });
    }
    virtual_reader_->Stop();
    virtual_reader_.reset();
    const std::string path = image_path_;
    image_path_.clear();
    if (!image.empty()) {
        const std::string problem = sim::ReplaceFileAtomically(
            path, std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
        if (!problem.empty()) throw WorkError("the card image was not saved: " + problem);
    }
    image_lock_.Release();
}

void Session::TraceCall(std::string_view call, std::initializer_list<CallArgument> args) const {
    if (!trace_calls_) return;
    std::string line(call);
    size_t position = 0;
    for (const CallArgument& a : args) {
        line += ' ';
        line += a.Shown(IsSecretArgument(call, position++));
    }
    std::fprintf(stderr, "> %s\n", line.c_str());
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
    const uint16_t sw = Sw(ICC_present(handle_));
    if (sw != DIVOR_SW_OK && sw != DIVOR_SW_LINK_FAILURE) {
        // The card is gone, and its reset and presented code with it: the
        // next card is reset before its first APDU.
        card_reset_ = false;
        code_accepted_ = false;
    }
    return TraceAnswer(sw);
}

uint16_t Session::Reset(std::vector<uint8_t>& atr) {
    TraceCall("ICC_reset");
    uint8_t len = 0;
    atr.assign(256, 0);
    const uint16_t sw = Sw(ICC_reset(handle_, &len, atr.data()));
    card_reset_ = sw == DIVOR_SW_OK;
    code_accepted_ = false;
    atr.resize(len);
    return TraceAnswer(sw, atr);
}

uint16_t Session::Apdu(std::span<const uint8_t> command, std::vector<uint8_t>& answer) {
    TraceCall("ICC_tsi_apiT0", {command});
    int32_t len = 0;
    answer.assign(256, 0);
    const uint16_t sw =
        Sw(ICC_tsi_apiT0(handle_, Len(command.size()), command.data(), &len, answer.data()));
    answer.resize(len >= 0 && len <= 256 ? static_cast<size_t>(len) : 0);
    return TraceAnswer(sw, answer);
}

uint16_t Session::ApduByCase(std::span<const uint8_t> command, std::vector<uint8_t>& answer) {
    std::vector<uint8_t> full;
    const apdu::T0Result result = apdu::TransmitT0(
        command, full, [this](std::span<const uint8_t> tpdu, std::vector<uint8_t>& data) {
            return Apdu(tpdu, data);
        });
    answer.clear();
    if (result == apdu::T0Result::kLinkFailure) return DIVOR_SW_LINK_FAILURE;
    if (result == apdu::T0Result::kNoAnswer || full.size() < 2) return DIVOR_SW_FAILED;
    answer.assign(full.begin(), full.end() - 2);
    return static_cast<uint16_t>(full[full.size() - 2] << 8 | full.back());
}

uint16_t Session::MemGetType(uint8_t& type) {
    TraceCall("MEM_GetType");
    code_accepted_ = false;  // detection resets the card
    type = 0xFF;
    const uint16_t sw = Sw(MEM_GetType(handle_, &type));
    if (sw == DIVOR_SW_OK) mem_type_ = type;
    const uint8_t shown[] = {type};
    return TraceAnswer(sw, shown);
}

uint16_t Session::MemReset(std::vector<uint8_t>& atr) {
    TraceCall("MEM_Reset");
    uint8_t len = 0;
    atr.assign(256, 0);
    const uint16_t sw = Sw(MEM_Reset(handle_, &len, atr.data()));
    // The reset detects the card itself; the type it found is kept, so that
    // no later command detects (and resets) the card again.
    mem_type_.reset();
    if (const HandleRef reader = LookupReader(handle_);
        reader && sw == DIVOR_SW_OK && reader->CardType != kNoCardType) {
        mem_type_ = reader->CardType;
    }
    card_reset_ = sw == DIVOR_SW_OK;
    code_accepted_ = false;
    atr.resize(sw == DIVOR_SW_OK ? std::min<size_t>(len, 4) : 0);
    return TraceAnswer(sw, atr);
}

uint8_t Session::MemType() {
    if (mem_type_) return *mem_type_;
    uint8_t type = 0xFF;
    const uint16_t sw = MemGetType(type);
    if (sw == DIVOR_SW_FAILED && !ReaderAnswers()) ThrowNotAnswering();
    if (sw == DIVOR_SW_FAILED && Present() != DIVOR_SW_OK) {
        throw CardError(sw, "no memory card detected", "no card in the reader");
    }
    if (sw == DIVOR_SW_FAILED)
        throw CardError(sw, "no memory card detected", "no answer from the card");
    Check(sw, "no memory card detected");
    return type;
}

bool Session::Supports(MemOp op) const {
    const CardDriver* row = mem_type_ ? DriverFor(*mem_type_) : nullptr;
    if (row == nullptr) return false;
    switch (op) {
        case MemOp::kRead:
            return row->read != nullptr;
        case MemOp::kWrite:
            return row->write != nullptr;
        case MemOp::kReadProtected:
            return row->read_protected != nullptr;
        case MemOp::kWriteProtected:
            return row->write_protected != nullptr;
        case MemOp::kVerify:
            return !TypeFacts(*mem_type_)->codes.empty();
        case MemOp::kChangePin:
            return row->change_pin != nullptr;
        case MemOp::kReadBits:
            return row->read_bits != nullptr;
        case MemOp::kWriteBits:
            return row->write_bits != nullptr;
        case MemOp::kEraseBit:
            return row->erase_bit != nullptr;
    }
    return false;
}

void Session::CheckMem(uint16_t sw, MemOp op, const std::string& what) {
    // A card whose writes need a code refuses them until one is presented.
    if (sw == DIVOR_SW_NOT_WRITTEN && op == MemOp::kWrite && !code_accepted_ &&
        Supports(MemOp::kVerify)) {
        throw CardError(sw, what,
                        "write not accepted by the card: no code was presented in this run "
                        "(present it first: mem verify CODE + mem write ...)");
    }
    if (sw != DIVOR_SW_FAILED) {
        Check(sw, what);
        return;
    }
    if (!Supports(op)) {
        const uint8_t type = mem_type_.value_or(0xFF);
        throw CardError(
            sw, what,
            "not supported for type " + std::to_string(type) + " (" + MemoryTypeName(type) + ")");
    }
    if (!ReaderAnswers()) ThrowNotAnswering();
    // The SLE4442 class after a right code: the card stays unlocked and the
    // code it lets be read back is not the one presented, so no verdict.
    if (op == MemOp::kVerify && code_accepted_) {
        throw CardError(sw, what,
                        "no verdict: the card is still unlocked by the code accepted earlier "
                        "in this run, and this code is not the one it holds");
    }
    if (Present() != DIVOR_SW_OK) throw CardError(sw, what, "no card in the reader");
    throw CardError(sw, what, "no answer from the card");
}

void Session::ResetOnce() {
    if (card_reset_) return;
    std::vector<uint8_t> atr;
    Check(Reset(atr), "card reset");
}

bool Session::ReaderAnswers() {
    std::vector<uint8_t> text;
    return Version(text) != DIVOR_SW_LINK_FAILURE;
}

void Session::ThrowNotAnswering() {
    throw LinkError("the reader on " + where_ + " does not answer");
}

uint16_t Session::Read(int32_t address, std::span<uint8_t> out) {
    TraceCall("ICC_read_bin", {HexAddress(address), std::to_string(out.size())});
    const uint16_t sw = Sw(ICC_read_bin(handle_, address, Len(out.size()), Buf(out)));
    return TraceAnswer(sw, sw == DIVOR_SW_OK ? out : std::span<uint8_t>{});
}

uint16_t Session::Write(int32_t address, std::span<const uint8_t> data) {
    TraceCall("ICC_write_bin", {HexAddress(address), data});
    return TraceAnswer(Sw(ICC_write_bin(handle_, address, Len(data.size()), Buf(data))));
}

uint16_t Session::ReadProtected(int32_t address, int32_t length, std::span<uint8_t> pairs) {
    TraceCall("ICC_read_bin_p", {HexAddress(address), std::to_string(length)});
    const uint16_t sw = Sw(ICC_read_bin_p(handle_, address, length, Buf(pairs)));
    return TraceAnswer(sw, sw == DIVOR_SW_OK ? pairs : std::span<uint8_t>{});
}

uint16_t Session::WriteProtected(int32_t address, std::span<const uint8_t> pairs) {
    TraceCall("ICC_write_bin_p", {HexAddress(address), pairs});
    return TraceAnswer(Sw(ICC_write_bin_p(handle_, address, Len(pairs.size() / 2), Buf(pairs))));
}

uint16_t Session::Verify(uint8_t selector, std::span<uint8_t> code) {
    TraceCall("ICC_verify", {std::to_string(selector), code});
    const uint16_t sw = Sw(ICC_verify(handle_, selector, Buf(code)));
    if (sw == DIVOR_SW_OK) code_accepted_ = true;
    return TraceAnswer(sw);
}

uint16_t Session::ChangePin(uint8_t selector, std::span<const uint8_t> old_code,
                            std::span<const uint8_t> new_code) {
    TraceCall("ICC_change_pin", {std::to_string(selector), old_code, new_code});
    return TraceAnswer(Sw(ICC_change_pin(handle_, selector, Buf(old_code), Buf(new_code))));
}

uint16_t Session::ReadBits(int32_t bit_address, std::span<uint8_t> bits) {
    TraceCall("ICC_read_bit", {std::to_string(bit_address), std::to_string(bits.size())});
    const uint16_t sw = Sw(ICC_read_bit(handle_, bit_address, Len(bits.size()), Buf(bits)));
    return TraceAnswer(sw, sw == DIVOR_SW_OK ? bits : std::span<uint8_t>{});
}

uint16_t Session::WriteBits(int32_t bit_address, std::span<const uint8_t> bits) {
    TraceCall("ICC_write_bit", {std::to_string(bit_address), bits});
    return TraceAnswer(Sw(ICC_write_bit(handle_, bit_address, Len(bits.size()), Buf(bits))));
}

uint16_t Session::EraseBit(int32_t bit_address) {
    TraceCall("ICC_erase_bit", {std::to_string(bit_address)});
    return TraceAnswer(Sw(ICC_erase_bit(handle_, bit_address)));
}

uint16_t Session::RaisedWrite(int32_t bit_address) {
    TraceCall("ICC_write_bin_p", {std::to_string(bit_address), std::string("0")});
    return TraceAnswer(Sw(ICC_write_bin_p(handle_, bit_address, 0, g_empty)));
}

uint16_t Session::SetMemType(uint8_t type) {
    TraceCall("MEM_SetType", {std::to_string(type)});
    const uint16_t sw = Sw(MEM_SetType(handle_, type));
    if (sw == DIVOR_SW_OK) mem_type_ = type;
    return TraceAnswer(sw);
}

uint16_t Session::At1608Auth(std::span<const uint8_t, 8> random, std::span<const uint8_t, 8> seed) {
    TraceCall("AT1608_Auth", {std::span<const uint8_t>(random), std::span<const uint8_t>(seed)});
    return TraceAnswer(Sw(AT1608_Auth(handle_, random.data(), seed.data())));
}

}  // namespace divor::cli
