#include <array>
#include <string>

#include "cli/commands.h"

namespace divor::cli {
namespace {

constexpr std::array kTypes{
    MemoryType{8, "two-wire EEPROM 2 KiB", 2048, 16, 0, 0},
    MemoryType{9, "SLE4428-class", 1024, 0, 2, 2},
    MemoryType{10, "SLE4442-class", 256, 0, 3, 3, -1, 32},
    MemoryType{11, "bit-addressed 416-bit card", 52, 0, 2, 2},
    MemoryType{12, "counter-addressed 128-bit card", 16, 0, 0, 0},
    MemoryType{13, "counter-addressed 128-bit card", 16, 0, 0, 0},
    MemoryType{14, "AT88SC102/1604-family card, word writes", 0, 0, 2, 2, 12},
    MemoryType{15, "AT88SC102-class", 196, 0, 2, 2, 12},
    MemoryType{16, "AT88SC102/1604-family card, word writes", 0, 0, 2, 2, 12},
    MemoryType{17, "AT88SC102/1604-family card, bits and codes only", 0, 0, 2, 2},
    MemoryType{18, "AT88SC1604-class", 2048, 0, 2, 2, 12},
    MemoryType{19, "two-wire EEPROM 8 KiB", 8192, 32, 0, 0},
    MemoryType{20, "serial flash 528 KiB", 540672, 264, 0, 0},
    MemoryType{21, "AT88SC1608-class", 2176, 8, 0x03, 3},
};

}  // namespace

const MemoryType* FindMemoryType(uint8_t code) {
    for (const MemoryType& type : kTypes) {
        if (type.code == code) return &type;
    }
    return nullptr;
}

std::string MemoryTypeName(uint8_t code) {
    const MemoryType* type = FindMemoryType(code);
    return type != nullptr ? std::string(type->name) : "unknown type";
}

}  // namespace divor::cli
