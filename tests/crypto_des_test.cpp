// DES block functions: published known answers on every path, the key
// schedule layout, and OpenSSL as an oracle over random keys and blocks.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "crypto/des_core.h"
#include "crypto/des_sbox_circuits.h"
#include "crypto/des_tables.h"
#include "crypto_support.h"
#include "divor.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// NIST SP 800-17, Table B.1 (variable plaintext known answer test): key
// 0101010101010101, plaintext with one bit set.
const Vector kVariablePlaintext[] = {
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
    {"0101010101010101", "0800000000000000", "20B9E767B2FB1456"},
    {"0101010101010101", "0400000000000000", "55579380D77138EF"},
    {"0101010101010101", "0200000000000000", "6CC5DEFAAF04512F"},
    {"0101010101010101", "0100000000000000", "0D9F279BA5D87260"},
    {"0101010101010101", "0080000000000000", "D9031B0271BD5A0A"},
    {"0101010101010101", "0040000000000000", "424250B37C3DD951"},
    {"0101010101010101", "0020000000000000", "B8061B7ECD9A21E5"},
    {"0101010101010101", "0010000000000000", "F15D0F286B65BD28"},
    {"0101010101010101", "0008000000000000", "ADD0CC8D6E5DEBA1"},
    {"0101010101010101", "0004000000000000", "E6D5F82752AD63D1"},
    {"0101010101010101", "0002000000000000", "ECBFE3BD3F591A5E"},
    {"0101010101010101", "0001000000000000", "F356834379D165CD"},
    {"0101010101010101", "0000800000000000", "2B9F982F20037FA9"},
    {"0101010101010101", "0000400000000000", "889DE068A16F0BE6"},
    {"0101010101010101", "0000200000000000", "E19E275D846A1298"},
    {"0101010101010101", "0000100000000000", "329A8ED523D71AEC"},
    {"0101010101010101", "0000080000000000", "E7FCE22557D23C97"},
    {"0101010101010101", "0000040000000000", "12A9F5817FF2D65D"},
    {"0101010101010101", "0000020000000000", "A484C3AD38DC9C19"},
    {"0101010101010101", "0000010000000000", "FBE00A8A1EF8AD72"},
    {"0101010101010101", "0000008000000000", "750D079407521363"},
    {"0101010101010101", "0000004000000000", "64FEED9C724C2FAF"},
    {"0101010101010101", "0000002000000000", "F02B263B328E2B60"},
    {"0101010101010101", "0000001000000000", "9D64555A9A10B852"},
    {"0101010101010101", "0000000800000000", "D106FF0BED5255D7"},
    {"0101010101010101", "0000000400000000", "E1652C6B138C64A5"},
    {"0101010101010101", "0000000200000000", "E428581186EC8F46"},
    {"0101010101010101", "0000000100000000", "AEB5F5EDE22D1A36"},
    {"0101010101010101", "0000000080000000", "E943D7568AEC0C5C"},
    {"0101010101010101", "0000000040000000", "DF98C8276F54B04B"},
    {"0101010101010101", "0000000020000000", "B160E4680F6C696F"},
    {"0101010101010101", "0000000010000000", "FA0752B07D9C4AB8"},
    {"0101010101010101", "0000000008000000", "CA3A2B036DBC8502"},
    {"0101010101010101", "0000000004000000", "5E0905517BB59BCF"},
    {"0101010101010101", "0000000002000000", "814EEB3B91D90726"},
    {"0101010101010101", "0000000001000000", "4D49DB1532919C9F"},
    {"0101010101010101", "0000000000800000", "25EB5FC3F8CF0621"},
    {"0101010101010101", "0000000000400000", "AB6A20C0620D1C6F"},
    {"0101010101010101", "0000000000200000", "79E90DBC98F92CCA"},
    {"0101010101010101", "0000000000100000", "866ECEDD8072BB0E"},
    {"0101010101010101", "0000000000080000", "8B54536F2F3E64A8"},
    {"0101010101010101", "0000000000040000", "EA51D3975595B86B"},
    {"0101010101010101", "0000000000020000", "CAFFC6AC4542DE31"},
    {"0101010101010101", "0000000000010000", "8DD45A2DDF90796C"},
    {"0101010101010101", "0000000000008000", "1029D55E880EC2D0"},
    {"0101010101010101", "0000000000004000", "5D86CB23639DBEA9"},
    {"0101010101010101", "0000000000002000", "1D1CA853AE7C0C5F"},
    {"0101010101010101", "0000000000001000", "CE332329248F3228"},
    {"0101010101010101", "0000000000000800", "8405D1ABE24FB942"},
    {"0101010101010101", "0000000000000400", "E643D78090CA4207"},
    {"0101010101010101", "0000000000000200", "48221B9937748A23"},
    {"0101010101010101", "0000000000000100", "DD7C0BBD61FAFD54"},
    {"0101010101010101", "0000000000000080", "2FBC291A570DB5C4"},
    {"0101010101010101", "0000000000000040", "E07C30D7E4E26E12"},
    {"0101010101010101", "0000000000000020", "0953E2258E8E90A1"},
    {"0101010101010101", "0000000000000010", "5B711BC4CEEBF2EE"},
    {"0101010101010101", "0000000000000008", "CC083F1E6D9E85F6"},
    {"0101010101010101", "0000000000000004", "D2FD8867D50D2DFE"},
    {"0101010101010101", "0000000000000002", "06E7EA22CE92708F"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
};

// NIST SP 800-17, Table B.2 (variable key known answer test): plaintext zero,
// key with one non-parity bit set.
const Vector kVariableKey[] = {
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"1001010101010101", "0000000000000000", "D3746294CA6A6CF3"},
    {"0801010101010101", "0000000000000000", "809F5F873C1FD761"},
    {"0401010101010101", "0000000000000000", "C02FAFFEC989D1FC"},
    {"0201010101010101", "0000000000000000", "4615AA1D33E72F10"},
    {"0180010101010101", "0000000000000000", "2055123350C00858"},
    {"0140010101010101", "0000000000000000", "DF3B99D6577397C8"},
    {"0120010101010101", "0000000000000000", "31FE17369B5288C9"},
    {"0110010101010101", "0000000000000000", "DFDD3CC64DAE1642"},
    {"0108010101010101", "0000000000000000", "178C83CE2B399D94"},
    {"0104010101010101", "0000000000000000", "50F636324A9B7F80"},
    {"0102010101010101", "0000000000000000", "A8468EE3BC18F06D"},
    {"0101800101010101", "0000000000000000", "A2DC9E92FD3CDE92"},
    {"0101400101010101", "0000000000000000", "CAC09F797D031287"},
    {"0101200101010101", "0000000000000000", "90BA680B22AEB525"},
    {"0101100101010101", "0000000000000000", "CE7A24F350E280B6"},
    {"0101080101010101", "0000000000000000", "882BFF0AA01A0B87"},
    {"0101040101010101", "0000000000000000", "25610288924511C2"},
    {"0101020101010101", "0000000000000000", "C71516C29C75D170"},
    {"0101018001010101", "0000000000000000", "5199C29A52C9F059"},
    {"0101014001010101", "0000000000000000", "C22F0A294A71F29F"},
    {"0101012001010101", "0000000000000000", "EE371483714C02EA"},
    {"0101011001010101", "0000000000000000", "A81FBD448F9E522F"},
    {"0101010801010101", "0000000000000000", "4F644C92E192DFED"},
    {"0101010401010101", "0000000000000000", "1AFA9A66A6DF92AE"},
    {"0101010201010101", "0000000000000000", "B3C1CC715CB879D8"},
    {"0101010180010101", "0000000000000000", "19D032E64AB0BD8B"},
    {"0101010140010101", "0000000000000000", "3CFAA7A7DC8720DC"},
    {"0101010120010101", "0000000000000000", "B7265F7F447AC6F3"},
    {"0101010110010101", "0000000000000000", "9DB73B3C0D163F54"},
    {"0101010108010101", "0000000000000000", "8181B65BABF4A975"},
    {"0101010104010101", "0000000000000000", "93C9B64042EAA240"},
    {"0101010102010101", "0000000000000000", "5570530829705592"},
    {"0101010101800101", "0000000000000000", "8638809E878787A0"},
    {"0101010101400101", "0000000000000000", "41B9A79AF79AC208"},
    {"0101010101200101", "0000000000000000", "7A9BE42F2009A892"},
    {"0101010101100101", "0000000000000000", "29038D56BA6D2745"},
    {"0101010101080101", "0000000000000000", "5495C6ABF1E5DF51"},
    {"0101010101040101", "0000000000000000", "AE13DBD561488933"},
    {"0101010101020101", "0000000000000000", "024D1FFA8904E389"},
    {"0101010101018001", "0000000000000000", "D1399712F99BF02E"},
    {"0101010101014001", "0000000000000000", "14C1D7C1CFFEC79E"},
    {"0101010101012001", "0000000000000000", "1DE5279DAE3BED6F"},
    {"0101010101011001", "0000000000000000", "E941A33F85501303"},
    {"0101010101010801", "0000000000000000", "DA99DBBC9A03F379"},
    {"0101010101010401", "0000000000000000", "B7FC92F91D8E92E9"},
    {"0101010101010201", "0000000000000000", "AE8E5CAA3CA04E85"},
    {"0101010101010180", "0000000000000000", "9CC62DF43B6EED74"},
    {"0101010101010140", "0000000000000000", "D863DBB5C59A91A0"},
    {"0101010101010120", "0000000000000000", "A1AB2190545B91D7"},
    {"0101010101010110", "0000000000000000", "0875041E64C570F7"},
    {"0101010101010108", "0000000000000000", "5A594528BEBEF1CC"},
    {"0101010101010104", "0000000000000000", "FCDB3291DE21F0C0"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
};

// NIST SP 800-17, Table B.3 (permutation operation known answer test):
// plaintext zero.
const Vector kPermutation[] = {
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"1046103489988020", "0000000000000000", "DF725DCAD94EA2E9"},
    {"1086911519190101", "0000000000000000", "E652B53B550BE8B0"},
    {"1086911519580101", "0000000000000000", "AF527120C485CBB0"},
    {"5107B01519580101", "0000000000000000", "0F04CE393DB926D5"},
    {"1007B01519190101", "0000000000000000", "C9F00FFC74079067"},
    {"3107915498080101", "0000000000000000", "7CFD82A593252B4E"},
    {"3107919498080101", "0000000000000000", "CB49A2F9E91363E3"},
    {"10079115B9080140", "0000000000000000", "00B588BE70D23F56"},
    {"3107911598080140", "0000000000000000", "406A9A6AB43399AE"},
    {"1007D01589980101", "0000000000000000", "6CB773611DCA9ADA"},
    {"9107911589980101", "0000000000000000", "67FD21C17DBB5D70"},
    {"9107D01589190101", "0000000000000000", "9592CB4110430787"},
    {"1007D01598980120", "0000000000000000", "A6B7FF68A318DDD3"},
    {"1007940498190101", "0000000000000000", "4D102196C914CA16"},
    {"0107910491190401", "0000000000000000", "2DFA9F4573594965"},
    {"0107910491190101", "0000000000000000", "B46604816C0E0774"},
    {"0107940491190401", "0000000000000000", "6E7E6221A4F34E87"},
    {"19079210981A0101", "0000000000000000", "AA85E74643233199"},
    {"1007911998190801", "0000000000000000", "2E5A19DB4D1962D6"},
    {"10079119981A0801", "0000000000000000", "23A866A809D30894"},
    {"1007921098190101", "0000000000000000", "D812D961F017D320"},
    {"100791159819010B", "0000000000000000", "055605816E58608F"},
    {"1004801598190101", "0000000000000000", "ABD88E8B1B7716F1"},
    {"1004801598190102", "0000000000000000", "537AC95BE69DA1E1"},
    {"1004801598190108", "0000000000000000", "AED0F6AE3C25CDD8"},
    {"1002911598100104", "0000000000000000", "B3E35A5EE53E7B8D"},
    {"1002911598190104", "0000000000000000", "61C79C71921A2EF8"},
    {"1002911598100201", "0000000000000000", "E2F5728F0995013C"},
    {"1002911698100101", "0000000000000000", "1AEAC39A61F0A464"},
};

// NIST SP 800-17, Table B.4 (substitution table known answer test).
const Vector kSubstitution[] = {
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
};

// Every way the library offers to run one block through single DES. Each
// path takes an 8-byte key and a block and returns the result block.
using BlockPath = std::function<Bytes(const Bytes& key, const Bytes& block, bool encipher)>;

Bytes ViaSchedule(const Bytes& key, const Bytes& block, bool encipher) {
    uint8_t schedule[768];
    DESsubkey(schedule, key.data());
    Bytes out(8);
    (encipher ? DEScrypt : DESdecrypt)(schedule, out.data(), block.data());
    return out;
}

Bytes ViaSingleDes(const Bytes& key, const Bytes& block, bool encipher) {
    Bytes data = block, out(8);
    EXPECT_EQ(SingleDES(encipher ? 1 : 0, key.data(), 8, data.data(), out.data()), 8u);
    return out;
}

// Two-key triple DES with equal halves is single DES.
Bytes ViaTripleDes(const Bytes& key, const Bytes& block, bool encipher) {
    Bytes k2 = key, data = block, out(8);
    k2.insert(k2.end(), key.begin(), key.end());
    EXPECT_EQ(TripleDES(encipher ? 1 : 0, k2.data(), 8, data.data(), out.data()), 8u);
    return out;
}

Bytes ViaSingleDesText(const Bytes& key, const Bytes& block, bool encipher) {
    char out[17] = {};
    EXPECT_EQ(SingleDESVB(encipher ? 1 : 0, ToHex(key).c_str(), 16, ToHex(block).c_str(), out), 8);
    return FromHex(out);
}

Bytes ViaTripleDesText(const Bytes& key, const Bytes& block, bool encipher) {
    char out[17] = {};
    const std::string k = ToHex(key) + ToHex(key);
    EXPECT_EQ(TripleDESVB(encipher ? 1 : 0, k.c_str(), 16, ToHex(block).c_str(), out), 16);
    return FromHex(out);
}

const std::pair<const char*, BlockPath> kPaths[] = {
    {"DESsubkey+DEScrypt/DESdecrypt", ViaSchedule},  {"SingleDES", ViaSingleDes},
    {"TripleDES, equal halves", ViaTripleDes},       {"SingleDESVB", ViaSingleDesText},
    {"TripleDESVB, equal halves", ViaTripleDesText},
};

template <size_t N>
void RunTable(const char* table, const Vector (&vectors)[N]) {
    for (const auto& [path_name, path] : kPaths) {
        for (size_t i = 0; i < N; ++i) {
            SCOPED_TRACE(std::string(table) + " #" + std::to_string(i) + " via " + path_name);
            const Bytes key = FromHex(vectors[i].key);
            const Bytes plain = FromHex(vectors[i].plain);
            const Bytes cipher = FromHex(vectors[i].cipher);
            EXPECT_EQ(ToHex(path(key, plain, true)), vectors[i].cipher);
            EXPECT_EQ(ToHex(path(key, cipher, false)), vectors[i].plain);
        }
    }
}

TEST(DesKnownAnswer, VariablePlaintext) {
    RunTable("B.1", kVariablePlaintext);
}
TEST(DesKnownAnswer, VariableKey) {
    RunTable("B.2", kVariableKey);
}
TEST(DesKnownAnswer, PermutationOperation) {
    RunTable("B.3", kPermutation);
}
TEST(DesKnownAnswer, SubstitutionTables) {
    RunTable("B.4", kSubstitution);
}

// The key schedule straight from FIPS 46-3, one bit at a time, as the
// 768-byte layout: subkey n in bytes 48(n-1) .. 48n-1, bit j+1 in byte j.
std::array<uint8_t, 768> ReferenceSchedule(const Bytes& key) {
    namespace t = divor::crypto::des_tables;
    auto key_bit = [&](unsigned b) { return key[(b - 1) / 8] >> (7 - (b - 1) % 8) & 1; };
    std::array<uint8_t, 56> cd{};
    for (unsigned j = 0; j < 56; ++j) cd[j] = static_cast<uint8_t>(key_bit(t::kPc1[j]));
    std::array<uint8_t, 768> out{};
    for (unsigned n = 0; n < 16; ++n) {
        for (unsigned s = 0; s < t::kShifts[n]; ++s) {
            const uint8_t c0 = cd[0], d0 = cd[28];
            for (unsigned j = 0; j < 27; ++j) {
                cd[j] = cd[j + 1];
                cd[28 + j] = cd[29 + j];
            }
            cd[27] = c0;
            cd[55] = d0;
        }
        for (unsigned j = 0; j < 48; ++j) out[48 * n + j] = cd[t::kPc2[j] - 1];
    }
    return out;
}

TEST(DesSchedule, MatchesTheBitLevelDefinition) {
    crypto_test::Random random(1);
    for (int trial = 0; trial < 200; ++trial) {
        const Bytes key = random.Take(8);
        std::array<uint8_t, 768> schedule{};
        DESsubkey(schedule.data(), key.data());
        ASSERT_EQ(schedule, ReferenceSchedule(key)) << ToHex(key);
        for (uint8_t b : schedule) ASSERT_LE(b, 1);
    }
}

TEST(DesSchedule, EveryBuildOfTheTableScheduleMatchesTheDefinition) {
    namespace c = divor::crypto;
    std::vector<std::pair<const char*, c::ExpandKeyFunction>> builds = {
        {"plain", c::ExpandKeyBuildPlain()}};
    if (c::ExpandKeyBuildAvx2() != nullptr) builds.emplace_back("AVX2", c::ExpandKeyBuildAvx2());
    crypto_test::Random random(2);
    for (int trial = 0; trial < 200; ++trial) {
        const Bytes key = random.Take(8);
        for (const auto& [name, build] : builds) {
            c::KeyRounds rounds;
            build(key.data(), rounds);
            std::array<uint8_t, 768> schedule{};
            c::RoundsToSchedule(rounds, schedule.data());
            ASSERT_EQ(schedule, ReferenceSchedule(key)) << name << " " << ToHex(key);
        }
    }
}

// Both builds of the schedule conversions, at every offset within a vector:
// a schedule written from the subkeys is the definition's, and read back
// gives the same subkeys; only the low bit of each schedule byte counts.
TEST(DesSchedule, EveryBuildOfTheConversionsRoundTripsAtAnyAddress) {
    namespace c = divor::crypto;
    std::vector<std::pair<const char*, c::ScheduleFunctions>> builds = {
        {"plain", c::ScheduleBuildPlain()}};
    if (c::ScheduleBuildAvx2().to_rounds != nullptr) {
        builds.emplace_back("AVX2", c::ScheduleBuildAvx2());
    }
    crypto_test::Random random(4);
    for (int trial = 0; trial < 100; ++trial) {
        const Bytes key = random.Take(8);
        const Bytes noise = random.Take(768);
        c::KeyRounds want;
        c::ExpandKeyBuildPlain()(key.data(), want);
        const auto reference = ReferenceSchedule(key);
        for (const auto& [name, build] : builds) {
            for (size_t offset : {0, 1, 7, 31}) {
                SCOPED_TRACE(std::string(name) + " offset " + std::to_string(offset) + " key " +
                             ToHex(key));
                std::vector<uint8_t> buffer(768 + 64, 0xEE);
                uint8_t* schedule = buffer.data() + offset;
                build.to_schedule(want, schedule);
                ASSERT_EQ(std::memcmp(schedule, reference.data(), 768), 0);
                // Nothing written outside the 768 bytes.
                for (size_t k = 0; k < buffer.size(); ++k) {
                    if (k < offset || k >= offset + 768) {
                        ASSERT_EQ(buffer[k], 0xEE) << k;
                    }
                }
                // Set bits other than the low one: the same subkeys.
                for (size_t k = 0; k < 768; ++k)
                    schedule[k] = static_cast<uint8_t>(schedule[k] | (noise[k] & 0xFE));
                c::KeyRounds got;
                build.to_rounds(schedule, got);
                for (unsigned n = 0; n < 16; ++n) {
                    ASSERT_EQ(got.k[n].a, want.k[n].a) << "K" << n + 1;
                    ASSERT_EQ(got.k[n].b, want.k[n].b) << "K" << n + 1;
                }
            }
        }
    }
}

// Every build of DESsubkey's schedule writer, at every offset within a
// vector: the definition's schedule, and nothing written outside it.
TEST(DesSchedule, EveryBuildOfTheKeyFillMatchesTheDefinitionAtAnyAddress) {
    namespace c = divor::crypto;
    std::vector<std::pair<const char*, c::FillScheduleFunction>> builds = {
        {"plain", c::FillScheduleBuildPlain()}};
    if (c::FillScheduleBuildAvx2() != nullptr) {
        builds.emplace_back("AVX2", c::FillScheduleBuildAvx2());
    }
    crypto_test::Random random(8);
    for (int trial = 0; trial < 200; ++trial) {
        const Bytes key = random.Take(8);
        const auto reference = ReferenceSchedule(key);
        for (const auto& [name, build] : builds) {
            for (size_t offset : {0, 1, 7, 31}) {
                SCOPED_TRACE(std::string(name) + " offset " + std::to_string(offset) + " key " +
                             ToHex(key));
                std::vector<uint8_t> buffer(768 + 64, 0xEE);
                build(key.data(), buffer.data() + offset);
                ASSERT_EQ(std::memcmp(buffer.data() + offset, reference.data(), 768), 0);
                for (size_t k = 0; k < buffer.size(); ++k) {
                    if (k < offset || k >= offset + 768) {
                        ASSERT_EQ(buffer[k], 0xEE) << k;
                    }
                }
            }
        }
    }
}

// K1 and K16 of the worked example in J. Orlin Grabbe, "The DES Algorithm
// Illustrated": key 133457799BBCDFF1.
TEST(DesSchedule, WorkedExampleSubkeys) {
    const char* k1 = "000110110000001011101111111111000111000001110010";
    const char* k16 = "110010110011110110001011000011100001011111110101";
    uint8_t schedule[768];
    DESsubkey(schedule, FromHex("133457799BBCDFF1").data());
    std::string got1, got16;
    for (int j = 0; j < 48; ++j) {
        got1 += static_cast<char>('0' + schedule[j]);
        got16 += static_cast<char>('0' + schedule[15 * 48 + j]);
    }
    EXPECT_EQ(got1, k1);
    EXPECT_EQ(got16, k16);
}

TEST(DesSchedule, AllZeroKeyGivesAllZeroSchedule) {
    uint8_t schedule[768];
    std::memset(schedule, 0xAA, sizeof schedule);
    DESsubkey(schedule, Bytes(8, 0).data());
    for (uint8_t b : schedule) ASSERT_EQ(b, 0);
    // Only parity bits set: still the all-zero key.
    DESsubkey(schedule, Bytes(8, 1).data());
    for (uint8_t b : schedule) ASSERT_EQ(b, 0);
}

TEST(DesSchedule, ParityBitsChangeNothing) {
    crypto_test::Random random(2);
    for (int trial = 0; trial < 50; ++trial) {
        const Bytes key = random.Take(8);
        const Bytes block = random.Take(8);
        uint8_t base[768];
        DESsubkey(base, key.data());
        for (int byte = 0; byte < 8; ++byte) {
            Bytes flipped = key;
            flipped[byte] ^= 1;
            uint8_t schedule[768];
            DESsubkey(schedule, flipped.data());
            ASSERT_EQ(std::memcmp(base, schedule, 768), 0);
            for (const auto& [name, path] : kPaths) {
                SCOPED_TRACE(name);
                ASSERT_EQ(path(flipped, block, true), path(key, block, true));
                ASSERT_EQ(path(flipped, block, false), path(key, block, false));
            }
        }
    }
}

TEST(DesBlock, AgreesWithOpenSslAndInvertsBothWays) {
    crypto_test::Random random(3);
    for (int trial = 0; trial < 2000; ++trial) {
        const Bytes key = random.Take(8);
        const Bytes block = random.Take(8);
        uint8_t schedule[768];
        DESsubkey(schedule, key.data());
        Bytes enc(8), dec(8), back(8);
        DEScrypt(schedule, enc.data(), block.data());
        DESdecrypt(schedule, dec.data(), block.data());
        ASSERT_EQ(enc, crypto_test::OracleEcb(key, block, true));
        ASSERT_EQ(dec, crypto_test::OracleEcb(key, block, false));
        DESdecrypt(schedule, back.data(), enc.data());
        ASSERT_EQ(back, block);
        DEScrypt(schedule, back.data(), dec.data());
        ASSERT_EQ(back, block);
    }
}

TEST(DesBlock, InPlaceAndDirectionIndependentOfHistory) {
    const Bytes key = FromHex("133457799BBCDFF1");
    uint8_t schedule[768];
    DESsubkey(schedule, key.data());
    uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    DESdecrypt(schedule, block, block);  // a decipherment first
    DEScrypt(schedule, block, block);    // in place: must undo it
    EXPECT_EQ(ToHex(block, 8), "0123456789ABCDEF");
    DEScrypt(schedule, block, block);
    EXPECT_EQ(ToHex(block, 8), "85E813540F0AB405");
    DESdecrypt(schedule, block, block);
    EXPECT_EQ(ToHex(block, 8), "0123456789ABCDEF");
}

// Schedule, input and output at odd addresses, and the output over the
// input, against the oracle.
TEST(DesBlock, UnalignedAndInPlaceBuffersAgreeWithOpenSsl) {
    crypto_test::Random random(5);
    std::vector<uint8_t> memory(768 + 64 + 64);
    for (int trial = 0; trial < 200; ++trial) {
        const Bytes key = random.Take(8);
        const Bytes block = random.Take(8);
        const size_t at = static_cast<size_t>(trial % 33);
        uint8_t* schedule = memory.data() + at;
        uint8_t* in = schedule + 768 + static_cast<size_t>(trial % 7);
        uint8_t* out = in + 8 + static_cast<size_t>(trial % 5);
        DESsubkey(schedule, key.data());
        for (const bool encipher : {true, false}) {
            const auto crypt = encipher ? DEScrypt : DESdecrypt;
            const Bytes want = crypto_test::OracleEcb(key, block, encipher);
            std::memcpy(in, block.data(), 8);
            crypt(schedule, out, in);
            ASSERT_EQ(Bytes(out, out + 8), want) << ToHex(key);
            ASSERT_EQ(Bytes(in, in + 8), block);  // the input is left alone
            crypt(schedule, in, in);
            ASSERT_EQ(Bytes(in, in + 8), want) << "in place " << ToHex(key);
        }
    }
}

// Every build of the single-block functions against the table path and the
// oracle: random keys (and the weak ones) and blocks, each schedule with
// noise in the bits above the low one and at an odd address, the output
// apart from the input and over it, both directions; the schedule and a
// separate input are left as they were.
TEST(DesBlock, EveryBuildOfTheScheduleBlockAgreesWithTheTables) {
    namespace c = divor::crypto;
    std::vector<std::pair<const char*, c::ScheduleBlockFunctions>> builds = {
        {"plain", c::ScheduleBlockBuildPlain()}};
    if (c::ScheduleBlockBuildAvx512().encipher != nullptr) {
        builds.emplace_back("AVX-512", c::ScheduleBlockBuildAvx512());
    }
    const char* const kWeakKeys[] = {"0101010101010101", "FEFEFEFEFEFEFEFE", "1F1F1F1F0E0E0E0E",
                                     "E0E0E0E0F1F1F1F1", "0000000000000000", "FFFFFFFFFFFFFFFF"};
    crypto_test::Random random(9);
    std::vector<uint8_t> memory(768 + 64 + 32);
    for (int trial = 0; trial < 600; ++trial) {
        const Bytes key = trial < 6 ? FromHex(kWeakKeys[trial]) : random.Take(8);
        const Bytes block = random.Take(8);
        const Bytes noise = random.Take(768);
        uint8_t* schedule = memory.data() + trial % 61;
        const auto reference = ReferenceSchedule(key);
        for (size_t k = 0; k < 768; ++k) {
            schedule[k] = static_cast<uint8_t>(reference[k] | (noise[k] & 0xFE));
        }
        const Bytes kept(schedule, schedule + 768);
        c::KeyRounds rounds;
        c::ExpandKeyBuildPlain()(key.data(), rounds);
        for (const bool encipher : {true, false}) {
            c::DesKeys keys;
            c::AddPass(keys, rounds, encipher ? c::Direction::kEncipher : c::Direction::kDecipher);
            Bytes want(8);
            c::CryptBlocksByTable(keys, block.data(), want.data(), 1);
            ASSERT_EQ(want, crypto_test::OracleEcb(key, block, encipher));
            for (const auto& [name, build] : builds) {
                SCOPED_TRACE(std::string(name) + (encipher ? " encipher" : " decipher") + " key " +
                             ToHex(key) + " block " + ToHex(block));
                const auto crypt = encipher ? build.encipher : build.decipher;
                uint8_t* in = memory.data() + 768 + 64 + trial % 7;
                uint8_t* out = in + 8 + trial % 5;
                std::memcpy(in, block.data(), 8);
                crypt(schedule, in, out);
                ASSERT_EQ(Bytes(out, out + 8), want);
                ASSERT_EQ(Bytes(in, in + 8), block);
                crypt(schedule, in, in);
                ASSERT_EQ(Bytes(in, in + 8), want) << "in place";
                ASSERT_EQ(Bytes(schedule, schedule + 768), kept);
            }
        }
    }
}

// The schedule is the caller's: a copy stored elsewhere works the same.
TEST(DesBlock, CopiedScheduleWorks) {
    uint8_t schedule[768], copy[768];
    DESsubkey(schedule, FromHex("0123456789ABCDEF").data());
    std::memcpy(copy, schedule, sizeof copy);
    std::memset(schedule, 0, sizeof schedule);
    uint8_t out[8];
    DEScrypt(copy, out, FromHex("4E6F772069732074").data());
    // Published example: "Now is t" under 0123456789ABCDEF (FIPS 81, appendix B).
    EXPECT_EQ(ToHex(out, 8), "3FA40E8A984D4815");
}

// Each generated S-box circuit, run on 64-bit words with input value m in bit
// m, gives the S-box table's entry for m in bit m of each output.
TEST(DesBitsliced, CircuitsReproduceTheSboxTables) {
    namespace t = divor::crypto::des_tables;
    namespace s = divor::crypto::des_sboxes;
    using Circuit = void (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t&, uint64_t&, uint64_t&, uint64_t&);
    const Circuit circuits[8] = {s::Sbox1<uint64_t>, s::Sbox2<uint64_t>, s::Sbox3<uint64_t>,
                                 s::Sbox4<uint64_t>, s::Sbox5<uint64_t>, s::Sbox6<uint64_t>,
                                 s::Sbox7<uint64_t>, s::Sbox8<uint64_t>};
    uint64_t x[6] = {};
    for (unsigned m = 0; m < 64; ++m) {
        for (unsigned i = 0; i < 6; ++i) x[i] |= uint64_t{(m >> (5 - i)) & 1u} << m;
    }
    for (unsigned box = 0; box < 8; ++box) {
        uint64_t y[4] = {};
        circuits[box](x[0], x[1], x[2], x[3], x[4], x[5], ~uint64_t{0}, y[0], y[1], y[2], y[3]);
        for (unsigned m = 0; m < 64; ++m) {
            const unsigned want = t::kS[box][(m >> 4 & 2) | (m & 1)][m >> 1 & 15];
            unsigned got = 0;
            for (unsigned bit = 0; bit < 4; ++bit) got = got << 1 | unsigned(y[bit] >> m & 1);
            ASSERT_EQ(got, want) << "S" << box + 1 << " input " << m;
        }
    }
}

// The bitsliced path against the table path on the same keys: one, two and
// three passes in every direction, at odd addresses, and in place.
TEST(DesBitsliced, AgreesWithTheTablePath) {
    namespace c = divor::crypto;
    const c::BitslicedFunction bitsliced = c::BitslicedBuild();
    if (bitsliced == nullptr) GTEST_SKIP() << "no bitsliced path on this processor or target";
    constexpr size_t kBytes = 8 * c::kBitslicedBlocks;
    crypto_test::Random random(7);
    for (int trial = 0; trial < 24; ++trial) {
        c::KeyRounds rounds[2];
        c::ExpandKey(random.Take(8).data(), rounds[0]);
        c::ExpandKey(random.Take(8).data(), rounds[1]);
        c::DesKeys keys;
        const unsigned passes = 1 + static_cast<unsigned>(trial % 3);
        for (unsigned p = 0; p < passes; ++p) {
            const bool encipher = random.Below(2) == 0;
            c::AddPass(keys, rounds[p % 2],
                       encipher ? c::Direction::kEncipher : c::Direction::kDecipher);
        }
        const Bytes data = random.Take(kBytes);
        Bytes want(kBytes);
        c::CryptBlocksByTable(keys, data.data(), want.data(), c::kBitslicedBlocks);

        Bytes in(kBytes + 1), out(kBytes + 3);
        std::memcpy(in.data() + 1, data.data(), kBytes);
        bitsliced(keys, in.data() + 1, out.data() + 3);
        ASSERT_EQ(Bytes(out.begin() + 3, out.end()), want) << "trial " << trial;

        bitsliced(keys, in.data() + 1, in.data() + 1);
        ASSERT_EQ(Bytes(in.begin() + 1, in.end()), want) << "trial " << trial << " in place";
    }
}

TEST(DesBlock, NullPointersDoNothing) {
    uint8_t schedule[768], block[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
    DESsubkey(schedule, Bytes(8, 0x13).data());
    DESsubkey(nullptr, block);
    uint8_t untouched[768];
    std::memset(untouched, 0x55, sizeof untouched);
    DESsubkey(untouched, nullptr);
    EXPECT_EQ(untouched[0], 0x55);
    EXPECT_EQ(untouched[767], 0x55);
    DEScrypt(nullptr, out, block);
    DEScrypt(schedule, nullptr, block);
    DEScrypt(schedule, out, nullptr);
    DESdecrypt(nullptr, out, block);
    DESdecrypt(schedule, nullptr, block);
    DESdecrypt(schedule, out, nullptr);
    EXPECT_EQ(ToHex(out, 8), "0000000000000000");
}

}  // namespace
