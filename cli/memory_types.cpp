// The memory-card types as the tool names them, from the library's family
// descriptions.
#include <string>

#include "cli/commands.h"

namespace divor::cli {

const FamilyType* FindMemoryType(uint8_t code) {
    return TypeFacts(code);
}

std::string MemoryTypeName(uint8_t code) {
    const FamilyType* type = FindMemoryType(code);
    return type != nullptr ? std::string(type->name) : "unknown type";
}

std::string TypeLabel(uint8_t code) {
    return "type " + std::to_string(code) + " (" + MemoryTypeName(code) + ")";
}

std::string CodeList(uint8_t code) {
    const FamilyType* type = FindMemoryType(code);
    if (type == nullptr || type->codes.empty()) return TypeLabel(code) + " has no code";
    std::string out;
    for (const CodeSlot& slot : type->codes) {
        out += (out.empty() ? "" : ", ") + SelectorText(slot);
    }
    return "its selectors: " + out;
}

}  // namespace divor::cli
