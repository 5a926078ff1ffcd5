// SHA-1: the FIPS 180 examples and OpenSSL as oracle, on the portable and the
// accelerated path alike, and the text form's refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha1_internal.h"
#include "crypto_support.h"
#include "divor.h"

namespace {

using crypto_test::Bytes;
using crypto_test::ToHex;
using divor::crypto::Sha1Compress;

// FIPS 180-2, appendix A (one-block, multi-block and long messages), the
// empty message, and the 896-bit example of FIPS 180-4's published examples.
struct Sha1Vector {
    std::string message;
    const char* digest;
};

const Sha1Vector kVectors[] = {
    {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "A49B2446A02C645BF419F995B67091253A04A259"},
    {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
};

// Every path: each compression function through the internal driver, and the
// exported function (whichever path it picked).
std::vector<std::pair<std::string, std::function<Bytes(const uint8_t*, size_t)>>> Paths() {
    std::vector<std::pair<std::string, std::function<Bytes(const uint8_t*, size_t)>>> paths;
    auto through = [](Sha1Compress compress) {
        return [compress](const uint8_t* p, size_t n) {
            Bytes d(20);
            divor::crypto::Sha1Digest(p, n, d.data(), compress);
            return d;
        };
    };
    paths.emplace_back("portable", through(divor::crypto::Sha1CompressPortable));
    if (divor::crypto::Sha1CompressSse2() != nullptr) {
        paths.emplace_back("vector schedule, SSE2", through(divor::crypto::Sha1CompressSse2()));
    }
    if (divor::crypto::Sha1CompressAvx2OneBlock() != nullptr) {
        paths.emplace_back("vector schedule, AVX2, one block",
                           through(divor::crypto::Sha1CompressAvx2OneBlock()));
    }
    if (divor::crypto::Sha1CompressAvx2() != nullptr) {
        paths.emplace_back("vector schedule, AVX2", through(divor::crypto::Sha1CompressAvx2()));
    }
    if (divor::crypto::Sha1CompressAccelerated() != nullptr) {
        paths.emplace_back("SHA instructions", through(divor::crypto::Sha1CompressAccelerated()));
    }
    paths.emplace_back("SHA1M", [](const uint8_t* p, size_t n) {
        Bytes d(20);
        static const uint8_t kEmpty[1] = {0};
        SHA1M(n == 0 ? kEmpty : p, static_cast<int32_t>(n), d.data());
        return d;
    });
    return paths;
}

TEST(Sha1Vectors, PublishedDigestsOnEveryPath) {
    for (const auto& [name, path] : Paths()) {
        for (const auto& v : kVectors) {
            SCOPED_TRACE(name + ", message of " + std::to_string(v.message.size()) + " bytes");
            const auto* p = reinterpret_cast<const uint8_t*>(v.message.data());
            EXPECT_EQ(ToHex(path(p, v.message.size())), v.digest);
        }
    }
}

TEST(Sha1Vectors, PublishedDigestsAsText) {
    // The text form cannot express the empty message; the million 'a' would
    // be two million characters, which it takes as well.
    for (const auto& v : kVectors) {
        if (v.message.empty()) continue;
        const std::string text =
            ToHex(reinterpret_cast<const uint8_t*>(v.message.data()), v.message.size());
        char digest[41];
        ASSERT_EQ(SHA1MVB(text.c_str(), 0, digest), 1);
        EXPECT_STREQ(digest, v.digest);
    }
}

TEST(Sha1Vectors, AgreeWithOpenSslAroundEveryPaddingBoundary) {
    crypto_test::Random random(40);
    const Bytes data = random.Take(4096);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {255u, 256u, 257u, 1000u, 4095u, 4096u}) lengths.push_back(n);
    for (const auto& [name, path] : Paths()) {
        for (size_t n : lengths) {
            ASSERT_EQ(path(data.data(), n), crypto_test::OracleSha1(data.data(), n))
                << name << ", " << n << " bytes";
        }
    }
}

// Every path reads the message where it lies, at any alignment, and nothing
// past its end: each message sits at the very end of its own allocation
// (which the address sanitizer guards), at an odd offset from its start.
// The lengths take the paths that go two blocks at a time through even and
// odd block counts.
TEST(Sha1Vectors, UnalignedMessagesEndingTheirAllocation) {
    crypto_test::Random random(41);
    const Bytes data = random.Take(1200);
    for (const auto& [name, path] : Paths()) {
        for (size_t n : {1u,   55u,  56u,  63u,  64u,  65u,  119u, 120u, 127u,  128u,  129u, 191u,
                         192u, 193u, 255u, 256u, 257u, 319u, 320u, 384u, 1024u, 1087u, 1088u}) {
            for (size_t offset : {1u, 3u, 7u, 15u}) {
                Bytes placed(offset + n);
                std::memcpy(placed.data() + offset, data.data(), n);
                ASSERT_EQ(path(placed.data() + offset, n), crypto_test::OracleSha1(data.data(), n))
                    << name << ", " << n << " bytes at offset " << offset;
            }
        }
    }
}

TEST(Sha1Text, CaseAndTheIgnoredArgumentChangeNothing) {
    const char* upper = "0AFFBC9D";
    const char* lower = "0affbc9d";
    char a[41], b[41];
    ASSERT_EQ(SHA1MVB(upper, 0, a), 1);
    ASSERT_EQ(SHA1MVB(lower, -12345, b), 1);
    EXPECT_STREQ(a, b);
    const Bytes bytes = {0x0A, 0xFF, 0xBC, 0x9D};
    EXPECT_EQ(a, ToHex(crypto_test::OracleSha1(bytes.data(), bytes.size())));
}

TEST(Sha1Text, OddLengthHashesTheWholeBytesOnly) {
    char a[41], b[41];
    ASSERT_EQ(SHA1MVB("abc", 7, a), 1);  // one byte, 0xAB
    ASSERT_EQ(SHA1MVB("AB", 7, b), 1);
    EXPECT_STREQ(a, b);
    const uint8_t ab = 0xAB;
    EXPECT_EQ(a, ToHex(crypto_test::OracleSha1(&ab, 1)));
}

TEST(Sha1Text, FewerThanTwoCharactersLeaveTheOutputAlone) {
    for (const char* text : {"", "A"}) {
        char digest[41];
        std::memset(digest, 'x', sizeof digest);
        EXPECT_EQ(SHA1MVB(text, 0, digest), 0) << '"' << text << '"';
        EXPECT_EQ(std::string(digest, sizeof digest), std::string(41, 'x'));
    }
}

TEST(Sha1Text, NullPointers) {
    char digest[41] = "untouched";
    EXPECT_EQ(SHA1MVB(nullptr, 0, digest), 0);
    EXPECT_EQ(SHA1MVB("00", 0, nullptr), 0);
    EXPECT_STREQ(digest, "untouched");
    uint8_t d[20] = {};
    SHA1M(nullptr, 3, d);
    SHA1M(reinterpret_cast<const uint8_t*>("abc"), -1, d);
    SHA1M(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr);
    EXPECT_EQ(ToHex(d, 20), std::string(40, '0'));
}

}  // namespace
