// The memory-card operations: each export finds the handle's card type in
// its own table and hands its arguments to the driver of that type. A type
// without a row, or a row whose driver is still to come (call nullptr),
// answers 0x6FF0 without any traffic.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "divor.h"
#include "memcard/drivers/drivers.h"
#include "memcard/script.h"
#include "reader/exchange.h"

using namespace divor;

namespace {

using ReadCall = uint16_t (*)(ReaderHandle&, int32_t addr, int32_t len, uint8_t* buf);
using WriteCall = uint16_t (*)(ReaderHandle&, int32_t addr, int32_t len, const uint8_t* data);
using EraseCall = uint16_t (*)(ReaderHandle&, int32_t bit_addr);

template <typename Call>
struct Row {
    uint8_t first;  // card types first to last
    uint8_t last;
    Call call;
    bool uses_buffer = true;  // the driver reads or fills the caller's buffer
};

template <typename Call>
const Row<Call>* FindRow(std::span<const Row<Call>> table, uint8_t type) {
    for (const Row<Call>& row : table) {
        if (type >= row.first && type <= row.last) return &row;
    }
    return nullptr;
}

// Drivers that declare unsigned addresses and lengths get the caller's value
// as it came; their range checks judge it.
constexpr uint32_t U(int32_t v) {
    return static_cast<uint32_t>(v);
}

uint16_t Read8(ReaderHandle& r, int32_t a, int32_t n, uint8_t* b) {
    return MEM8_Read(r, U(a), U(n), b);
}
uint16_t Read10(ReaderHandle& r, int32_t a, int32_t n, uint8_t* b) {
    return MEM10_Read(r, U(a), n, b);
}
uint16_t Read19(ReaderHandle& r, int32_t a, int32_t n, uint8_t* b) {
    return MEM19_Read(r, U(a), U(n), b);
}
uint16_t Read20(ReaderHandle& r, int32_t a, int32_t n, uint8_t* b) {
    return MEM20_Read(r, U(a), U(n), b);
}
uint16_t Write8(ReaderHandle& r, int32_t a, int32_t n, const uint8_t* d) {
    return MEM8_Write(r, U(a), U(n), d);
}
uint16_t Write10(ReaderHandle& r, int32_t a, int32_t n, const uint8_t* d) {
    return MEM10_Write(r, U(a), n, d);
}
uint16_t Write19(ReaderHandle& r, int32_t a, int32_t n, const uint8_t* d) {
    return MEM19_Write(r, U(a), U(n), d);
}
uint16_t Write20(ReaderHandle& r, int32_t a, int32_t n, const uint8_t* d) {
    return MEM20_Write(r, U(a), U(n), d);
}
uint16_t ReadProtected10(ReaderHandle& r, int32_t a, int32_t n, uint8_t* b) {
    return MEM10_ReadProtected(r, U(a), U(n), b);
}
uint16_t WriteProtected10(ReaderHandle& r, int32_t a, int32_t n, const uint8_t* d) {
    return MEM10_WriteProtected(r, U(a), n, d);
}

// ---- byte operations

constexpr Row<ReadCall> kReadBin[] = {
    {8, 8, Read8},      // two-wire EEPROM, 2048 bytes
    {9, 9, MEM9_Read},  // SLE4428-class
    {10, 10, Read10},   // SLE4442-class
    {11, 11, nullptr},  // drivers to come
    {12, 13, nullptr},  // counter-addressed cards
    {14, 16, nullptr},  //
    {18, 18, nullptr},  //
    {19, 19, Read19},   // two-wire EEPROM, 8192 bytes
    {20, 20, Read20},   // serial flash
    {21, 21, nullptr},  //
};

constexpr Row<WriteCall> kWriteBin[] = {
    {8, 8, Write8},      //
    {9, 9, MEM9_Write},  //
    {10, 10, Write10},   //
    {11, 11, nullptr},   // the length goes on as its low byte
    {14, 16, nullptr},   // words
    {18, 18, nullptr},   // bytes
    {19, 19, Write19},   //
    {20, 20, Write20},   //
    {21, 21, nullptr},   //
};

constexpr Row<ReadCall> kReadBinProtected[] = {
    {9, 9, MEM9_ReadProtected},
    {10, 10, ReadProtected10},
};

constexpr Row<WriteCall> kWriteBinProtected[] = {
    {9, 9, MEM9_WriteProtected},
    {10, 10, WriteProtected10},
    {14, 18, nullptr, false},  // the address only
    {21, 21, nullptr, false},  // the handle only
};

// ---- bit operations

constexpr Row<ReadCall> kReadBit[] = {
    {11, 11, nullptr},
    {12, 13, nullptr},  // the bit address goes on as its low byte
    {14, 18, nullptr},
};

constexpr Row<WriteCall> kWriteBit[] = {
    {11, 11, nullptr},
    {12, 13, nullptr},
    {14, 18, nullptr},
};

constexpr Row<EraseCall> kEraseBit[] = {
    {11, 11, nullptr},
    {12, 13, nullptr},
    {14, 18, nullptr},
};

// ---- codes

// A code presentation: the selector byte (its bits under selector_mask)
// names the code; code_address is where the driver finds it, for the drivers
// that take one.
using VerifyCall = uint16_t (*)(ReaderHandle&, uint8_t selector, uint16_t code_address,
                                uint8_t* code, uint8_t& remaining);
using ChangeCall = uint16_t (*)(ReaderHandle&, const uint8_t* old_code, const uint8_t* new_code);

struct VerifyRow {
    uint8_t first;
    uint8_t last;
    uint8_t selector;
    uint8_t selector_mask;
    uint16_t code_address;
    VerifyCall call;
};

uint16_t Verify9(ReaderHandle& r, uint8_t, uint16_t, uint8_t* code, uint8_t& remaining) {
    return MEM9_Verify(r, code, remaining);
}

uint16_t Verify10(ReaderHandle& r, uint8_t, uint16_t, uint8_t* code, uint8_t& remaining) {
    return MEM10_Verify(r, 3, code, remaining);
}

// The old code first; the new one only after it was right.
uint16_t Change10(ReaderHandle& r, const uint8_t* old_code, const uint8_t* new_code) {
    uint8_t remaining = 0;
    if (const uint16_t sw = MEM10_Verify(r, 3, old_code, remaining); sw != kSwOk) return sw;
    return MEM10_ChangeCode(r, 3, new_code);
}

constexpr VerifyRow kVerify[] = {
    {9, 9, 2, 0xFF, 0, Verify9},
    {10, 10, 3, 0xFF, 0, Verify10},
    {11, 11, 2, 0xFF, 0, nullptr},    // 16-bit code, code length 2
    {11, 11, 20, 0xFF, 40, nullptr},  // 32-bit code at byte address 40
    {14, 17, 2, 0xFF, 80, nullptr},
    {14, 17, 22, 0xFF, 176, nullptr},   // erase key, no attempts byte
    {14, 17, 36, 0xFF, 1248, nullptr},  // erase key, no attempts byte
    {14, 17, 52, 0xFF, 1248, nullptr},  // counted erase key; the call then answers 0x6FF0
    {18, 18, 2, 0xFF, 80, nullptr},
    {18, 18, 18, 0xFF, 168, nullptr},
    {18, 18, 34, 0xFF, 192, nullptr},
    {18, 18, 50, 0xFF, 4312, nullptr},
    {18, 18, 66, 0xFF, 4336, nullptr},
    {18, 18, 82, 0xFF, 8456, nullptr},
    {18, 18, 98, 0xFF, 8480, nullptr},
    {18, 18, 114, 0xFF, 12600, nullptr},
    {18, 18, 130, 0xFF, 12624, nullptr},
    {21, 21, 0x03, 0x0F, 0, nullptr},  // bits 4 to 7 pick the password
};

struct ChangeRow {
    uint8_t first;
    uint8_t last;
    uint8_t selector;
    ChangeCall call;
};

constexpr ChangeRow kChangePin[] = {
    {9, 9, 2, MEM9_ChangeCode},  // verify, then write 2 bytes at 1022
    {10, 10, 3, Change10},       //
    {11, 11, 2, nullptr},        // verify as the 16-bit code, erase from bit 64, write at byte 8
    {14, 17, 2, nullptr},        // verify at 80, words of the new code at byte 10
    {18, 18, 2, nullptr},        // verify at 80, bytes of the new code at byte 10
};

// What a selector the card type does not have answers.
struct WrongSelectorRow {
    uint8_t first;
    uint8_t last;
    uint16_t sw;
};

constexpr WrongSelectorRow kVerifyWrongSelector[] = {
    {9, 11, kSwBadSelector},
    {14, 18, kSwFailed},
    {21, 21, kSwBadSelector},
};

constexpr WrongSelectorRow kChangeWrongSelector[] = {
    {9, 11, kSwBadSelector},
    {14, 18, kSwBadSelector},
};

template <typename T>
bool Serves(const T& row, uint8_t type) {
    return type >= row.first && type <= row.last;
}

uint16_t WrongSelector(std::span<const WrongSelectorRow> table, uint8_t type) {
    for (const WrongSelectorRow& row : table) {
        if (Serves(row, type)) return row.sw;
    }
    return kSwFailed;
}

// The card type of an open handle; false for an invalid one.
bool CardTypeOf(int32_t handle, HandleRef& reader, uint8_t& type) {
    reader = LookupReader(handle);
    if (!reader) return false;
    type = reader->CardType;
    return true;
}

template <typename Call, typename Buffer, typename... Args>
int32_t Dispatch(int32_t handle, std::span<const Row<Call>> table, Buffer* buffer, Args... args) {
    try {
        HandleRef reader;
        uint8_t type = kNoCardType;
        if (!CardTypeOf(handle, reader, type)) return kSwLinkFailure;
        const Row<Call>* row = FindRow(table, type);
        if (row == nullptr || row->call == nullptr) return kSwFailed;
        if (row->uses_buffer && buffer == nullptr) return kSwLinkFailure;
        return row->call(*reader, args..., buffer);
    } catch (...) {
        return kSwLinkFailure;
    }
}

}  // namespace

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_read_bin(int32_t handle, int32_t addr, int32_t len,
                                                     uint8_t* buf) {
    return Dispatch<ReadCall>(handle, kReadBin, buf, addr, len);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_write_bin(int32_t handle, int32_t addr, int32_t len,
                                                      const uint8_t* data) {
    return Dispatch<WriteCall>(handle, kWriteBin, data, addr, len);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_read_bin_p(int32_t handle, int32_t addr, int32_t len,
                                                       uint8_t* buf) {
    return Dispatch<ReadCall>(handle, kReadBinProtected, buf, addr, len);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_write_bin_p(int32_t handle, int32_t addr, int32_t len,
                                                        const uint8_t* data) {
    return Dispatch<WriteCall>(handle, kWriteBinProtected, data, addr, len);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_read_bit(int32_t handle, int32_t bit_addr,
                                                     int32_t count, uint8_t* buf) {
    return Dispatch<ReadCall>(handle, kReadBit, buf, bit_addr, count);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_write_bit(int32_t handle, int32_t bit_addr,
                                                      int32_t count, const uint8_t* data) {
    return Dispatch<WriteCall>(handle, kWriteBit, data, bit_addr, count);
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_erase_bit(int32_t handle, int32_t bit_addr) {
    try {
        HandleRef reader;
        uint8_t type = kNoCardType;
        if (!CardTypeOf(handle, reader, type)) return kSwLinkFailure;
        const Row<EraseCall>* row = FindRow(std::span<const Row<EraseCall>>(kEraseBit), type);
        if (row == nullptr || row->call == nullptr) return kSwFailed;
        return row->call(*reader, bit_addr);
    } catch (...) {
        return kSwLinkFailure;
    }
}

// On success the first byte of the code buffer receives the attempts left
// that the driver reports.
extern "C" DIVOR_API int32_t DIVOR_CALL ICC_verify(int32_t handle, uint8_t selector,
                                                   uint8_t* code) {
    try {
        HandleRef reader;
        uint8_t type = kNoCardType;
        if (!CardTypeOf(handle, reader, type)) return kSwLinkFailure;
        if (code == nullptr) return kSwLinkFailure;

        const auto* row =
            std::find_if(std::begin(kVerify), std::end(kVerify), [&](const VerifyRow& r) {
                return Serves(r, type) && (selector & r.selector_mask) == r.selector;
            });
        if (row == std::end(kVerify)) return WrongSelector(kVerifyWrongSelector, type);
        if (row->call == nullptr) return kSwFailed;

        uint8_t remaining = 0;
        const uint16_t sw = row->call(*reader, selector, row->code_address, code, remaining);
        if (sw == kSwOk) code[0] = remaining;
        return sw;
    } catch (...) {
        return kSwLinkFailure;
    }
}

extern "C" DIVOR_API int32_t DIVOR_CALL ICC_change_pin(int32_t handle, uint8_t selector,
                                                       const uint8_t* old_code,
                                                       const uint8_t* new_code) {
    try {
        HandleRef reader;
        uint8_t type = kNoCardType;
        if (!CardTypeOf(handle, reader, type)) return kSwLinkFailure;
        if (old_code == nullptr || new_code == nullptr) return kSwLinkFailure;

        const auto* row = std::find_if(
            std::begin(kChangePin), std::end(kChangePin),
            [&](const ChangeRow& r) { return Serves(r, type) && selector == r.selector; });
        if (row == std::end(kChangePin)) return WrongSelector(kChangeWrongSelector, type);
        if (row->call == nullptr) return kSwFailed;
        return row->call(*reader, old_code, new_code);
    } catch (...) {
        return kSwLinkFailure;
    }
}
