// SingleDES, TripleDES, SingleMAC, TripleMAC and their text forms: OpenSSL as
// oracle over random keys, data and lengths, padding, result units, and the
// refusals of the text forms.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto_support.h"
#include "divor.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::Lower;
using crypto_test::OracleEcb;
using crypto_test::OracleMac;
using crypto_test::OraclePad;
using crypto_test::ToHex;

// Lengths 0 to 17, and either side of larger block boundaries.
std::vector<uint32_t> Lengths() {
    std::vector<uint32_t> v;
    // 0 to 17 takes in every remainder modulo 8 at least twice, so an empty input, one exactly
    // full block, two full blocks and one byte past each are all tried.
    for (uint32_t n = 0; n <= 17; ++n) v.push_back(n);
    for (uint32_t edge : {24u, 32u, 64u, 128u, 200u, 256u, 1000u}) {
        // Each edge gives three lengths, for instance 199, 200 and 201 for 200. The text tests
        // depend on these values: 200 bytes and 999 bytes are the longest data that TripleDESVB
        // and the MAC text forms accept, so removing an edge would drop a limit case there.
        for (uint32_t n = edge - 1; n <= edge + 1; ++n) v.push_back(n);
    }
    return v;
}

// Data with room for the padding and a guard after it.
struct Buffer {
    Bytes bytes;
    // The 24 spare bytes are more than the 8 that padding can add in these tests, so the byte at
    // index padded size exists for any length and still holds 0xEE unless a function wrote too
    // far. Output buffers are built the same way, from a zero-filled Bytes of the expected size.
    explicit Buffer(const Bytes& data) : bytes(data) { bytes.resize(data.size() + 24, 0xEE); }
    uint8_t* data() { return bytes.data(); }
};

using DesFunction = uint32_t DIVOR_CALL(int32_t, const uint8_t*, uint32_t, uint8_t*, uint8_t*);
using MacFunction = uint32_t DIVOR_CALL(const uint8_t*, const uint8_t*, uint32_t, uint8_t*,
                                        uint8_t*);

// One row for each byte function, so the same test body runs over both. The name is used only to
// identify a failing case, and key_bytes is the amount of random key the test must supply, since
// the functions take a bare pointer with no key length.
struct DesCase {
    const char* name;
    DesFunction* function;
    size_t key_bytes;
};

const DesCase kDesCases[] = {{"SingleDES", SingleDES, 8}, {"TripleDES", TripleDES, 16}};

// Mode 1 enciphers and the other three values must all decipher, which is why the oracle is asked
// with mode == 1 rather than with the mode itself. Lengths off the block grid are padded when
// deciphering too: 5 bytes are processed as 8 in either direction.
TEST(DesModes, AgreeWithOpenSslForEveryLengthAndMode) {
    crypto_test::Random random(10);
    for (const auto& c : kDesCases) {
        for (uint32_t len : Lengths()) {
            for (int32_t mode : {1, 0, 2, 255}) {
                SCOPED_TRACE(std::string(c.name) + " len " + std::to_string(len) + " mode " +
                             std::to_string(mode));
                const Bytes key = random.Take(c.key_bytes);
                const Bytes data = random.Take(len);
                const Bytes padded = OraclePad(data, false);
                // The input is copied into a Buffer because the function pads it in place. The
                // original data stays intact, so the expected value does not depend on what the
                // function did to its input.
                Buffer in(data), out(Bytes(padded.size()));
                const uint32_t processed = c.function(mode, key.data(), len, in.data(), out.data());
                EXPECT_EQ(processed, padded.size());
                // Padding went into the caller's data, nothing beyond it.
                EXPECT_EQ(Bytes(in.bytes.begin(), in.bytes.begin() + padded.size()), padded);
                EXPECT_EQ(in.bytes[padded.size()], 0xEE);
                EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + padded.size()),
                          OracleEcb(key, padded, mode == 1));
                // The first byte after the processed blocks must keep its fill value, so an extra
                // output block is noticed even when the wanted blocks are right.
                EXPECT_EQ(out.bytes[padded.size()], 0xEE);
            }
        }
    }
}

// Runs long enough for the bitsliced path (256 blocks at a time) where the
// processor has one, with the table path taking what is left over; buffers
// at odd addresses, and the output written over the input.
TEST(DesModes, LongRunsAgreeWithOpenSslUnalignedAndInPlace) {
    crypto_test::Random random(16);
    for (const auto& c : kDesCases) {
        // 255 blocks stay just below one batch of 256, 256 fill it exactly, 257 leave a single
        // block over, and 1000 make three batches with 232 blocks left over. The counts are tied
        // to the batch size and need to change with it.
        for (uint32_t blocks : {255u, 256u, 257u, 1000u}) {
            for (int32_t mode : {1, 0}) {
                SCOPED_TRACE(std::string(c.name) + " blocks " + std::to_string(blocks) + " mode " +
                             std::to_string(mode));
                const Bytes key = random.Take(c.key_bytes);
                const Bytes data = random.Take(8 * blocks);
                const Bytes want = OracleEcb(key, data, mode == 1);
                const uint32_t len = 8 * blocks;

                // Input and output get different offsets, 1 and 3, so the two cannot share an
                // alignment. The length is a multiple of 8 and takes no padding, so the vectors
                // need no room beyond the offset itself.
                Bytes in(len + 1), out(len + 3);
                std::memcpy(in.data() + 1, data.data(), len);
                EXPECT_EQ(c.function(mode, key.data(), len, in.data() + 1, out.data() + 3), len);
                EXPECT_EQ(Bytes(out.begin() + 3, out.end()), want);

                Bytes same(len + 5);
                std::memcpy(same.data() + 5, data.data(), len);
                // Source and destination are the same address here. A batch must therefore be read
                // in full before its results are stored, or later blocks would be computed from
                // output instead of input.
                c.function(mode, key.data(), len, same.data() + 5, same.data() + 5);
                EXPECT_EQ(Bytes(same.begin() + 5, same.end()), want);
            }
        }
    }
}

// This round trip needs no oracle: whatever mode 1 produced, each deciphering mode must turn back.
// The 40 bytes are five whole blocks, so the result equals the data with nothing added.
TEST(DesModes, DecipherUndoesEncipher) {
    crypto_test::Random random(11);
    for (const auto& c : kDesCases) {
        for (int32_t mode : {0, 2, 255}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            const Bytes key = random.Take(c.key_bytes);
            Bytes data = random.Take(40), enc(40), dec(40);
            c.function(1, key.data(), 40, data.data(), enc.data());
            EXPECT_EQ(c.function(mode, key.data(), 40, enc.data(), dec.data()), 40u);
            EXPECT_EQ(dec, data);
            // A length off the block grid comes back with its padding.
            Bytes odd = random.Take(13);
            // 13 bytes grow to 16, so a Buffer is needed for the three padding bytes. Deciphering
            // does not strip them: the caller gets 16 bytes back and must know the original length
            // to cut them off.
            Buffer in(odd);
            Bytes enc2(16), dec2(16);
            c.function(1, key.data(), 13, in.data(), enc2.data());
            c.function(mode, key.data(), 16, enc2.data(), dec2.data());
            EXPECT_EQ(dec2, OraclePad(odd, false));
        }
    }
}

// The mode is a byte: only its low eight bits count.
TEST(DesModes, ModeIsItsLowByte) {
    const Bytes key = FromHex("0123456789ABCDEF");
    Bytes data = FromHex("4E6F772069732074"), out(8);
    // 0x101 has the low byte 01 and enciphers, though the whole value is not 1. A comparison of
    // the full 32-bit mode with 1 would decipher here and fail the next line.
    EXPECT_EQ(SingleDES(0x101, key.data(), 8, data.data(), out.data()), 8u);
    EXPECT_EQ(ToHex(out), "3FA40E8A984D4815");
    EXPECT_EQ(SingleDES(-255, key.data(), 8, data.data(), out.data()), 8u);  // low byte 01
    EXPECT_EQ(ToHex(out), "3FA40E8A984D4815");
    // The low byte of 0x100 is 00, so a nonzero mode still deciphers. The same data can be used
    // for all three calls because eight bytes take no padding and the input is left as it was.
    EXPECT_EQ(SingleDES(0x100, key.data(), 8, data.data(), out.data()), 8u);
    EXPECT_EQ(out, OracleEcb(key, data, false));
}

TEST(DesModes, PaddingExamples) {
    const Bytes key = FromHex("0123456789ABCDEF");
    // Five data bytes are followed by four guard bytes. The padding 80 00 00 replaces the first
    // three guards to fill the block, and the fourth must survive.
    Bytes five = FromHex("0102030405EEEEEEEE"), out(8);
    EXPECT_EQ(SingleDES(1, key.data(), 5, five.data(), out.data()), 8u);
    EXPECT_EQ(ToHex(five), "0102030405800000EE");
    // 16 bytes are already whole blocks, so DES adds no padding block. The two bytes behind them
    // would show an 0x80 if it did.
    Bytes sixteen(18, 0x11), out16(16);
    EXPECT_EQ(SingleDES(1, key.data(), 16, sixteen.data(), out16.data()), 16u);
    EXPECT_EQ(sixteen, Bytes(18, 0x11));
    // Length 0 writes nothing and returns 0.
    uint8_t guard[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t out0[8] = {};
    EXPECT_EQ(SingleDES(1, key.data(), 0, guard, out0), 0u);
    // The temporary key lives until the call has returned, since it is part of the same full
    // expression. Storing its data() pointer for a later statement would leave it dangling.
    EXPECT_EQ(TripleDES(1, FromHex("0123456789ABCDEFFEDCBA9876543210").data(), 0, guard, out0), 0u);
    EXPECT_EQ(ToHex(guard, 8), "EEEEEEEEEEEEEEEE");
    EXPECT_EQ(ToHex(out0, 8), "0000000000000000");
}

TEST(DesModes, InPlaceBuffers) {
    crypto_test::Random random(12);
    for (const auto& c : kDesCases) {
        for (uint32_t len : {7u, 8u, 33u, 64u}) {
            const Bytes key = random.Take(c.key_bytes);
            Buffer separate(random.Take(len));
            // The copy has to be taken before the first call, because that call writes padding
            // into its input. Both runs then start from identical unpadded bytes.
            Buffer same = separate;
            Bytes out(len + 8);
            c.function(1, key.data(), len, separate.data(), out.data());
            c.function(1, key.data(), len, same.data(), same.data());
            // Rounds up to whole blocks: 33 gives (33 + 7) / 8 * 8 = 40, while 64 stays 64. Only
            // this part is compared, as the rest of out is never written and the rest of same
            // holds guard bytes.
            const size_t padded = (len + 7) / 8 * 8;
            EXPECT_EQ(Bytes(same.bytes.begin(), same.bytes.begin() + padded),
                      Bytes(out.begin(), out.begin() + padded))
                << c.name << " " << len;
        }
    }
}

// Two-key triple DES enciphers, deciphers and enciphers again. With equal halves the middle step
// cancels one of the others and plain DES remains, so the two functions can be checked against
// each other without the oracle.
TEST(DesModes, EqualKeyHalvesGiveSingleDes) {
    crypto_test::Random random(13);
    for (int32_t mode : {1, 0}) {
        const Bytes k = random.Take(8);
        Bytes k2 = k;
        // The second half is taken from k and not from k2, because inserting a vector's own range
        // into itself is undefined behaviour.
        k2.insert(k2.end(), k.begin(), k.end());
        Buffer a(random.Take(21));
        // Each function pads its own copy, 21 bytes to 24, so neither can benefit from padding the
        // other has already written. The MAC buffers below are split for the same reason.
        Buffer b = a;
        Bytes out1(24), out3(24);
        SingleDES(mode, k.data(), 21, a.data(), out1.data());
        TripleDES(mode, k2.data(), 21, b.data(), out3.data());
        EXPECT_EQ(out1, out3);
        Buffer m1(random.Take(19));
        Buffer m3 = m1;
        const Bytes iv = random.Take(8);
        uint8_t mac1[8], mac3[8];
        SingleMAC(k.data(), iv.data(), 19, m1.data(), mac1);
        TripleMAC(k2.data(), iv.data(), 19, m3.data(), mac3);
        EXPECT_EQ(ToHex(mac1, 8), ToHex(mac3, 8));
    }
}

TEST(DesModes, TripleDesReturnsLow16BitsOfTheLength) {
    const Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    Bytes data(65536 + 16, 0x5A), out(65536 + 16);
    // 65539 bytes are padded to 65544, which is 0x10008, and the low 16 bits of that are 8. All
    // the blocks are still within the buffers, which have 16 bytes beyond 65536. Callers must not
    // take this result as the amount of output for long data; SingleDES returns the full 65544 for
    // the same input.
    EXPECT_EQ(TripleDES(1, key.data(), 65536 + 3, data.data(), out.data()), 8u);
    EXPECT_EQ(SingleDES(1, key.data(), 65536 + 3, data.data(), out.data()), 65544u);
}

TEST(DesModes, RefusesNullPointersAndLengthsPastTheAddressRange) {
    const Bytes key(16, 0x31);
    uint8_t data[16] = {}, out[16] = {};
    // Each pointer is null in turn while the others are valid, so a missing check cannot hide
    // behind another one. The calls use a whole block, and any ciphertext written would show in
    // the zero-filled out at the end.
    EXPECT_EQ(SingleDES(1, nullptr, 8, data, out), 0u);
    EXPECT_EQ(SingleDES(1, key.data(), 8, nullptr, out), 0u);
    EXPECT_EQ(SingleDES(1, key.data(), 8, data, nullptr), 0u);
    EXPECT_EQ(TripleDES(1, nullptr, 8, data, out), 0u);
    EXPECT_EQ(TripleDES(1, key.data(), 8, nullptr, out), 0u);
    EXPECT_EQ(TripleDES(1, key.data(), 8, data, nullptr), 0u);
    // The processed length of these would not fit in 32 bits: nothing is
    // touched.
    EXPECT_EQ(SingleDES(1, key.data(), 0xFFFFFFFF, data, out), 0u);
    // 0xFFFFFFF8 is already a multiple of 8, so it would fit if it were only rounded up. It is
    // refused because MAC padding adds a further block to whole blocks, which makes 2^32. For DES
    // the first length to overflow is 0xFFFFFFF9.
    EXPECT_EQ(SingleMAC(key.data(), key.data(), 0xFFFFFFF8, data, out), 0u);
    EXPECT_EQ(TripleMAC(key.data(), key.data(), 0xFFFFFFFF, data, out), 0u);
    EXPECT_EQ(ToHex(data, 16), std::string(32, '0'));
    EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
}

// The counterpart of DesCase for the MAC functions, which take an initial vector in place of the
// mode. Only the key size differs between rows: the vector and the result are 8 bytes for both.
struct MacCase {
    const char* name;
    MacFunction* function;
    size_t key_bytes;
};

const MacCase kMacCases[] = {{"SingleMAC", SingleMAC, 8}, {"TripleMAC", TripleMAC, 16}};

TEST(MacFunctions, AgreeWithOpenSslForEveryLength) {
    crypto_test::Random random(20);
    for (const auto& c : kMacCases) {
        for (uint32_t len : Lengths()) {
            SCOPED_TRACE(std::string(c.name) + " len " + std::to_string(len));
            const Bytes key = random.Take(c.key_bytes);
            const Bytes iv = random.Take(8);
            const Bytes data = random.Take(len);
            const Bytes padded = OraclePad(data, true);
            Buffer in(data);
            uint8_t mac[9];
            // The ninth byte is a guard: the result is exactly 8 bytes, and a caller may pass an
            // array of just that size.
            mac[8] = 0xEE;
            EXPECT_EQ(c.function(key.data(), iv.data(), len, in.data(), mac), 8u);
            // The oracle gets the unpadded data. The padding the function leaves in the caller's
            // buffer is compared separately below, so a wrong MAC and wrong padding show up as
            // different failures.
            EXPECT_EQ(Bytes(mac, mac + 8), OracleMac(key, iv, data));
            EXPECT_EQ(mac[8], 0xEE);
            EXPECT_EQ(Bytes(in.bytes.begin(), in.bytes.begin() + padded.size()), padded);
            EXPECT_EQ(in.bytes[padded.size()], 0xEE);
        }
    }
}

// Unlike DES, which does nothing for length 0, a MAC of empty data still processes one block. The
// data pointer must therefore have room for 8 writable bytes even when the length is 0.
TEST(MacFunctions, EmptyDataMacsThePaddingBlock) {
    const Bytes key = FromHex("0123456789ABCDEF");
    const Bytes iv = FromHex("1122334455667788");
    uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, mac[8];
    EXPECT_EQ(SingleMAC(key.data(), iv.data(), 0, data, mac), 8u);
    EXPECT_EQ(ToHex(data, 8), "8000000000000000");
    Bytes x = iv;
    // Chaining starts with the vector XORed with the first block. The only block is 80 followed by
    // seven zero bytes, so just the first byte changes, from 0x11 to 0x91, and a single
    // encipherment gives the whole MAC.
    x[0] ^= 0x80;
    EXPECT_EQ(Bytes(mac, mac + 8), OracleEcb(key, x, true));
}

TEST(MacFunctions, NullPointersReturnZero) {
    const Bytes key(16, 0x31);
    uint8_t data[16] = {}, mac[8] = {};
    for (const auto& c : kMacCases) {
        // Length 1 matters here: padding would put 0x80 into data[1], so the zero check at the end
        // also proves that the pointers are tested before the data is padded.
        EXPECT_EQ(c.function(nullptr, key.data(), 1, data, mac), 0u);
        EXPECT_EQ(c.function(key.data(), nullptr, 1, data, mac), 0u);
        EXPECT_EQ(c.function(key.data(), key.data(), 1, nullptr, mac), 0u);
        EXPECT_EQ(c.function(key.data(), key.data(), 1, data, nullptr), 0u);
    }
    EXPECT_EQ(ToHex(data, 16), std::string(32, '0'));
    EXPECT_EQ(ToHex(mac, 8), std::string(16, '0'));
}

// ------------------------------------------------------------------ text

// Byte-function result as the text forms should give it.
std::string DesExpected(int32_t mode, const Bytes& key, const Bytes& data) {
    // The text forms return hex of the padded, processed blocks, so 5 bytes of data give 16
    // characters. Empty data gives an empty string.
    return ToHex(OracleEcb(key, OraclePad(data, false), mode == 1));
}

TEST(DesText, AgreesWithOpenSslInBothCasesAndUnits) {
    crypto_test::Random random(30);
    for (uint32_t len : Lengths()) {
        // 200 bytes are 400 characters, the longest text TripleDESVB takes. SingleDESVB accepts
        // more, but both run on the same data here so that their results can be compared.
        if (len > 200) continue;  // past the triple DES working area
        for (int32_t mode : {1, 0, 7}) {
            SCOPED_TRACE("len " + std::to_string(len) + " mode " + std::to_string(mode));
            const Bytes k1 = random.Take(8), k2 = random.Take(16), data = random.Take(len);
            const std::string text = ToHex(data);
            for (const std::string& t : {text, Lower(text)}) {
                const auto n = static_cast<int32_t>(t.size());
                // Room for 400 characters and the terminating NUL.
                char out[402];
                const int32_t single =
                    SingleDESVB(mode, Lower(ToHex(k1)).c_str(), n, t.c_str(), out);
                EXPECT_EQ(out, DesExpected(mode, k1, data));
                EXPECT_EQ(single, static_cast<int32_t>(OraclePad(data, false).size()));
                const int32_t triple = TripleDESVB(mode, ToHex(k2).c_str(), n, t.c_str(), out);
                EXPECT_EQ(out, DesExpected(mode, k2, data));
                // The units differ: SingleDESVB counts bytes and TripleDESVB counts characters.
                // For 5 bytes of data the results are 8 and 16, although both texts are 16
                // characters long.
                EXPECT_EQ(triple, 2 * single);
            }
        }
    }
}

TEST(DesText, SixteenCharactersGiveEachFunctionsOwnUnit) {
    char out[64];
    const char* data = "0123456789ABCDEF";
    EXPECT_EQ(SingleDESVB(1, "133457799BBCDFF1", 16, data, out), 8);
    EXPECT_STREQ(out, "85E813540F0AB405");
    // The key is the single DES key written twice, so the ciphertext is the same and only the
    // returned number differs.
    EXPECT_EQ(TripleDESVB(1, "133457799BBCDFF1133457799BBCDFF1", 16, data, out), 16);
    EXPECT_STREQ(out, "85E813540F0AB405");
}

TEST(MacText, AgreesWithOpenSslAndWritesAllEightBytes) {
    crypto_test::Random random(31);
    for (uint32_t len : Lengths()) {
        if (len > 999) continue;  // past the working area; refused, see below
        SCOPED_TRACE("len " + std::to_string(len));
        const Bytes k1 = random.Take(8), k2 = random.Take(16), iv = random.Take(8);
        const Bytes data = random.Take(len);
        const std::string text = Lower(ToHex(data));
        const auto n = static_cast<int32_t>(text.size());
        char mac[40];
        // The fill makes the end of the text visible: 16 characters, a NUL at index 16, and index
        // 17 still 'x'.
        std::memset(mac, 'x', sizeof mac);
        EXPECT_EQ(SingleMACVB(ToHex(k1).c_str(), Lower(ToHex(iv)).c_str(), n, text.c_str(), mac),
                  16);
        EXPECT_EQ(mac, ToHex(OracleMac(k1, iv, data)));
        EXPECT_EQ(mac[17], 'x');
        EXPECT_EQ(TripleMACVB(Lower(ToHex(k2)).c_str(), ToHex(iv).c_str(), n, text.c_str(), mac),
                  16);
        EXPECT_EQ(mac, ToHex(OracleMac(k2, iv, data)));
    }
}

// An odd last character is ignored and never read past: the text is not
// terminated after it.
TEST(CryptoText, OddLengthIgnoresTheLastCharacter) {
    const char key16[] = "0123456789ABCDEF";
    const char key32[] = "0123456789ABCDEFFEDCBA9876543210";
    const char iv[] = "A1B2C3D4E5F60718";
    const char odd[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b'};  // no NUL
    const char even[] = "123456789A";
    char a[64], b[64];
    // 11 characters give five whole bytes, the same as the 10 characters of even, whose upper case
    // A equals the lower case a in odd. The two calls may run in either order, so they write to
    // separate buffers.
    EXPECT_EQ(SingleDESVB(1, key16, 11, odd, a), SingleDESVB(1, key16, 10, even, b));
    EXPECT_STREQ(a, b);
    EXPECT_EQ(TripleDESVB(0, key32, 11, odd, a), TripleDESVB(0, key32, 10, even, b));
    EXPECT_STREQ(a, b);
    EXPECT_EQ(SingleMACVB(key16, iv, 11, odd, a), SingleMACVB(key16, iv, 10, even, b));
    EXPECT_STREQ(a, b);
    EXPECT_EQ(TripleMACVB(key32, iv, 11, odd, a), TripleMACVB(key32, iv, 10, even, b));
    EXPECT_STREQ(a, b);
    // One character holds no complete byte, so there is nothing to process. The buffer still has
    // the previous MAC text in it, which shows that the empty text was really written.
    EXPECT_EQ(SingleDESVB(1, key16, 1, odd, a), 0);
    EXPECT_STREQ(a, "");
}

TEST(CryptoText, RefusesTextsLongerThanTheWorkingArea) {
    const char key16[] = "0123456789ABCDEF";
    const char key32[] = "0123456789ABCDEFFEDCBA9876543210";
    const char iv[] = "A1B2C3D4E5F60718";
    const std::string text(2002, '5');
    // The functions differ in longest input, in the unit of the result and in output length, so
    // each row carries all three. The calls are std::function because the lambdas capture the
    // local keys and text, which a plain function pointer cannot do.
    struct Limit {
        const char* name;
        std::function<int32_t(int32_t, char*)> call;
        int32_t longest;
        int32_t result_at_longest;
        size_t text_at_longest;
    };
    // SingleDESVB turns 2000 characters into 1000 bytes and returns 1000, with 2000 characters of
    // text. The MAC forms stop at 1998 characters, 999 bytes, because their padding must still
    // fit: 999 becomes 1000, but 1000 would become 1008.
    const Limit limits[] = {
        {"SingleDESVB",
         [&](int32_t n, char* o) { return SingleDESVB(1, key16, n, text.c_str(), o); }, 2000, 1000,
         2000},
        {"TripleDESVB",
         [&](int32_t n, char* o) { return TripleDESVB(1, key32, n, text.c_str(), o); }, 400, 400,
         400},
        {"SingleMACVB",
         [&](int32_t n, char* o) { return SingleMACVB(key16, iv, n, text.c_str(), o); }, 1998, 16,
         16},
        {"TripleMACVB",
         [&](int32_t n, char* o) { return TripleMACVB(key32, iv, n, text.c_str(), o); }, 1998, 16,
         16},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.name);
        std::string out(2100, 'x');
        EXPECT_EQ(l.call(l.longest, out.data()), l.result_at_longest);
        EXPECT_EQ(std::strlen(out.c_str()), l.text_at_longest);
        // The limit applies to the length as given, before an odd character is dropped: 401 is
        // refused by TripleDESVB although only 400 characters would be used. The text has 2002
        // characters, enough for the largest of these lengths, so the refusal cannot come from a
        // text that is too short.
        for (int32_t n : {l.longest + 1, l.longest + 2, -1, -2000}) {
            // Refilled each time, since the previous call has changed the start of the buffer. A
            // refusal must write one NUL and no more.
            out.assign(2100, 'x');
            EXPECT_EQ(l.call(n, out.data()), 0) << n;
            EXPECT_EQ(out[0], '\0') << n;
            EXPECT_EQ(out[1], 'x') << n;
        }
    }
}

// A text in a heap block of exactly its length and NUL, so that a read past
// the NUL is an out-of-bounds read the address sanitizer reports.
std::unique_ptr<char[]> HeapText(const std::string& text) {
    auto p = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(p.get(), text.c_str(), text.size() + 1);
    return p;
}

// Key, vector and data texts are read only up to their NUL: one that ends
// before the characters the function needs is refused (result 0, empty
// text), never completed with whatever follows it.
TEST(CryptoText, RefusesKeyVectorAndDataTextsShorterThanTheyMustBe) {
    using TextCall =
        int32_t (*)(const char* key, const char* iv, int32_t n, const char* data, char* out);
    // The wrappers give the DES forms the MAC signature by ignoring the vector, so one table can
    // hold all four. They capture nothing, which is what allows them to convert to a plain
    // function pointer.
    const TextCall single_des = [](const char* k, const char*, int32_t n, const char* d, char* o) {
        return SingleDESVB(1, k, n, d, o);
    };
    const TextCall triple_des = [](const char* k, const char*, int32_t n, const char* d, char* o) {
        return TripleDESVB(1, k, n, d, o);
    };
    const TextCall single_mac = SingleMACVB;
    const TextCall triple_mac = TripleMACVB;
    const std::string key16 = "0123456789ABCDEF", key32 = key16 + "FEDCBA9876543210";
    const std::string iv = "A1B2C3D4E5F60718", data = "00112233";
    struct Case {
        const char* name;
        TextCall call;
        std::string key, iv, data;
        int32_t text_len;
    };
    // Each row has one text too short and the others complete, so the refusal can be traced to
    // that text. The cases include a key or vector one character short, a single-length key given
    // to a triple function, and a text_len beyond the 8 characters present in data.
    const Case cases[] = {
        {"SingleDESVB", single_des, "01", "", data, 8},
        {"SingleDESVB", single_des, key16.substr(0, 15), "", data, 8},
        {"SingleDESVB", single_des, key16, "", data, 10},
        {"TripleDESVB", triple_des, "01", "", data, 8},
        {"TripleDESVB", triple_des, key16, "", data, 8},
        {"TripleDESVB", triple_des, key32.substr(0, 31), "", data, 8},
        {"TripleDESVB", triple_des, key32, "", data, 12},
        {"SingleMACVB", single_mac, "01", iv, data, 8},
        {"SingleMACVB", single_mac, key16, "01", data, 8},
        {"SingleMACVB", single_mac, key16, iv.substr(0, 15), data, 8},
        {"SingleMACVB", single_mac, key16, iv, data, 10},
        {"TripleMACVB", triple_mac, key16, iv, data, 8},
        {"TripleMACVB", triple_mac, key32, "", data, 8},
        {"TripleMACVB", triple_mac, key32, iv, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " key \"" + c.key + "\" iv \"" + c.iv + "\" data \"" +
                     c.data + "\" length " + std::to_string(c.text_len));
        // The blocks need names so that they outlive the call, and each text has its own so that
        // an overrun of one cannot land in another.
        const auto key = HeapText(c.key), vector = HeapText(c.iv), text = HeapText(c.data);
        std::string out(40, 'x');
        EXPECT_EQ(c.call(key.get(), vector.get(), c.text_len, text.get(), out.data()), 0);
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(out[1], 'x');
    }
    // Complete texts in the same kind of blocks are served.
    std::string out(40, 'x');
    // The null vector is harmless because the wrapper drops it. Four data bytes are padded to 8,
    // and SingleDESVB returns that byte count; the MAC below returns its 16 characters.
    EXPECT_EQ(single_des(HeapText(key16).get(), nullptr, 8, HeapText(data).get(), out.data()), 8);
    EXPECT_EQ(
        triple_mac(HeapText(key32).get(), HeapText(iv).get(), 8, HeapText(data).get(), out.data()),
        16);
}

TEST(CryptoText, NullPointersReturnZeroAndWriteNothing) {
    // 32 characters are enough for either key size and for the vector, so a result of 0 can only
    // be due to the null pointer.
    const char k[] = "0123456789ABCDEF0123456789ABCDEF";
    char out[8] = "xxxxxxx";
    EXPECT_EQ(SingleDESVB(1, nullptr, 2, "00", out), 0);
    EXPECT_EQ(SingleDESVB(1, k, 2, nullptr, out), 0);
    EXPECT_EQ(SingleDESVB(1, k, 2, "00", nullptr), 0);
    EXPECT_EQ(TripleDESVB(1, nullptr, 2, "00", out), 0);
    EXPECT_EQ(TripleDESVB(1, k, 2, nullptr, out), 0);
    EXPECT_EQ(TripleDESVB(1, k, 2, "00", nullptr), 0);
    EXPECT_EQ(SingleMACVB(nullptr, k, 2, "00", out), 0);
    EXPECT_EQ(SingleMACVB(k, nullptr, 2, "00", out), 0);
    EXPECT_EQ(SingleMACVB(k, k, 2, nullptr, out), 0);
    EXPECT_EQ(SingleMACVB(k, k, 2, "00", nullptr), 0);
    EXPECT_EQ(TripleMACVB(nullptr, k, 2, "00", out), 0);
    EXPECT_EQ(TripleMACVB(k, nullptr, 2, "00", out), 0);
    EXPECT_EQ(TripleMACVB(k, k, 2, nullptr, out), 0);
    EXPECT_EQ(TripleMACVB(k, k, 2, "00", nullptr), 0);
    // With a null argument not even the empty text is written, unlike the refusals for length or
    // short texts. A caller that ignores the result would find its old buffer contents here.
    EXPECT_STREQ(out, "xxxxxxx");
}

}  // namespace
