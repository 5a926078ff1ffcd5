// One reader served by the driver: its library handle, what CT_version said,
// and the card in its slot as the driver powered it up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pcsc/device_name.h"
#include "pcsc/storage_card.h"

namespace divor::pcsc {

enum class SlotCard { kNone, kMicroprocessor, kMemory };

struct ReaderSlot {
    std::mutex mu;  // one call at a time on the handle
    // The library handle; 0 while the reader is lost (its port or device
    // vanished): the slot then opens `device` again on each presence poll.
    int32_t handle = 0;
    OpenArguments device;
    std::string version_text;
    SlotCard card = SlotCard::kNone;
    std::vector<uint8_t> atr;
    MemorySession memory;
};

// The readers by logical unit number; the driver serves one slot per reader.
inline constexpr uint32_t kMaxReaders = 16;

// Registers a reader for `lun`; false when the number is taken or out of range.
bool AddReader(uint32_t lun, std::shared_ptr<ReaderSlot> slot);
std::shared_ptr<ReaderSlot> FindReader(uint32_t lun);
std::shared_ptr<ReaderSlot> RemoveReader(uint32_t lun);

// 0xMMmmbbbb from the last "major.minor[.build]" of a version text; 0 without one.
uint32_t VersionNumber(const std::string& text);

}  // namespace divor::pcsc
