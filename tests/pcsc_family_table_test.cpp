// The PC/SC driver reaches the library only through its exports, so it keeps
// its own table of memory-card types. These tests hold that table to the
// library's description of each family: a family changed in its driver file
// and not in the driver's table fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "memcard/drivers/driver.h"
#include "memcard/family.h"
#include "pcsc/storage_card.h"

namespace divor {
namespace {

// The bytes a storage-card row reaches: the type's own size, or for a type
// that follows whichever chip of its family is in the reader, the smallest
// chip's, which every card of the type has.
uint32_t ReachableBytes(const CardFamily& family, const FamilyType& type) {
    if (!type.sized_by_chip) return type.bytes;
    uint32_t smallest = 0;
    for (const FamilyType& other : family.types) {
        if (other.bytes != 0 && (smallest == 0 || other.bytes < smallest)) smallest = other.bytes;
    }
    return smallest;
}

TEST(PcscFamilyTable, EveryServedTypeHasItsRowAndNoRowLacksAType) {
    for (const CardFamily* family : Families()) {
        for (const FamilyType& type : family->types) {
            const pcsc::StorageCard* row = pcsc::FindStorageCard(type.code);
            EXPECT_EQ(row != nullptr, type.storage.served) << "type " << int{type.code};
        }
    }
    for (const pcsc::StorageCard& row : pcsc::StorageCards()) {
        EXPECT_NE(TypeFacts(row.type), nullptr) << "row of type " << int{row.type};
    }
}

TEST(PcscFamilyTable, EachRowStatesItsTypesFacts) {
    for (const CardFamily* family : Families()) {
        for (const FamilyType& type : family->types) {
            const pcsc::StorageCard* row = pcsc::FindStorageCard(type.code);
            if (row == nullptr) continue;
            SCOPED_TRACE("type " + std::to_string(type.code));
            const CardDriver& ops = *type.driver;
            EXPECT_STREQ(row->name, type.name);
            EXPECT_EQ(static_cast<uint8_t>(row->bus), type.storage.bus);
            EXPECT_EQ(row->own_atr, type.storage.own_atr);
            EXPECT_EQ(row->size, ops.read != nullptr ? ReachableBytes(*family, type) : 0u);
            EXPECT_EQ(row->byte_writes, ops.write != nullptr);
            EXPECT_EQ(row->protection, ops.read_protected != nullptr);
            EXPECT_EQ(row->protected_area, row->protection ? type.protected_bytes : 0u);
            EXPECT_EQ(row->bit_operations, ops.read_bits != nullptr);
            EXPECT_EQ(row->authentication, type.storage.authentication);
            EXPECT_EQ(row->fuse_contact, type.fuse_contact);
            // The protected write of a type without protection flags is its
            // own operation: the raised write, or the control-byte write.
            const bool own_protected_write = ops.write_protected != nullptr && !row->protection;
            EXPECT_EQ(row->raised_write || row->control_write, own_protected_write);
            EXPECT_FALSE(row->raised_write && row->control_write);
            EXPECT_EQ(row->raised_write, own_protected_write && type.fuse_contact);
            EXPECT_EQ(row->change_code, ops.change_pin != nullptr);
        }
    }
}

TEST(PcscFamilyTable, EachRowHasTheTypesCodesDefaultFirst) {
    for (const CardFamily* family : Families()) {
        for (const FamilyType& type : family->types) {
            const pcsc::StorageCard* row = pcsc::FindStorageCard(type.code);
            if (row == nullptr) continue;
            SCOPED_TRACE("type " + std::to_string(type.code));
            ASSERT_EQ(row->codes.size(), type.codes.size());
            for (size_t i = 0; i < type.codes.size(); ++i) {
                const CodeSlot& slot = type.codes[i];
                const pcsc::CardCode& code = row->codes[i];
                SCOPED_TRACE("selector " + SelectorText(slot));
                EXPECT_EQ(code.selector, slot.selector);
                EXPECT_EQ(code.length, slot.length);
                EXPECT_EQ(code.key, slot.max_attempts == 0);
                EXPECT_EQ(code.counted, slot.answers_failed);
                EXPECT_EQ(row->selector_mask, slot.selector_mask);
            }
            if (!type.codes.empty()) {
                // P2 00 of VERIFY names the first code of the row: the
                // type's default code.
                const CodeSlot* first = DefaultCode(type);
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(row->codes.front().selector, first->selector);
            }
        }
    }
}

}  // namespace
}  // namespace divor
