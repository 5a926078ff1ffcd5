// The PC/SC reader driver as pcscd drives it: channels opened by device
// name on the serial and the USB link of a virtual reader, a card powered
// up, then one IFDHTransmitToICC under hostile reader answers. The card is
// a memory card (the storage-card commands) or the T=0 card (command APDUs
// with GET RESPONSE and 6Cxx handling).
//
// Properties, besides staying within the caller's buffers (the answer
// buffer is exactly as large as the length the call is given):
// - the result is one of the driver's codes; on success the answer has a
//   status word and fits the buffer, on any other result its length is 0;
// - a storage card's status word is one the driver documents, and data
//   comes only with 9000 or 6282, never more than the command asked for;
// - a T=0 answer holds at most Le data bytes; with the reader answering
//   itself, its status word is the card's (SW1 6x or 9x), not a data byte;
// - the storage command after a faulted one is right or reports a failure:
//   a READ that answers 9000 gives the bytes that the same READ gives once
//   the card has been powered up again.

extern "C" {
#include <ifdhandler.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hostile_reader.h"

namespace {

using divor::fuzz::Exact;
using divor::fuzz::HostileReader;
using divor::fuzz::Require;

// Logical unit numbers as pcscd gives them: the reader in the high 16 bits,
// the slot (always 0) in the low.
constexpr DWORD kSerialLun = 0x00000;
constexpr DWORD kUsbLun = 0x10000;

HostileReader& Reader() {
    static HostileReader reader([](const std::string& serial_path) {
        HostileReader::Links l;
        std::string serial = serial_path + ":115200";
        std::string usb = "usb0:0";
        if (IFDHCreateChannelByName(kSerialLun, serial.data()) != IFD_SUCCESS ||
            IFDHCreateChannelByName(kUsbLun, usb.data()) != IFD_SUCCESS) {
            return l;
        }
        l.serial = static_cast<int32_t>(kSerialLun);
        l.usb = static_cast<int32_t>(kUsbLun);
        l.close = [] {
            IFDHCloseChannel(kSerialLun);
            IFDHCloseChannel(kUsbLun);
        };
        return l;
    });
    return reader;
}

struct CardUnderTest {
    const char* kind;
    bool bit_addressed;  // read by bits (FF 34) rather than bytes (FF B0)
};

// The T=0 card first, then every memory card the driver has a row for.
const CardUnderTest kCards[] = {
    {"iso7816", false},     {"sle4442", false},      {"sle4428", false},   {"eeprom24c16", false},
    {"eeprom24c64", false}, {"flash45db041", false}, {"at88sc102", false}, {"at88sc1604", false},
    {"at88sc1608", false},  {"card416", true},       {"counter128", true},
};

// The instructions of the storage-card commands, and some of T=0 cards.
const uint8_t kStorageIns[] = {0xB0, 0xD6, 0x20, 0x24, 0x30, 0x32, 0x34,
                               0x36, 0x38, 0x88, 0x3A, 0x3C, 0xCA};
const uint8_t kT0Ins[] = {0xA4, 0xB0, 0xD6, 0x84, 0xEE, 0xEA, 0xC0, 0xCA};

// The status words of a storage card's answers: those the driver's
// documentation lists, and the library's own that it passes on.
bool IsStorageStatus(uint16_t sw) {
    switch (sw) {
        case 0x9000:
        case 0x6282:
        case 0x6300:
        case 0x6581:
        case 0x6700:
        case 0x6982:
        case 0x6983:
        case 0x6985:
        case 0x6A80:
        case 0x6A81:
        case 0x6A82:
        case 0x6B00:
        case 0x6D00:
        case 0x6E00:
        case 0x6F00:
        // The library's own words that the driver passes on as they are:
        // a read stopped inside a segment, an address not acknowledged, a
        // write refused, a write length too long.
        case 0x6281:
        case 0x6200:
        case 0x6500:
        case 0x6A84:
            return true;
        default:
            return (sw & 0xFFF0) == 0x63C0;
    }
}

// An APDU from the input: mostly well formed (header, then Le, Lc and data,
// or both), in the class and with an instruction the card serves;
// sometimes any bytes.
std::vector<uint8_t> TakeApdu(FuzzedDataProvider& in, bool storage) {
    const uint8_t shape = in.ConsumeIntegral<uint8_t>();
    if ((shape & 7) == 7) {
        return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    }
    std::vector<uint8_t> apdu;
    const uint8_t cla = in.ConsumeIntegral<uint8_t>();
    apdu.push_back((shape & 8) != 0 ? cla : storage ? 0xFF : static_cast<uint8_t>(cla & 0x83));
    apdu.push_back((shape & 0x10) != 0 ? in.ConsumeIntegral<uint8_t>()
                   : storage           ? in.PickValueInArray(kStorageIns)
                                       : in.PickValueInArray(kT0Ins));
    apdu.push_back(in.ConsumeIntegral<uint8_t>());
    apdu.push_back(in.ConsumeIntegral<uint8_t>());
    switch (shape & 3) {
        case 0:  // header only
            break;
        case 1:  // Le
            apdu.push_back(in.ConsumeIntegral<uint8_t>());
            break;
        default: {  // Lc and data, then Le for case 4
            const auto lc = in.ConsumeIntegralInRange<uint8_t>(1, 255);
            apdu.push_back(lc);
            for (size_t k = 0; k < lc; ++k) apdu.push_back(in.ConsumeIntegral<uint8_t>());
            if ((shape & 3) == 3) apdu.push_back(in.ConsumeIntegral<uint8_t>());
            break;
        }
    }
    return apdu;
}

// What the command asks for: its Le (00 meaning 256) after a header or
// after its data, 0 when it has none.
size_t LeOf(const std::vector<uint8_t>& apdu) {
    if (apdu.size() == 5) return apdu[4] == 0 ? 256 : apdu[4];
    if (apdu.size() > 5 && apdu[4] != 0 && apdu.size() == 6u + apdu[4]) {
        return apdu.back() == 0 ? 256 : apdu.back();
    }
    return 0;
}

struct Answer {
    RESPONSECODE rc = 0;
    std::vector<uint8_t> bytes;
};

Answer Transmit(DWORD lun, const std::vector<uint8_t>& apdu, DWORD room, bool same_buffer) {
    // The command in a buffer of its own size, or (as the driver allows) in
    // the answer buffer, which is then as large as both need.
    const size_t size = same_buffer ? std::max<size_t>(room, apdu.size()) : room;
    auto rx = Exact(size);
    auto tx = same_buffer ? nullptr : Exact(apdu.size());
    uint8_t* command = same_buffer ? rx.get() : tx.get();
    if (!apdu.empty()) std::memcpy(command, apdu.data(), apdu.size());
    SCARD_IO_HEADER send{SCARD_PROTOCOL_T0, 0};
    SCARD_IO_HEADER recv{0, 0};
    DWORD length = room;
    Answer a;
    a.rc = IFDHTransmitToICC(lun, send, command, static_cast<DWORD>(apdu.size()), rx.get(), &length,
                             &recv);
    Require(a.rc == IFD_SUCCESS || a.rc == IFD_COMMUNICATION_ERROR ||
                a.rc == IFD_RESPONSE_TIMEOUT || a.rc == IFD_ERROR_INSUFFICIENT_BUFFER,
            "IFDHTransmitToICC returned a code it does not document");
    if (a.rc != IFD_SUCCESS) {
        Require(length == 0, "a failed transmission gave an answer length");
        return a;
    }
    Require(length >= 2 && length <= room, "an answer without a status word or beyond its buffer");
    Require(recv.Protocol == SCARD_PROTOCOL_T0, "the answer's protocol is not the command's");
    a.bytes.assign(rx.get(), rx.get() + length);
    return a;
}

uint16_t StatusOf(const Answer& a) {
    const size_t n = a.bytes.size();
    return static_cast<uint16_t>(a.bytes[n - 2] << 8 | a.bytes[n - 1]);
}

// The read the property compares: the first 16 bytes (or bits) of the card.
Answer Probe(DWORD lun, const CardUnderTest& card) {
    const std::vector<uint8_t> read = {0xFF, card.bit_addressed ? uint8_t{0x34} : uint8_t{0xB0},
                                       0x00, 0x00, 0x10};
    return Transmit(lun, read, 258, false);
}

bool PowerUp(DWORD lun, DWORD action) {
    auto atr = Exact(MAX_ATR_SIZE);
    DWORD len = MAX_ATR_SIZE;
    return IFDHPowerICC(lun, action, atr.get(), &len) == IFD_SUCCESS;
}

void Dump(const char* what, const std::vector<uint8_t>& bytes) {
    std::fprintf(stderr, "%s (%zu):", what, bytes.size());
    for (uint8_t b : bytes) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
}

void CheckStorageAnswer(const std::vector<uint8_t>& apdu, const Answer& a) {
    const uint16_t sw = StatusOf(a);
    if (!IsStorageStatus(sw)) {
        std::fprintf(stderr, "storage-card status %04X\n", static_cast<unsigned>(sw));
        divor::fuzz::Violated("a storage card answered a status word the driver does not document");
    }
    const size_t data = a.bytes.size() - 2;
    if (data == 0) return;
    Require(sw == 0x9000 || sw == 0x6282, "a storage card answered data with a failure status");
    const uint8_t ins = apdu.size() >= 2 ? apdu[1] : 0;
    // FF 30 answers a byte and its flag for each of the P3 bytes; the driver
    // takes a read without Le as one of Le 00 (256 bytes).
    const size_t most = ins == 0x30 && apdu.size() == 5 ? 2u * apdu[4]
                        : apdu.size() == 4              ? 256
                                                        : LeOf(apdu);
    if (data > most) {
        Dump("command", apdu);
        Dump("answer", a.bytes);
        divor::fuzz::Violated("a storage card answered more data than the command asked for");
    }
}

void CheckT0Answer(const std::vector<uint8_t>& apdu, const Answer& a, bool faulted) {
    const size_t le = LeOf(apdu);
    const size_t data = a.bytes.size() - 2;
    if (le != 0) Require(data <= le, "a T=0 answer holds more than Le data bytes");
    Require(data <= 256, "a T=0 answer holds more than 256 data bytes");
    if (faulted) return;
    const uint8_t sw1 = a.bytes[a.bytes.size() - 2];
    if ((sw1 & 0xF0) != 0x60 && (sw1 & 0xF0) != 0x90) {
        std::fprintf(stderr, "T=0 status %02X%02X after %zu data bytes\n", sw1, a.bytes.back(),
                     data);
        divor::fuzz::Violated("a T=0 answer's status word is no status word of the card");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    HostileReader& reader = Reader();
    const CardUnderTest& card = kCards[in.ConsumeIntegralInRange<size_t>(0, std::size(kCards) - 1)];
    const bool storage = std::strcmp(card.kind, "iso7816") != 0;
    const auto link = in.ConsumeBool() ? HostileReader::Link::kUsb : HostileReader::Link::kSerial;
    const auto lun = static_cast<DWORD>(reader.Handle(link));
    const bool same_buffer = in.ConsumeBool();
    // pcscd's own buffer, sometimes less than the answer needs.
    const DWORD room = in.ConsumeBool() ? 258 : in.ConsumeIntegralInRange<DWORD>(0, 300);

    reader.Disarm();
    reader.Insert(card.kind);
    Require(PowerUp(lun, IFD_POWER_UP), "the driver cannot power up a sound card");

    // The command comes first in the input, so that the answers can change
    // without moving it.
    std::vector<uint8_t> apdu_bytes =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    FuzzedDataProvider apdu_input(apdu_bytes.data(), apdu_bytes.size());
    const std::vector<uint8_t> apdu = TakeApdu(apdu_input, storage);
    reader.Arm(in, link, 4, 24);
    const Answer a = Transmit(lun, apdu, room, same_buffer);
    const bool faulted = reader.AnyReplaced();
    reader.Disarm();
    if (a.rc == IFD_SUCCESS) {
        if (storage) {
            CheckStorageAnswer(apdu, a);
        } else {
            CheckT0Answer(apdu, a, faulted);
        }
    }
    // Authentication changes what reads show until the next reset.
    const bool authenticates = apdu.size() >= 2 && apdu[1] == 0x88;
    if (!storage || !faulted || authenticates) return 0;

    const Answer next = Probe(lun, card);
    if (!PowerUp(lun, IFD_RESET)) return 0;
    const Answer truth = Probe(lun, card);
    if (next.rc == IFD_SUCCESS && truth.rc == IFD_SUCCESS && StatusOf(next) == 0x9000 &&
        StatusOf(truth) == 0x9000 && next.bytes != truth.bytes) {
        std::fprintf(stderr, "%s over %s: the next read gave", card.kind,
                     link == HostileReader::Link::kUsb ? "USB" : "serial");
        for (uint8_t b : next.bytes) std::fprintf(stderr, " %02X", b);
        std::fprintf(stderr, "\nthe card holds");
        for (uint8_t b : truth.bytes) std::fprintf(stderr, " %02X", b);
        std::fprintf(stderr, "\n");
        divor::fuzz::Violated("a read after a faulted command answered 9000 with wrong bytes");
    }
    return 0;
}
