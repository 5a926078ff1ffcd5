// The reader driver that pcscd loads: one reader per channel, opened from
// the device name of its reader.conf.d entry, with microprocessor cards
// over T=0 and memory cards as storage cards.
// The header declares the entry points without C linkage of its own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "divor.h"
#include "pcsc/device_name.h"
#include "pcsc/driver_log.h"
#include "pcsc/reader_slot.h"
#include "pcsc/storage_card.h"
#include "src/apdu/t0_cases.h"

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace divor::pcsc {
namespace {

static_assert(kIoctlFuseContact == SCARD_CTL_CODE(3500));

uint16_t Sw(int32_t sw) {
    return static_cast<uint16_t>(sw);
}

void ForgetCard(ReaderSlot& r) {
    r.card = SlotCard::kNone;
    r.atr.clear();
    r.memory = MemorySession{};
}

// The reader has no command that takes power from the card. Powering down
// resets the card instead, so that nothing it granted (a presented code, a
// verified PIN) outlives the session, and forgets it; the answer is not
// looked at.
void PowerDown(ReaderSlot& r) {
    std::array<uint8_t, 255> scratch{};
    uint8_t len = 0;
    if (r.card == SlotCard::kMicroprocessor) {
        ICC_reset(r.handle, &len, scratch.data());
    } else if (r.card == SlotCard::kMemory) {
        MEM_Reset(r.handle, &len, scratch.data());
    }
    ForgetCard(r);
}

// A microprocessor card answers the reset command with its answer to reset;
// otherwise the card is detected as a memory card and reset as its type
// needs, and shows the storage-card answer to reset of its row.
RESPONSECODE PowerUp(ReaderSlot& r) {
    ForgetCard(r);
    std::array<uint8_t, 255> buf{};
    uint8_t len = 0;
    const uint16_t reset = Sw(ICC_reset(r.handle, &len, buf.data()));
    if (reset == DIVOR_SW_LINK_FAILURE) return IFD_COMMUNICATION_ERROR;
    if (reset == DIVOR_SW_OK && len > 0) {
        r.atr.assign(buf.begin(), buf.begin() + std::min<size_t>(len, MAX_ATR_SIZE));
        r.card = SlotCard::kMicroprocessor;
        Log(kLogInfo, "microprocessor card powered");
        return IFD_SUCCESS;
    }
    uint8_t type = 0xFF;
    const uint16_t detect = Sw(MEM_GetType(r.handle, &type));
    if (detect == DIVOR_SW_LINK_FAILURE) return IFD_COMMUNICATION_ERROR;
    const StorageCard* card = detect == DIVOR_SW_OK ? FindStorageCard(type) : nullptr;
    if (card == nullptr) {
        Log(kLogCritical, "no memory-card type this driver serves",
            detect == DIVOR_SW_OK ? std::to_string(type).c_str() : "");
        return IFD_ERROR_POWER_ACTION;
    }
    len = 0;
    if (Sw(MEM_Reset(r.handle, &len, buf.data())) != DIVOR_SW_OK) return IFD_ERROR_POWER_ACTION;
    r.atr = StorageAtr(*card);
    r.memory = MemorySession{r.handle, card, false};
    r.card = SlotCard::kMemory;
    Log(kLogInfo, "memory card powered", card->name);
    return IFD_SUCCESS;
}

// Opens the slot's device again with a new handle; false when the port or
// device does not open (it vanished, or is not back yet).
bool Reopen(ReaderSlot& r) {
    const int32_t handle = CT_open(r.device.port.c_str(), r.device.param);
    if (handle == -1) return false;
    r.handle = handle;
    return true;
}

// A presence poll that got no answer at all: the reader is silent, or its
// port or device vanished (a serial adapter unplugged, a USB reader gone, a
// server's socket closed). Closing the handle and opening the device again
// tells the two apart at once, since a vanished device does not open. The
// card is forgotten either way: pcscd powers it up again once it sees it.
RESPONSECODE LinkLost(ReaderSlot& r) {
    ForgetCard(r);
    CT_close(r.handle);
    r.handle = 0;
    if (Reopen(r)) return IFD_COMMUNICATION_ERROR;
    Log(kLogCritical, "the reader is gone", r.device.port.c_str());
    return IFD_NO_SUCH_DEVICE;
}

RESPONSECODE Presence(ReaderSlot& r) {
    if (r.handle == 0) {
        // Lost earlier: the reader counts again once its device opens.
        if (!Reopen(r)) return IFD_NO_SUCH_DEVICE;
        Log(kLogInfo, "reader opened again", r.device.port.c_str());
    }
    const uint16_t sw = Sw(ICC_present(r.handle));
    if (Logging(kLogPeriodic)) {
        Log(kLogPeriodic, "presence", sw == DIVOR_SW_OK ? "card present" : "no card or no answer");
    }
    if (sw == DIVOR_SW_OK) return IFD_ICC_PRESENT;
    if (sw == DIVOR_SW_LINK_FAILURE) return LinkLost(r);
    if (apdu::NoAnswer(sw)) return IFD_COMMUNICATION_ERROR;
    ForgetCard(r);
    return IFD_ICC_NOT_PRESENT;
}

RESPONSECODE OpenReader(DWORD lun, const OpenArguments& args) {
    if (FindReader(static_cast<uint32_t>(lun))) return IFD_COMMUNICATION_ERROR;
    const int32_t handle = CT_open(args.port.c_str(), args.param);
    if (handle == -1) {
        Log(kLogCritical, "cannot open the reader", args.port.c_str());
        return IFD_COMMUNICATION_ERROR;
    }
    std::array<uint8_t, 255> text{};
    uint8_t len = 0;
    if (Sw(CT_version(handle, &len, text.data())) != DIVOR_SW_OK) {
        Log(kLogCritical, "the reader does not answer", args.port.c_str());
        CT_close(handle);
        return IFD_COMMUNICATION_ERROR;
    }
    auto slot = std::make_shared<ReaderSlot>();
    slot->handle = handle;
    slot->device = args;
    slot->version_text.assign(reinterpret_cast<const char*>(text.data()), len);
    while (!slot->version_text.empty() && slot->version_text.back() == ' ') {
        slot->version_text.pop_back();
    }
    if (!AddReader(static_cast<uint32_t>(lun), slot)) {
        CT_close(handle);
        return IFD_COMMUNICATION_ERROR;
    }
    Log(kLogInfo, "reader opened", args.port.c_str());
    return IFD_SUCCESS;
}

RESPONSECODE Give(const void* value, size_t size, PDWORD length, PUCHAR out) {
    if (*length < size) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (size > 0) std::memcpy(out, value, size);
    *length = static_cast<DWORD>(size);
    return IFD_SUCCESS;
}

RESPONSECODE GiveByte(uint8_t value, PDWORD length, PUCHAR out) {
    return Give(&value, 1, length, out);
}

RESPONSECODE Capability(ReaderSlot& r, DWORD tag, PDWORD length, PUCHAR value) {
    switch (tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            return Give(r.atr.data(), r.atr.size(), length, value);
        case TAG_IFD_SLOTS_NUMBER:
            return GiveByte(1, length, value);
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return GiveByte(static_cast<uint8_t>(kMaxReaders), length, value);
        case TAG_IFD_THREAD_SAFE:
            return GiveByte(1, length, value);  // readers run at the same time
        case TAG_IFD_SLOT_THREAD_SAFE:
            return GiveByte(0, length, value);
        case SCARD_ATTR_VENDOR_IFD_TYPE:
            return Give(r.version_text.c_str(), r.version_text.size() + 1, length, value);
        case SCARD_ATTR_VENDOR_IFD_VERSION: {
            const DWORD version = VersionNumber(r.version_text);
            return Give(&version, sizeof version, length, value);
        }
        default:
            return IFD_ERROR_TAG;
    }
}

// The longest T=0 command the library sends: header, P3 and 500 data bytes.
constexpr size_t kMaxT0Command = 505;
constexpr size_t kMaxT0Answer = 256;

RESPONSECODE T0Outcome(apdu::T0Result result) {
    switch (result) {
        case apdu::T0Result::kAnswered:
            return IFD_SUCCESS;
        case apdu::T0Result::kNoAnswer:
            return IFD_RESPONSE_TIMEOUT;
        case apdu::T0Result::kLinkFailure:
            break;
    }
    return IFD_COMMUNICATION_ERROR;
}

// An extended-length APDU: header, 00, then Le (2 bytes), or Lc (2 bytes)
// and the data, with or without Le (2 bytes). Le 0000 is 65536.
struct ExtendedApdu {
    std::span<const uint8_t> data;
    size_t le = 0;  // 0: no answer data expected
};

bool ParseExtended(std::span<const uint8_t> apdu, ExtendedApdu& out) {
    if (apdu.size() < 7 || apdu[4] != 0x00) return false;
    const size_t first = static_cast<size_t>(apdu[5]) << 8 | apdu[6];
    if (apdu.size() == 7) {
        out.le = first == 0 ? 65536 : first;
        return true;
    }
    if (first == 0) return false;
    if (apdu.size() != 7 + first && apdu.size() != 9 + first) return false;
    out.data = apdu.subspan(7, first);
    if (apdu.size() == 9 + first) {
        const size_t le = static_cast<size_t>(apdu[7 + first]) << 8 | apdu[8 + first];
        out.le = le == 0 ? 65536 : le;
    }
    return true;
}

// An extended APDU whose data fits a short one goes as that short APDU
// (Le up to 256, the most a T=0 answer holds). Longer data, up to 500
// bytes, goes as one T=0 command: the header, P3 the low byte of the data
// length, the data; the answer is the library's, cut at Le when there is
// one, and 61xx goes
// to the application as it is.
RESPONSECODE TransmitExtended(int32_t handle, std::span<const uint8_t> apdu,
                              const ExtendedApdu& ext, std::vector<uint8_t>& answer) {
    std::vector<uint8_t> command(apdu.begin(), apdu.begin() + 4);
    const auto short_le = static_cast<uint8_t>(ext.le >= kMaxT0Answer ? 0 : ext.le);
    if (ext.data.size() <= 255) {
        if (!ext.data.empty()) {
            command.push_back(static_cast<uint8_t>(ext.data.size()));
            command.insert(command.end(), ext.data.begin(), ext.data.end());
        }
        if (ext.le != 0) command.push_back(short_le);
        return T0Outcome(apdu::TransmitT0(handle, command, answer));
    }
    if (5 + ext.data.size() > kMaxT0Command) {
        answer = {0x67, 0x00};
        return IFD_SUCCESS;
    }
    command.push_back(static_cast<uint8_t>(ext.data.size() & 0xFF));
    command.insert(command.end(), ext.data.begin(), ext.data.end());
    std::array<uint8_t, kMaxT0Answer> buf{};
    int32_t len = 0;
    const uint16_t sw = Sw(ICC_tsi_apiT0(handle, static_cast<int32_t>(command.size()),
                                         command.data(), &len, buf.data()));
    if (sw == DIVOR_SW_LINK_FAILURE) return IFD_COMMUNICATION_ERROR;
    if (apdu::NoAnswer(sw)) return IFD_RESPONSE_TIMEOUT;
    size_t n = std::min(static_cast<size_t>(std::max(len, 0)), buf.size());
    if (ext.le != 0) n = std::min(n, ext.le);
    answer.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    answer.push_back(static_cast<uint8_t>(sw >> 8));
    answer.push_back(static_cast<uint8_t>(sw & 0xFF));
    return IFD_SUCCESS;
}

RESPONSECODE Transmit(ReaderSlot& r, std::span<const uint8_t> apdu, std::vector<uint8_t>& answer) {
    if (r.card == SlotCard::kMicroprocessor) {
        if (ExtendedApdu ext; ParseExtended(apdu, ext)) {
            return TransmitExtended(r.handle, apdu, ext, answer);
        }
        return T0Outcome(apdu::TransmitT0(r.handle, apdu, answer));
    }
    if (r.card == SlotCard::kMemory) {
        const StorageCard* before = r.memory.card;
        const StorageResult result = StorageCommand(r.memory, apdu, answer);
        // SELECT CARD TYPE gives the card another row, and its answer to reset.
        if (r.memory.card != before && r.memory.card != nullptr) r.atr = StorageAtr(*r.memory.card);
        return result == StorageResult::kAnswered ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    }
    return IFD_COMMUNICATION_ERROR;  // no card powered up
}

}  // namespace
}  // namespace divor::pcsc

using namespace divor::pcsc;

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    try {
        if (DeviceName == nullptr) return IFD_COMMUNICATION_ERROR;
        const std::optional<OpenArguments> args = ParseDeviceName(DeviceName);
        if (!args) {
            Log(kLogCritical, "device name not understood (PATH:BAUD or usbN:SHARE)", DeviceName);
            return IFD_COMMUNICATION_ERROR;
        }
        return OpenReader(Lun, *args);
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    try {
        return OpenReader(Lun, ChannelPort(static_cast<uint32_t>(Channel)));
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    try {
        const std::shared_ptr<ReaderSlot> r = RemoveReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        std::lock_guard lock(r->mu);
        if (r->handle == 0) return IFD_SUCCESS;  // lost: nothing is open
        PowerDown(*r);
        return CT_close(r->handle) == 0 ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    try {
        if (Length == nullptr || (Value == nullptr && *Length > 0)) return IFD_COMMUNICATION_ERROR;
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        std::lock_guard lock(r->mu);
        return Capability(*r, Tag, Length, Value);
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) {
    return IFD_ERROR_TAG;
}

IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR,
                                                  UCHAR) {
    try {
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        std::lock_guard lock(r->mu);
        if (r->handle == 0) return IFD_NO_SUCH_DEVICE;
        // The reader chooses the card's speed itself: there is nothing to
        // negotiate. Memory cards take their commands under either protocol.
        if (Protocol == SCARD_PROTOCOL_T0) return IFD_SUCCESS;
        if (Protocol == SCARD_PROTOCOL_T1 && r->card == SlotCard::kMemory) return IFD_SUCCESS;
        return IFD_PROTOCOL_NOT_SUPPORTED;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    try {
        if (AtrLength == nullptr) return IFD_COMMUNICATION_ERROR;
        const DWORD room = *AtrLength;
        *AtrLength = 0;
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        std::lock_guard lock(r->mu);
        if (r->handle == 0) return IFD_NO_SUCH_DEVICE;
        if (Action == IFD_POWER_DOWN) {
            PowerDown(*r);
            return IFD_SUCCESS;
        }
        if (Action != IFD_POWER_UP && Action != IFD_RESET) return IFD_NOT_SUPPORTED;
        const RESPONSECODE rc = PowerUp(*r);
        if (rc != IFD_SUCCESS) return rc;
        if (Atr == nullptr || room < r->atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(Atr, r->atr.data(), r->atr.size());
        *AtrLength = static_cast<DWORD>(r->atr.size());
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer,
                                          DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                                          PSCARD_IO_HEADER RecvPci) {
    try {
        if (RxLength == nullptr) return IFD_COMMUNICATION_ERROR;
        const DWORD room = *RxLength;
        *RxLength = 0;
        if (TxBuffer == nullptr || RxBuffer == nullptr) return IFD_COMMUNICATION_ERROR;
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        // The command is taken whole before anything is written: the answer
        // buffer may be the command buffer.
        const std::vector<uint8_t> apdu(TxBuffer, TxBuffer + TxLength);
        std::vector<uint8_t> answer;
        std::lock_guard lock(r->mu);
        if (r->handle == 0) return IFD_NO_SUCH_DEVICE;
        const bool secret =
            SecretExchange(apdu, r->card == SlotCard::kMemory && !r->memory.card->codes.empty());
        if (Logging(kLogWire)) Log(kLogWire, WireLine(true, apdu, secret).c_str());
        const RESPONSECODE rc = Transmit(*r, apdu, answer);
        if (rc != IFD_SUCCESS) {
            Log(kLogWire, "< no answer");
            return rc;
        }
        if (Logging(kLogWire)) Log(kLogWire, WireLine(false, answer, secret).c_str());
        if (answer.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(RxBuffer, answer.data(), answer.size());
        *RxLength = static_cast<DWORD>(answer.size());
        if (RecvPci != nullptr) RecvPci->Protocol = SendPci.Protocol;
        return IFD_SUCCESS;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

// The fuse contact of the AT88SC102/1604-family card scripts: one input
// byte, 00 low, 01 high, for every reader of the process; no output. The
// reader needs no card for it.
IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                                    PUCHAR, DWORD, LPDWORD pdwBytesReturned) {
    try {
        if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        if (dwControlCode != kIoctlFuseContact) return IFD_ERROR_NOT_SUPPORTED;
        if (TxBuffer == nullptr || TxLength != 1 || TxBuffer[0] > 1) {
            return IFD_COMMUNICATION_ERROR;
        }
        std::lock_guard lock(r->mu);
        Log(kLogInfo, "fuse contact", TxBuffer[0] != 0 ? "high" : "low");
        return Sw(AT88_SetFusepin(TxBuffer[0])) == DIVOR_SW_OK ? IFD_SUCCESS
                                                               : IFD_COMMUNICATION_ERROR;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    try {
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        std::lock_guard lock(r->mu);
        return Presence(*r);
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}
