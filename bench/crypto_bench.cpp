// Throughput of the crypto toolkit against other crypto libraries, side by
// side in one run, for every function at 8 B, 64 B, 1 KiB, 64 KiB and 1 MiB.
// The rivals are OpenSSL's libcrypto (linked), and libgcrypt, Nettle and
// mbed TLS, opened at run time where installed (their -dev packages give the
// headers; a library that cannot be opened drops out of the table).
//
// Both sides do the same work per call: set up the key (or the hash state),
// process the message, and deliver the result. For each case every rival gets
// every interface that can do the work (libcrypto its DES_/SHA1_ functions and
// EVP), and the table compares with each library's fastest at that size.
//
// The "kept" column compares with the rivals' fastest interface over a key
// schedule set up once, outside the timing: the cost a caller who keeps a
// schedule pays. The DEScrypt rows are that case on our side too: DESsubkey
// once, then one DEScrypt call per block, against one call per block of each
// rival's single-block function over its kept schedule; the "fresh key" rows
// set up the key on every call on both sides.
//
// The SHA-1 path for processors without SHA instructions is compared in a
// second process that this program starts with OPENSSL_ia32cap masking the
// SHA extensions, so that libcrypto takes its best path without them too.
//
// Above 1 means divor is faster. The benchmark runs print each side's own
// throughput; the table at the end measures the ratios apart, with the sides
// of each case interleaved (see PrintRatios), so that a machine whose speed
// drifts does not favour the side measured in its fast moment. To print only
// the table: --table-only; to keep to the rows whose function name contains
// TEXT (in both processes): --rows=TEXT.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#if __has_include(<gcrypt.h>)
#  include <gcrypt.h>
#  define DIVOR_BENCH_GCRYPT 1
#endif
#if __has_include(<nettle/des.h>) && __has_include(<nettle/sha1.h>) && __has_include(<nettle/cbc.h>)
#  include <nettle/cbc.h>
#  include <nettle/des.h>
#  include <nettle/sha1.h>
#  define DIVOR_BENCH_NETTLE 1
#endif
#if __has_include(<mbedtls/des.h>) && __has_include(<mbedtls/sha1.h>)
#  include <mbedtls/des.h>
#  include <mbedtls/sha1.h>
#  define DIVOR_BENCH_MBEDTLS 1
#endif
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha1_internal.h"
#include "divor.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern char** environ;

namespace {

constexpr int64_t kSizes[] = {8, 64, 1024, 64 * 1024, 1024 * 1024};

// Set in the second process: libcrypto runs with its SHA extensions masked.
constexpr const char* kMaskedVariable = "DIVOR_BENCH_SHA_MASKED";
constexpr const char* kMaskSha = ":~0x20000000";

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

// Data with room for the MAC padding behind it.
std::vector<uint8_t> Buffer(size_t n) {
    std::vector<uint8_t> v(n + 16);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k * 131 + 7);
    return v;
}

// The padded data the libcrypto MACs are given: the same bytes with 80 00 ..
// already in place, which spares that side the padding our functions do.
std::vector<uint8_t> PaddedBuffer(size_t n) {
    auto v = Buffer(n);
    v[n] = 0x80;
    for (size_t k = n + 1; k < n + 8; ++k) v[k] = 0;
    v.resize(n + 8);
    return v;
}

// One call's work at one message size, with its buffers (and any library
// context) made once beforehand; Run makes `calls` calls back to back.
class Work {
  public:
    virtual ~Work() = default;
    virtual void Run(size_t calls) = 0;
};

template <typename Call>
class WorkOf final : public Work {
  public:
    explicit WorkOf(Call call) : call_(std::move(call)) {}
    void Run(size_t calls) override {
        for (size_t k = 0; k < calls; ++k) call_();
    }

  private:
    Call call_;
};

template <typename Call>
std::unique_ptr<Work> MakeWork(Call call) {
    return std::make_unique<WorkOf<Call>>(std::move(call));
}

using WorkFactory = std::function<std::unique_ptr<Work>(size_t n)>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "crypto_bench: %s\n", what);
    std::exit(1);
}

// ---------------------------------------------------------------- libcrypto

struct Providers {
    Providers() {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        base = OSSL_PROVIDER_load(nullptr, "default");
    }
    ~Providers() {
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        if (base != nullptr) OSSL_PROVIDER_unload(base);
    }
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* base = nullptr;
};

using CipherPtr = std::shared_ptr<EVP_CIPHER>;
using CipherCtxPtr = std::shared_ptr<EVP_CIPHER_CTX>;

CipherPtr Fetch(const char* name) {
    static Providers providers;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) Fail("no DES in libcrypto's providers");
    return CipherPtr(cipher, EVP_CIPHER_free);
}

CipherCtxPtr NewCipherCtx() {
    return CipherCtxPtr(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

void SetKey(const uint8_t* key, DES_key_schedule* schedule) {
    DES_cblock block;
    std::memcpy(block, key, 8);
    DES_set_key_unchecked(&block, schedule);
}

// DES_ functions: key schedules set up per call, then one call per block.
WorkFactory LowDes(bool triple) {
    return [triple](size_t n) {
        return MakeWork([triple, n, in = Buffer(n), out = Buffer(n)]() mutable {
            DES_key_schedule k1, k2;
            SetKey(kKey, &k1);
            if (triple) SetKey(kKey + 8, &k2);
            for (size_t b = 0; b < n; b += 8) {
                auto* src = reinterpret_cast<const_DES_cblock*>(in.data() + b);
                auto* dst = reinterpret_cast<DES_cblock*>(out.data() + b);
                if (triple) {
                    DES_ecb3_encrypt(src, dst, &k1, &k2, &k1, DES_ENCRYPT);
                } else {
                    DES_ecb_encrypt(src, dst, &k1, DES_ENCRYPT);
                }
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

// DES_cbc_cksum is the CBC-MAC; the retail MAC adds D(K2) and E(K1).
WorkFactory LowMac(bool retail) {
    return [retail](size_t n) {
        return MakeWork([retail, n, in = PaddedBuffer(n)]() {
            DES_key_schedule k1, k2;
            SetKey(kKey, &k1);
            DES_cblock iv, mac;
            std::memcpy(iv, kIv, 8);
            DES_cbc_cksum(in.data(), &mac, static_cast<long>(n + 8), &k1, &iv);
            if (retail) {
                SetKey(kKey + 8, &k2);
                DES_ecb_encrypt(&mac, &mac, &k2, DES_DECRYPT);
                DES_ecb_encrypt(&mac, &mac, &k1, DES_ENCRYPT);
            }
            benchmark::DoNotOptimize(mac);
        });
    };
}

// EVP: a context kept across calls, the key set up on every call.
void EvpCrypt(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
              int enc, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    if (EVP_CipherInit_ex2(ctx, cipher, key, iv, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) {
        Fail("EVP failed");
    }
}

WorkFactory EvpEcb(const char* name) {
    return [name](size_t n) {
        return MakeWork([n, cipher = Fetch(name), ctx = NewCipherCtx(), in = Buffer(n),
                         out = Buffer(n)]() mutable {
            EvpCrypt(ctx.get(), cipher.get(), kKey, nullptr, 1, in.data(), n, out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

// CBC encipherment of the padded data, keeping the last block.
WorkFactory EvpMac(bool retail) {
    return [retail](size_t n) {
        return MakeWork([retail, n, cbc = Fetch("DES-CBC"), ecb = Fetch("DES-ECB"),
                         ctx = NewCipherCtx(), in = PaddedBuffer(n),
                         out = Buffer(n + 8)]() mutable {
            uint8_t mac[8];
            EvpCrypt(ctx.get(), cbc.get(), kKey, kIv, 1, in.data(), n + 8, out.data());
            std::memcpy(mac, out.data() + n, 8);
            if (retail) {
                EvpCrypt(ctx.get(), ecb.get(), kKey + 8, nullptr, 0, mac, 8, mac);
                EvpCrypt(ctx.get(), ecb.get(), kKey, nullptr, 1, mac, 8, mac);
            }
            benchmark::DoNotOptimize(mac);
        });
    };
}

WorkFactory LowSha1() {
    return [](size_t n) {
        return MakeWork([n, in = Buffer(n)]() {
            uint8_t digest[20];
            SHA_CTX ctx;
            SHA1_Init(&ctx);
            SHA1_Update(&ctx, in.data(), n);
            SHA1_Final(digest, &ctx);
            benchmark::DoNotOptimize(digest);
        });
    };
}

// A digest context kept across calls, with the algorithm fetched once.
WorkFactory EvpSha1() {
    return [](size_t n) {
        return MakeWork(
            [n, md = std::shared_ptr<EVP_MD>(EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_free),
             ctx = std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free),
             in = Buffer(n)]() {
                uint8_t digest[20];
                unsigned int len = 0;
                if (EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
                    EVP_DigestUpdate(ctx.get(), in.data(), n) != 1 ||
                    EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
                    Fail("EVP failed");
                }
                benchmark::DoNotOptimize(digest);
            });
    };
}

// DES_ functions over schedules set up once (kept), one call per block.
WorkFactory LowDesKept(bool triple) {
    return [triple](size_t n) {
        DES_key_schedule k1, k2;
        SetKey(kKey, &k1);
        SetKey(kKey + 8, &k2);
        return MakeWork([triple, n, k1, k2, in = Buffer(n), out = Buffer(n)]() mutable {
            for (size_t b = 0; b < n; b += 8) {
                auto* src = reinterpret_cast<const_DES_cblock*>(in.data() + b);
                auto* dst = reinterpret_cast<DES_cblock*>(out.data() + b);
                if (triple) {
                    DES_ecb3_encrypt(src, dst, &k1, &k2, &k1, DES_ENCRYPT);
                } else {
                    DES_ecb_encrypt(src, dst, &k1, DES_ENCRYPT);
                }
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

// EVP with the key set up once: only the data passes per call.
WorkFactory EvpEcbKept(const char* name) {
    return [name](size_t n) {
        auto cipher = Fetch(name);
        auto ctx = NewCipherCtx();
        if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), kKey, nullptr, 1, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            Fail("EVP failed");
        }
        return MakeWork([n, cipher, ctx, in = Buffer(n), out = Buffer(n)]() mutable {
            int len = 0;
            if (EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(n)) !=
                1) {
                Fail("EVP failed");
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

// ------------------------------------------- libgcrypt, Nettle, mbed TLS
//
// Opened at run time: the library is not linked into anything here, and a
// rival that is not installed only leaves its column empty.

void* OpenLibrary(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename F>
F* Symbol(void* library, const char* name) {
    void* p = library == nullptr ? nullptr : dlsym(library, name);
    if (p == nullptr) Fail(name);
    return reinterpret_cast<F*>(p);
}
#define RIVAL(library, function) Symbol<decltype(function)>(library, #function)

// The triple-DES key for the libraries that take all three: K1 K2 K1.
const uint8_t* ThreeKeys() {
    static uint8_t k[24];
    std::memcpy(k, kKey, 16);
    std::memcpy(k + 16, kKey, 8);
    return k;
}

#if DIVOR_BENCH_GCRYPT
// Set in the second process, before the library is first used: the SHA
// extensions off, as for libcrypto.
bool g_mask_sha = false;

void* Gcrypt() {
    static void* library = [] {
        void* l = OpenLibrary("libgcrypt.so.20");
        if (l == nullptr) return l;
        if (g_mask_sha) RIVAL(l, gcry_control)(GCRYCTL_DISABLE_HWF, "intel-shaext", nullptr);
        RIVAL(l, gcry_check_version)(nullptr);
        RIVAL(l, gcry_control)(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return l;
    }();
    return library;
}

using GcryHandle = std::shared_ptr<gcry_cipher_hd_t>;

GcryHandle GcryOpen(int algorithm, int mode, const uint8_t* key, size_t key_len) {
    auto* h = new gcry_cipher_hd_t;
    if (RIVAL(Gcrypt(), gcry_cipher_open)(h, algorithm, mode, 0) != 0) Fail("gcry_cipher_open");
    if (key != nullptr) RIVAL(Gcrypt(), gcry_cipher_setkey)(*h, key, key_len);
    return GcryHandle(h, [close = RIVAL(Gcrypt(), gcry_cipher_close)](gcry_cipher_hd_t* p) {
        close(*p);
        delete p;
    });
}

// ECB: the key set on every call (fresh), or once (kept) with the whole run
// in one call, or once with one call per block (per_block).
WorkFactory GcryEcb(bool triple, bool kept, bool per_block = false) {
    return [=](size_t n) {
        const uint8_t* key = triple ? ThreeKeys() : kKey;
        const size_t key_len = triple ? 24 : 8;
        auto h = GcryOpen(triple ? GCRY_CIPHER_3DES : GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB,
                          kept ? key : nullptr, key_len);
        auto setkey = RIVAL(Gcrypt(), gcry_cipher_setkey);
        auto encrypt = RIVAL(Gcrypt(), gcry_cipher_encrypt);
        return MakeWork([=, in = Buffer(n), out = Buffer(n)]() mutable {
            if (!kept) setkey(*h, key, key_len);
            if (per_block) {
                for (size_t b = 0; b < n; b += 8) encrypt(*h, out.data() + b, 8, in.data() + b, 8);
            } else {
                encrypt(*h, out.data(), n, in.data(), n);
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

WorkFactory GcryMac(bool retail) {
    return [retail](size_t n) {
        auto cbc = GcryOpen(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, nullptr, 8);
        auto ecb1 = GcryOpen(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, nullptr, 8);
        auto ecb2 = GcryOpen(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, nullptr, 8);
        auto setkey = RIVAL(Gcrypt(), gcry_cipher_setkey);
        auto setiv = RIVAL(Gcrypt(), gcry_cipher_setiv);
        auto encrypt = RIVAL(Gcrypt(), gcry_cipher_encrypt);
        auto decrypt = RIVAL(Gcrypt(), gcry_cipher_decrypt);
        return MakeWork([=, in = PaddedBuffer(n), out = Buffer(n + 8)]() mutable {
            uint8_t mac[8];
            setkey(*cbc, kKey, 8);
            setiv(*cbc, kIv, 8);
            encrypt(*cbc, out.data(), n + 8, in.data(), n + 8);
            std::memcpy(mac, out.data() + n, 8);
            if (retail) {
                setkey(*ecb2, kKey + 8, 8);
                decrypt(*ecb2, mac, 8, nullptr, 0);
                setkey(*ecb1, kKey, 8);
                encrypt(*ecb1, mac, 8, nullptr, 0);
            }
            benchmark::DoNotOptimize(mac);
        });
    };
}

WorkFactory GcrySha1() {
    return [](size_t n) {
        auto hash = RIVAL(Gcrypt(), gcry_md_hash_buffer);
        return MakeWork([n, hash, in = Buffer(n)]() {
            uint8_t digest[20];
            hash(GCRY_MD_SHA1, digest, in.data(), n);
            benchmark::DoNotOptimize(digest);
        });
    };
}
#endif

#if DIVOR_BENCH_NETTLE
void* Nettle() {
    static void* library = OpenLibrary("libnettle.so.8");
    return library;
}

WorkFactory NettleEcb(bool triple, bool kept, bool per_block = false) {
    return [=](size_t n) {
        auto set1 = RIVAL(Nettle(), nettle_des_set_key);
        auto enc1 = RIVAL(Nettle(), nettle_des_encrypt);
        auto set3 = RIVAL(Nettle(), nettle_des3_set_key);
        auto enc3 = RIVAL(Nettle(), nettle_des3_encrypt);
        des_ctx c1{};
        des3_ctx c3{};
        if (kept) {
            set1(&c1, kKey);
            set3(&c3, ThreeKeys());
        }
        return MakeWork([=, in = Buffer(n), out = Buffer(n)]() mutable {
            if (triple) {
                if (!kept) set3(&c3, ThreeKeys());
                if (per_block) {
                    for (size_t b = 0; b < n; b += 8) enc3(&c3, 8, out.data() + b, in.data() + b);
                } else {
                    enc3(&c3, n, out.data(), in.data());
                }
            } else {
                if (!kept) set1(&c1, kKey);
                if (per_block) {
                    for (size_t b = 0; b < n; b += 8) enc1(&c1, 8, out.data() + b, in.data() + b);
                } else {
                    enc1(&c1, n, out.data(), in.data());
                }
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

WorkFactory NettleMac(bool retail) {
    return [retail](size_t n) {
        auto set = RIVAL(Nettle(), nettle_des_set_key);
        auto enc = RIVAL(Nettle(), nettle_des_encrypt);
        auto dec = RIVAL(Nettle(), nettle_des_decrypt);
        auto cbc = RIVAL(Nettle(), nettle_cbc_encrypt);
        return MakeWork([=, in = PaddedBuffer(n), out = Buffer(n + 8)]() mutable {
            des_ctx k1{}, k2{};
            uint8_t iv[8], mac[8];
            std::memcpy(iv, kIv, 8);
            set(&k1, kKey);
            cbc(&k1, reinterpret_cast<nettle_cipher_func*>(enc), 8, iv, n + 8, out.data(),
                in.data());
            std::memcpy(mac, out.data() + n, 8);
            if (retail) {
                set(&k2, kKey + 8);
                dec(&k2, 8, mac, mac);
                enc(&k1, 8, mac, mac);
            }
            benchmark::DoNotOptimize(mac);
        });
    };
}

WorkFactory NettleSha1() {
    return [](size_t n) {
        auto init = RIVAL(Nettle(), nettle_sha1_init);
        auto update = RIVAL(Nettle(), nettle_sha1_update);
        auto digest_of = RIVAL(Nettle(), nettle_sha1_digest);
        return MakeWork([=, in = Buffer(n)]() {
            uint8_t digest[20];
            sha1_ctx ctx;
            init(&ctx);
            update(&ctx, n, in.data());
            digest_of(&ctx, 20, digest);
            benchmark::DoNotOptimize(digest);
        });
    };
}
#endif

#if DIVOR_BENCH_MBEDTLS
void* MbedTls() {
    static void* library = OpenLibrary("libmbedcrypto.so.7");
    return library;
}

// One call per block: the library's only ECB interface.
WorkFactory MbedEcb(bool triple, bool kept) {
    return [=](size_t n) {
        auto set1 = RIVAL(MbedTls(), mbedtls_des_setkey_enc);
        auto enc1 = RIVAL(MbedTls(), mbedtls_des_crypt_ecb);
        auto set3 = RIVAL(MbedTls(), mbedtls_des3_set2key_enc);
        auto enc3 = RIVAL(MbedTls(), mbedtls_des3_crypt_ecb);
        mbedtls_des_context c1{};
        mbedtls_des3_context c3{};
        if (kept) {
            set1(&c1, kKey);
            set3(&c3, kKey);
        }
        return MakeWork([=, in = Buffer(n), out = Buffer(n)]() mutable {
            if (!kept) {
                if (triple) {
                    set3(&c3, kKey);
                } else {
                    set1(&c1, kKey);
                }
            }
            for (size_t b = 0; b < n; b += 8) {
                if (triple) {
                    enc3(&c3, in.data() + b, out.data() + b);
                } else {
                    enc1(&c1, in.data() + b, out.data() + b);
                }
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

WorkFactory MbedMac(bool retail) {
    return [retail](size_t n) {
        auto set_enc = RIVAL(MbedTls(), mbedtls_des_setkey_enc);
        auto set_dec = RIVAL(MbedTls(), mbedtls_des_setkey_dec);
        auto ecb = RIVAL(MbedTls(), mbedtls_des_crypt_ecb);
        auto cbc = RIVAL(MbedTls(), mbedtls_des_crypt_cbc);
        return MakeWork([=, in = PaddedBuffer(n), out = Buffer(n + 8)]() mutable {
            mbedtls_des_context k1{}, k2{};
            uint8_t iv[8], mac[8];
            std::memcpy(iv, kIv, 8);
            set_enc(&k1, kKey);
            cbc(&k1, MBEDTLS_DES_ENCRYPT, n + 8, iv, in.data(), out.data());
            std::memcpy(mac, out.data() + n, 8);
            if (retail) {
                set_dec(&k2, kKey + 8);
                ecb(&k2, mac, mac);
                ecb(&k1, mac, mac);
            }
            benchmark::DoNotOptimize(mac);
        });
    };
}

WorkFactory MbedSha1() {
    return [](size_t n) {
        auto hash = RIVAL(MbedTls(), mbedtls_sha1_ret);
        return MakeWork([n, hash, in = Buffer(n)]() {
            uint8_t digest[20];
            hash(in.data(), n, digest);
            benchmark::DoNotOptimize(digest);
        });
    };
}
#endif

// ---------------------------------------------------------------- divor

WorkFactory OursDes(bool triple) {
    return [triple](size_t n) {
        return MakeWork([triple, n, in = Buffer(n), out = Buffer(n)]() mutable {
            if (triple) {
                TripleDES(1, kKey, static_cast<uint32_t>(n), in.data(), out.data());
            } else {
                SingleDES(1, kKey, static_cast<uint32_t>(n), in.data(), out.data());
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    };
}

// DEScrypt over a schedule made once, one call per block: the caller that
// keeps a DESsubkey schedule. With `fresh`, DESsubkey runs on every call.
// Triple DES is three calls per block over two schedules.
WorkFactory OursDesCrypt(bool triple, bool fresh) {
    return [=](size_t n) {
        std::vector<uint8_t> schedules(2 * 768);
        DESsubkey(schedules.data(), kKey);
        DESsubkey(schedules.data() + 768, kKey + 8);
        return MakeWork(
            [=, schedules = std::move(schedules), in = Buffer(n), out = Buffer(n)]() mutable {
                uint8_t* k1 = schedules.data();
                uint8_t* k2 = k1 + 768;
                if (fresh) {
                    DESsubkey(k1, kKey);
                    if (triple) DESsubkey(k2, kKey + 8);
                }
                for (size_t b = 0; b < n; b += 8) {
                    DEScrypt(k1, out.data() + b, in.data() + b);
                    if (triple) {
                        DESdecrypt(k2, out.data() + b, out.data() + b);
                        DEScrypt(k1, out.data() + b, out.data() + b);
                    }
                }
                benchmark::DoNotOptimize(out.data());
                benchmark::ClobberMemory();
            });
    };
}

WorkFactory OursMac(bool retail) {
    return [retail](size_t n) {
        return MakeWork([retail, n, in = Buffer(n)]() mutable {
            uint8_t mac[8];
            if (retail) {
                TripleMAC(kKey, kIv, static_cast<uint32_t>(n), in.data(), mac);
            } else {
                SingleMAC(kKey, kIv, static_cast<uint32_t>(n), in.data(), mac);
            }
            benchmark::DoNotOptimize(mac);
        });
    };
}

WorkFactory OursSha1() {
    return [](size_t n) {
        return MakeWork([n, in = Buffer(n)]() {
            uint8_t digest[20];
            SHA1M(in.data(), static_cast<int32_t>(n), digest);
            benchmark::DoNotOptimize(digest);
        });
    };
}

// The digest through the path this library takes where there are no SHA
// instructions.
WorkFactory OursSha1WithoutSha() {
    return [](size_t n) {
        return MakeWork(
            [n, in = Buffer(n), compress = divor::crypto::Sha1CompressWithoutShaInstructions()]() {
                uint8_t digest[20];
                divor::crypto::Sha1Digest(in.data(), n, digest, compress);
                benchmark::DoNotOptimize(digest);
            });
    };
}

// ---------------------------------------------------------------- the table

// The libraries, in the table's column order; 0 is ours.
enum Library { kDivor, kOpenSsl, kGcrypt, kNettle, kMbedTls, kLibraries };
constexpr const char* kLibraryNames[kLibraries] = {"divor", "OpenSSL", "libgcrypt", "Nettle",
                                                   "mbed TLS"};

bool Available(Library library) {
    switch (library) {
#if DIVOR_BENCH_GCRYPT
        case kGcrypt:
            return Gcrypt() != nullptr;
#endif
#if DIVOR_BENCH_NETTLE
        case kNettle:
            return Nettle() != nullptr;
#endif
#if DIVOR_BENCH_MBEDTLS
        case kMbedTls:
            return MbedTls() != nullptr;
#endif
        case kDivor:
        case kOpenSsl:
            return true;
        default:
            return false;
    }
}

// `kept`: the rival's key schedule is set up once, outside the timing.
struct Side {
    const char* name;
    Library library;
    bool kept;
    WorkFactory make;
};

// One function: our side and the rivals' interfaces doing the same, at the
// common sizes and any of its own.
struct Comparison {
    const char* label;
    Side ours;
    std::vector<Side> theirs;
    std::vector<int64_t> extra_sizes = {};
};

// ECB runs of 256 blocks (the shortest that the bitsliced path takes) and of
// 1000 blocks (which leave a part run over).
const std::vector<int64_t> kLongRunSizes = {2048, 8000};

std::vector<int64_t> SizesOf(const Comparison& c) {
    std::vector<int64_t> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.insert(sizes.end(), c.extra_sizes.begin(), c.extra_sizes.end());
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// Every rival interface for ECB over a whole buffer; `per_block` keeps to
// one call per block (the shape of our DEScrypt).
std::vector<Side> EcbRivals(bool triple, bool per_block, bool with_fresh, bool with_kept) {
    std::vector<Side> v;
    if (with_fresh) {
        v.push_back({"DES_ecb_encrypt", kOpenSsl, false, LowDes(triple)});
        if (!per_block) {
            v.push_back({"EVP", kOpenSsl, false, EvpEcb(triple ? "DES-EDE-ECB" : "DES-ECB")});
        }
#if DIVOR_BENCH_GCRYPT
        v.push_back({"gcry_cipher_encrypt", kGcrypt, false, GcryEcb(triple, false, per_block)});
#endif
#if DIVOR_BENCH_NETTLE
        v.push_back({"des_encrypt", kNettle, false, NettleEcb(triple, false, per_block)});
#endif
#if DIVOR_BENCH_MBEDTLS
        v.push_back({"des_crypt_ecb", kMbedTls, false, MbedEcb(triple, false)});
#endif
    }
    if (with_kept) {
        v.push_back({"DES_ecb_encrypt-kept", kOpenSsl, true, LowDesKept(triple)});
        if (!per_block) {
            v.push_back(
                {"EVP-kept", kOpenSsl, true, EvpEcbKept(triple ? "DES-EDE-ECB" : "DES-ECB")});
        }
#if DIVOR_BENCH_GCRYPT
        v.push_back({"gcry_cipher_encrypt-kept", kGcrypt, true, GcryEcb(triple, true, per_block)});
#endif
#if DIVOR_BENCH_NETTLE
        v.push_back({"des_encrypt-kept", kNettle, true, NettleEcb(triple, true, per_block)});
#endif
#if DIVOR_BENCH_MBEDTLS
        v.push_back({"des_crypt_ecb-kept", kMbedTls, true, MbedEcb(triple, true)});
#endif
    }
    return v;
}

std::vector<Side> MacRivals(bool retail) {
    std::vector<Side> v = {
        {"DES_cbc_cksum", kOpenSsl, false, LowMac(retail)},
        {"EVP-DES-CBC", kOpenSsl, false, EvpMac(retail)},
    };
#if DIVOR_BENCH_GCRYPT
    v.push_back({"gcry_cipher_encrypt-CBC", kGcrypt, false, GcryMac(retail)});
#endif
#if DIVOR_BENCH_NETTLE
    v.push_back({"cbc_encrypt", kNettle, false, NettleMac(retail)});
#endif
#if DIVOR_BENCH_MBEDTLS
    v.push_back({"des_crypt_cbc", kMbedTls, false, MbedMac(retail)});
#endif
    return v;
}

std::vector<Side> Sha1Rivals() {
    std::vector<Side> v = {
        {"SHA1_Update", kOpenSsl, false, LowSha1()},
        {"EVP_Digest", kOpenSsl, false, EvpSha1()},
    };
#if DIVOR_BENCH_GCRYPT
    v.push_back({"gcry_md_hash_buffer", kGcrypt, false, GcrySha1()});
#endif
#if DIVOR_BENCH_NETTLE
    v.push_back({"sha1_digest", kNettle, false, NettleSha1()});
#endif
#if DIVOR_BENCH_MBEDTLS
    v.push_back({"sha1_ret", kMbedTls, false, MbedSha1()});
#endif
    return v;
}

// Drops the sides of libraries that are not installed.
std::vector<Comparison> Present(std::vector<Comparison> all) {
    for (auto& c : all) {
        std::erase_if(c.theirs, [](const Side& side) { return !Available(side.library); });
    }
    return all;
}

void Add(std::vector<Comparison>& v, const char* label, Side ours, std::vector<Side> theirs,
         std::vector<int64_t> extra_sizes = {}) {
    v.push_back(Comparison{label, std::move(ours), std::move(theirs), std::move(extra_sizes)});
}

std::vector<Comparison> Comparisons() {
    std::vector<Comparison> v;
    Add(v, "DES ECB", {"SingleDES", kDivor, false, OursDes(false)},
        EcbRivals(false, false, true, true), kLongRunSizes);
    Add(v, "3DES ECB", {"TripleDES", kDivor, false, OursDes(true)},
        EcbRivals(true, false, true, true), kLongRunSizes);
    Add(v, "DEScrypt kept", {"DEScrypt-kept", kDivor, true, OursDesCrypt(false, false)},
        EcbRivals(false, true, false, true));
    Add(v, "DEScrypt x3 kept", {"DEScrypt-x3-kept", kDivor, true, OursDesCrypt(true, false)},
        EcbRivals(true, true, false, true));
    Add(v, "DESsubkey+crypt", {"DESsubkey+DEScrypt", kDivor, false, OursDesCrypt(false, true)},
        EcbRivals(false, true, true, false));
    Add(v, "CBC-MAC", {"SingleMAC", kDivor, false, OursMac(false)}, MacRivals(false));
    Add(v, "retail MAC", {"TripleMAC", kDivor, false, OursMac(true)}, MacRivals(true));
    Add(v, "SHA-1", {"SHA1M", kDivor, false, OursSha1()}, Sha1Rivals());
    return Present(std::move(v));
}

std::vector<Comparison> MaskedComparisons() {
    std::vector<Comparison> v;
    Add(v, "SHA-1 no SHA-NI", {"SHA1M-without-sha-ni", kDivor, false, OursSha1WithoutSha()},
        Sha1Rivals());
    return Present(std::move(v));
}

std::string SizeText(int64_t size) {
    if (size >= 1024 * 1024 && size % (1024 * 1024) == 0) {
        return std::to_string(size / (1024 * 1024)) + " MiB";
    }
    if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls that take about `seconds`, at least one.
size_t CallsFor(Work& work, double seconds) {
    size_t calls = 1;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        work.Run(calls);
        const double took = SecondsSince(start);
        if (took >= seconds / 4 || calls >= (size_t{1} << 30)) {
            return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(calls) * seconds /
                                                           std::max(took, 1e-9)));
        }
        calls *= 4;
    }
}

// The ratios, measured apart from the benchmark runs above: on a machine
// whose speed drifts by tens of percent over seconds, sides measured one
// after the other compare different machines. Here every side of a case runs
// in short slices taken in turn, many rounds, and each side's fastest slice
// stands for it.
constexpr int kRounds = 31;
constexpr double kSliceSeconds = 0.002;

void PrintRatios(const std::vector<Comparison>& comparisons) {
    std::printf("\n%-17s %8s %10s", "function", "size", "divor MB/s");
    for (int lib = kOpenSsl; lib < kLibraries; ++lib) std::printf(" %9s", kLibraryNames[lib]);
    std::printf(" %6s  %s\n", "kept", "fastest kept rival");
    for (const auto& c : comparisons) {
        for (const int64_t size : SizesOf(c)) {
            const auto n = static_cast<size_t>(size);
            std::vector<std::unique_ptr<Work>> works;
            works.push_back(c.ours.make(n));
            for (const auto& theirs : c.theirs) works.push_back(theirs.make(n));
            std::vector<size_t> calls;
            for (auto& w : works) calls.push_back(CallsFor(*w, kSliceSeconds));
            std::vector<double> best(works.size(), 1e30);  // seconds per call
            for (int round = 0; round < kRounds; ++round) {
                for (size_t k = 0; k < works.size(); ++k) {
                    const auto start = std::chrono::steady_clock::now();
                    works[k]->Run(calls[k]);
                    best[k] =
                        std::min(best[k], SecondsSince(start) / static_cast<double>(calls[k]));
                }
            }
            const double ours_mbs = static_cast<double>(n) / best[0] / 1e6;
            std::printf("%-17s %8s %10.1f", c.label, SizeText(size).c_str(), ours_mbs);
            // Each library's fastest interface of the row's kind: fresh key
            // where the row has one, kept otherwise; then the fastest kept
            // interface of any rival.
            const bool row_has_fresh = std::any_of(c.theirs.begin(), c.theirs.end(),
                                                   [](const Side& t) { return !t.kept; });
            for (int lib = kOpenSsl; lib < kLibraries; ++lib) {
                double fastest = 1e30;
                for (size_t k = 0; k < c.theirs.size(); ++k) {
                    if (c.theirs[k].library == lib && c.theirs[k].kept != row_has_fresh) {
                        fastest = std::min(fastest, best[k + 1]);
                    }
                }
                if (fastest >= 1e30) {
                    std::printf(" %9s", "-");
                } else {
                    std::printf(" %9.2f", fastest / best[0]);
                }
            }
            size_t kept = 0;
            for (size_t k = 0; k < c.theirs.size(); ++k) {
                if (c.theirs[k].kept && (kept == 0 || best[k + 1] < best[kept])) kept = k + 1;
            }
            if (kept == 0) {
                std::printf(" %6s\n", "-");
            } else {
                std::printf(" %6.2f  %s/%s\n", best[kept] / best[0],
                            kLibraryNames[c.theirs[kept - 1].library], c.theirs[kept - 1].name);
            }
        }
    }
}

void Register(const Side& side, const std::vector<int64_t>& sizes) {
    for (const int64_t size : sizes) {
        std::string name = kLibraryNames[side.library];
        name.append("/").append(side.name);
        auto* b =
            benchmark::RegisterBenchmark(name.c_str(), [make = side.make](benchmark::State& state) {
                auto work = make(static_cast<size_t>(state.range(0)));
                for (auto _ : state) work->Run(1);
                state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
            });
        b->Arg(size);
    }
}

void RegisterAll(const std::vector<Comparison>& comparisons) {
    for (const auto& c : comparisons) {
        Register(c.ours, SizesOf(c));
        for (const auto& theirs : c.theirs) Register(theirs, SizesOf(c));
    }
}

// Runs this program again with libcrypto's SHA extensions masked, passing on
// the benchmark options.
int RunMasked(char** argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0 &&
            std::strncmp(*e, "NETTLE_FAT_OVERRIDE=", 20) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(std::string("OPENSSL_ia32cap=") + kMaskSha);
    // Nettle's feature list in place of the processor's: the same less the
    // SHA extensions. (libgcrypt is told in the process itself.)
    env.emplace_back("NETTLE_FAT_OVERRIDE=vendor:amd,aesni,pclmul");
    env.push_back(std::string(kMaskedVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    std::fflush(stdout);
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return 1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool masked = std::getenv(kMaskedVariable) != nullptr;
#if DIVOR_BENCH_GCRYPT
    g_mask_sha = masked;
#endif
    // The second process gets the options as given.
    std::vector<char*> options(argv, argv + argc + 1);
    // --table-only: no benchmark runs, only the ratio table.
    bool table_only = false;
    const char* rows = nullptr;
    int kept_args = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--table-only") == 0) {
            table_only = true;
        } else if (std::strncmp(argv[k], "--rows=", 7) == 0) {
            rows = argv[k] + 7;
        } else {
            argv[kept_args++] = argv[k];
        }
    }
    argc = kept_args;
    argv[argc] = nullptr;
    std::vector<Comparison> comparisons = masked ? MaskedComparisons() : Comparisons();
    if (rows != nullptr) {
        std::erase_if(comparisons, [rows](const Comparison& c) {
            return std::strstr(c.label, rows) == nullptr;
        });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!table_only) {
        RegisterAll(comparisons);
        benchmark::RunSpecifiedBenchmarks();
    }
    if (masked) {
        std::printf("\nWith the rivals' SHA extensions masked (OPENSSL_ia32cap=%s):", kMaskSha);
    } else {
        std::printf(
            "\nThroughput ratio divor / each library's fastest interface (above 1: divor is "
            "faster), each side's fastest of %d interleaved slices:",
            kRounds);
    }
    PrintRatios(comparisons);
    benchmark::Shutdown();
    return masked ? 0 : RunMasked(options.data());
}
