// A 24C16-class two-wire EEPROM card: 2048 bytes in eight blocks of 256,
// the block number in bits 3..1 of the device select (so the card answers
// every select 1010xxx), one word-address byte, 16-byte write pages.
#include <memory>

#include "sim/cards/two_wire_eeprom.h"

namespace divor::sim {
namespace {

constexpr TwoWireGeometry k24C16{.kind = "eeprom24c16",
                                 .capacity = 2048,
                                 .address_bytes = 1,
                                 .page_size = 16,
                                 .select_carries_block = true,
                                 .chip_address = 0};

const CardRegistration kRegistration{
    "eeprom24c16", "two-wire EEPROM, 2048 bytes (block bits in the device select)",
    [] { return std::make_unique<TwoWireEeprom>(k24C16); }};

}  // namespace
}  // namespace divor::sim
