// The family descriptions against what else states the same facts: the
// public header's type table, its DIVOR_CARD_* defines and its ICC_verify
// code table, the driver rows, and the virtual cards the descriptions name.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "memcard/drivers/driver.h"
#include "memcard/family.h"
#include "memcard_fixture.h"
#include "sim/card.h"

namespace divor::test {
namespace {

std::string HeaderText() {
    std::ifstream in(DIVOR_HEADER_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<const FamilyType*> AllTypes() {
    std::vector<const FamilyType*> out;
    for (const CardFamily* family : Families()) {
        for (const FamilyType& type : family->types) out.push_back(&type);
    }
    return out;
}

// The comment lines of the header from the one holding `head` to the next
// empty comment line, with " * " taken off, split into the fields that two
// or more spaces separate.
std::vector<std::vector<std::string>> TableRows(const std::string& header,
                                                const std::string& head) {
    std::vector<std::vector<std::string>> rows;
    const size_t at = header.find(head);
    if (at == std::string::npos) return rows;
    std::istringstream lines(header.substr(header.find('\n', at) + 1));
    static const std::regex kGap(" {2,}");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(" *", 0) != 0 || line.rfind(" */", 0) == 0 ||
            line.find_first_not_of(" *") == std::string::npos) {
            break;
        }
        std::string body = line.substr(2);
        std::vector<std::string> fields;
        for (std::sregex_token_iterator it(body.begin(), body.end(), kGap, -1), end; it != end;
             ++it) {
            fields.push_back(*it);
        }
        rows.push_back(fields);  // fields[0] is empty on every line: the indent
    }
    return rows;
}

// A row starts with its type; a line that goes on with the row above does not.
bool IsRowStart(const std::vector<std::string>& fields) {
    return fields.size() >= 2 && !fields[1].empty() &&
           std::isdigit(static_cast<unsigned char>(fields[1][0])) != 0;
}

std::vector<uint8_t> TypesOf(const std::string& text) {
    std::smatch m;
    if (std::regex_match(text, m, std::regex(R"((\d+) to (\d+))"))) {
        std::vector<uint8_t> out;
        for (int t = std::stoi(m[1]); t <= std::stoi(m[2]); ++t)
            out.push_back(static_cast<uint8_t>(t));
        return out;
    }
    return {static_cast<uint8_t>(std::stoi(text))};
}

std::string Size(uint32_t n, bool by_chip, bool has_area) {
    if (by_chip) return has_area ? "chip" : "-";
    return n == 0 ? "-" : std::to_string(n);
}

std::string Operations(const CardDriver& row, const FamilyType& type) {
    std::string out;
    const auto add = [&](bool has, const char* name) {
        if (has) out += (out.empty() ? "" : " ") + std::string(name);
    };
    add(row.read != nullptr, "read_bin");
    add(row.write != nullptr, "write_bin");
    add(row.read_protected != nullptr, "read_bin_p");
    add(row.write_protected != nullptr, "write_bin_p");
    add(row.read_bits != nullptr, "read_bit");
    add(row.write_bits != nullptr, "write_bit");
    add(row.erase_bit != nullptr, "erase_bit");
    add(!type.codes.empty(), "verify");
    add(row.change_pin != nullptr, "change_pin");
    return out;
}

TEST(CardFamilies, HeaderTypeTableHasEveryTypeWithItsNameAndAreas) {
    const auto rows = TableRows(HeaderText(), " *  Type  Name ");
    std::set<uint8_t> listed;
    for (const auto& r : rows) {
        if (!IsRowStart(r)) continue;  // a continued name
        ASSERT_EQ(r.size(), 6u) << r[1];
        const auto code = static_cast<uint8_t>(std::stoi(r[1]));
        listed.insert(code);
        const FamilyType* type = TypeFacts(code);
        if (code == DIVOR_CARD_NONE) {
            EXPECT_EQ(type, nullptr);
            continue;
        }
        ASSERT_NE(type, nullptr) << "header lists type " << int{code};
        EXPECT_EQ(r[2].rfind(type->name, 0), 0u) << r[2] << " / " << type->name;
        const bool by_chip = type->sized_by_chip;
        EXPECT_EQ(r[3], Size(type->bytes, by_chip, type->driver->read != nullptr)) << int{code};
        EXPECT_EQ(r[4], Size(type->protected_bytes, false, true)) << int{code};
        EXPECT_EQ(r[5], Size(type->bits, by_chip, type->driver->read_bits != nullptr)) << int{code};
    }
    for (const FamilyType* type : AllTypes()) {
        EXPECT_TRUE(listed.count(type->code)) << "header misses type " << int{type->code};
    }
}

TEST(CardFamilies, HeaderOperationsAreTheRowsOperations) {
    const auto rows = TableRows(HeaderText(), " *  Type  Operations");
    size_t seen = 0;
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 3u);
        const auto code = static_cast<uint8_t>(std::stoi(r[1]));
        const std::string listed = std::regex_replace(r[2], std::regex(R"( \([^)]*\))"), "");
        const FamilyType* type = TypeFacts(code);
        if (code == DIVOR_CARD_NONE) {
            EXPECT_EQ(listed, "none");
            continue;
        }
        ASSERT_NE(type, nullptr) << int{code};
        EXPECT_EQ(listed, Operations(*type->driver, *type)) << "type " << int{code};
        ++seen;
    }
    EXPECT_EQ(seen, AllTypes().size());
}

// Every code a description has, as the header's ICC_verify table gives it:
// selector, bytes read and the attempts of a full counter (none for a key).
TEST(CardFamilies, HeaderCodeTableIsTheDescriptionsCodes) {
    using Code = std::tuple<std::string, unsigned, unsigned>;
    std::map<uint8_t, std::set<Code>> header;
    const auto rows = TableRows(HeaderText(), " *   type      bytes read  selector   what");
    static const std::regex kAttempts(R"(\((\d+) attempts)");
    for (const auto& r : rows) {
        if (!IsRowStart(r)) continue;  // a continued description
        ASSERT_GE(r.size(), 4u) << r[1];
        const std::string what = r.size() > 4 ? r[4] : "";
        // A selector list too long for its column continues the row below.
        std::smatch m;
        unsigned attempts = 0;
        if (std::regex_search(what, m, kAttempts))
            attempts = static_cast<unsigned>(std::stoi(m[1]));
        const auto at = std::find(rows.begin(), rows.end(), r);
        if (what.empty() && at + 1 != rows.end() && (at + 1)->size() > 1 &&
            std::regex_search((at + 1)->back(), m, kAttempts)) {
            attempts = static_cast<unsigned>(std::stoi(m[1]));
        }
        std::istringstream selectors(r[3]);
        for (std::string s; std::getline(selectors, s, ',');) {
            s.erase(0, s.find_first_not_of(' '));
            for (uint8_t t : TypesOf(r[1])) {
                header[t].insert({s, static_cast<unsigned>(std::stoi(r[2])), attempts});
            }
        }
    }
    std::map<uint8_t, std::set<Code>> described;
    for (const FamilyType* type : AllTypes()) {
        for (const CodeSlot& slot : type->codes) {
            described[type->code].insert({SelectorText(slot), slot.length, slot.max_attempts});
        }
    }
    EXPECT_EQ(header, described);
}

TEST(CardFamilies, HeaderTypeDefinesNameDescribedTypes) {
    const std::string header = HeaderText();
    static const std::regex kDefine(R"(#define DIVOR_CARD_(\w+) (\d+))");
    size_t count = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), kDefine), end; it != end; ++it) {
        const auto code = static_cast<uint8_t>(std::stoi((*it)[2]));
        ++count;
        if ((*it)[1] == "NONE") {
            EXPECT_EQ(code, 255);
            EXPECT_EQ(TypeFacts(code), nullptr);
        } else {
            EXPECT_NE(TypeFacts(code), nullptr) << (*it)[1];
        }
    }
    EXPECT_GT(count, 10u);
}

// Facts that must hold across every description: one family per type, one
// type per answer-to-reset id, one default code where a type has codes, a
// code buffer of 8 bytes enough, and the storage facts a front end takes
// from them agreeing with the driver rows.
TEST(CardFamilies, DescriptionsAgreeWithEachOtherAndTheRows) {
    std::set<uint8_t> codes;
    std::map<uint16_t, uint8_t> ids;
    for (const FamilyType* type : AllTypes()) {
        SCOPED_TRACE("type " + std::to_string(type->code));
        EXPECT_TRUE(codes.insert(type->code).second);
        EXPECT_EQ(FamilyFor(type->code)->types.data() <= type, true);
        EXPECT_EQ(DriverFor(type->code), type->driver);
        ASSERT_NE(type->driver, nullptr);
        for (uint16_t id : type->atr_ids) {
            EXPECT_TRUE(ids.emplace(id, type->code).second) << std::hex << id;
        }
        size_t defaults = 0;
        for (const CodeSlot& slot : type->codes) {
            defaults += slot.default_code ? 1 : 0;
            EXPECT_GE(slot.length, 1);
            EXPECT_LE(slot.length, 8);
            EXPECT_NE(slot.verify, nullptr);
            EXPECT_EQ(CodeFor(*type, slot.selector), &slot);
        }
        EXPECT_EQ(defaults, type->codes.empty() ? 0u : 1u);
        const StorageFacts& s = type->storage;
        if (s.served) {
            EXPECT_TRUE(s.own_atr || s.bus != 0);
        }
    }
    EXPECT_EQ(TypeFacts(DIVOR_CARD_NONE), nullptr);
}

// Each virtual card a description names is registered and detected as the
// type that names it.
class FamilySimCardTest : public MemCardTest, public ::testing::WithParamInterface<uint8_t> {
  protected:
    FamilySimCardTest() : MemCardTest(TypeFacts(GetParam())->sim_card) {}
};

TEST_P(FamilySimCardTest, IsDetectedAsItsType) {
    uint8_t type = 0;
    ASSERT_EQ(MEM_GetType(handle, &type), 0x9000);
    EXPECT_EQ(type, GetParam());
}

std::vector<uint8_t> TypesWithSimCards() {
    std::vector<uint8_t> out;
    for (const FamilyType* type : AllTypes()) {
        if (type->sim_card != nullptr) out.push_back(type->code);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Described, FamilySimCardTest, ::testing::ValuesIn(TypesWithSimCards()),
                         [](const auto& info) {
                             return "type" + std::to_string(info.param) + "_" +
                                    TypeFacts(info.param)->sim_card;
                         });

}  // namespace
}  // namespace divor::test
