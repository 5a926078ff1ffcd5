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

// A status word that is no answer of the card or reader: a link failure, a
// reader that stayed busy, or a serial answer without a status word.
bool NoAnswer(uint16_t sw) {
    return sw == DIVOR_SW_LINK_FAILURE || sw == DIVOR_SW_BUSY || DIVOR_SW_IS_LEVEL(sw);
}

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

RESPONSECODE Transmit(ReaderSlot& r, std::span<const uint8_t> apdu, std::vector<uint8_t>& answer) {
    if (r.card == SlotCard::kMicroprocessor) {
        switch (apdu::TransmitT0(r.handle, apdu, answer)) {
            case apdu::T0Result::kAnswered:
                return IFD_SUCCESS;
            case apdu::T0Result::kNoAnswer:
                return IFD_RESPONSE_TIMEOUT;
            case apdu::T0Result::kLinkFailure:
                return IFD_COMMUNICATION_ERROR;
        }
    }
    if (r.card == SlotCard::kMemory) {
        return StorageCommand(r.memory, apdu, answer) == StorageResult::kAnswered
                   ? IFD_SUCCESS
                   : IFD_COMMUNICATION_ERROR;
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

IFD_EXPORT RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD,
                                    LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
    return IFD_ERROR_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
    try {
        const std::shared_ptr<ReaderSlot> r = FindReader(static_cast<uint32_t>(Lun));
        if (!r) return IFD_COMMUNICATION_ERROR;
        std::lock_guard lock(r->mu);
        const uint16_t sw = Sw(ICC_present(r->handle));
        if (Logging(kLogPeriodic)) {
            Log(kLogPeriodic, "presence",
                sw == DIVOR_SW_OK ? "card present" : "no card or no answer");
        }
        if (sw == DIVOR_SW_OK) return IFD_ICC_PRESENT;
        if (NoAnswer(sw)) return IFD_COMMUNICATION_ERROR;
        ForgetCard(*r);
        return IFD_ICC_NOT_PRESENT;
    } catch (...) {
        return IFD_COMMUNICATION_ERROR;
    }
}
