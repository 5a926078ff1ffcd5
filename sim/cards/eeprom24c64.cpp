// A 24C64-class two-wire EEPROM card: 8192 bytes, two word-address bytes
// (high byte first), 32-byte write pages, chip address pins wired to 000, so
// the card answers only the device selects 1010000x.
#include <memory>

#include "sim/cards/two_wire_eeprom.h"

namespace divor::sim {
namespace {

constexpr TwoWireGeometry k24C64{.kind = "eeprom24c64",
                                 .capacity = 8192,
                                 .address_bytes = 2,
                                 .page_size = 32,
                                 .select_carries_block = false,
                                 .chip_address = 0};

const CardRegistration kRegistration{
    "eeprom24c64", "two-wire EEPROM, 8192 bytes (two address bytes, chip address 000)",
    [] { return std::make_unique<TwoWireEeprom>(k24C64); }};

}  // namespace
}  // namespace divor::sim
