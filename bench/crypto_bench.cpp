// Throughput of the crypto toolkit against libcrypto, side by side in one run,
// for every function at 8 B, 64 B, 1 KiB, 64 KiB and 1 MiB.
//
// Both sides do the same work per call: set up the key (or the hash state),
// process the message, and deliver the result. For each case libcrypto gets
// every interface that can do the work (its DES_/SHA1_ functions and EVP), and
// the table compares with the fastest of them at that size.
//
// The SHA-1 path for processors without SHA instructions is compared in a
// second process that this program starts with OPENSSL_ia32cap masking the
// SHA extensions, so that libcrypto takes its best path without them too.
//
// Above 1 means divor is faster. The benchmark runs print each side's own
// throughput; the table at the end measures the ratios apart, with the sides
// of each case interleaved (see PrintRatios), so that a machine whose speed
// drifts does not favour the side measured in its fast moment. To print only
// the table: --benchmark_filter=none.

#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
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

struct Side {
    const char* name;
    WorkFactory make;
};

// One function: our side and the libcrypto interfaces doing the same, at the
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

std::vector<Comparison> Comparisons() {
    return {
        {"DES ECB",
         {"divor/SingleDES", OursDes(false)},
         {{"openssl/DES_ecb_encrypt", LowDes(false)}, {"openssl/EVP-DES-ECB", EvpEcb("DES-ECB")}},
         kLongRunSizes},
        {"3DES ECB",
         {"divor/TripleDES", OursDes(true)},
         {{"openssl/DES_ecb3_encrypt", LowDes(true)},
          {"openssl/EVP-DES-EDE-ECB", EvpEcb("DES-EDE-ECB")}},
         kLongRunSizes},
        {"CBC-MAC",
         {"divor/SingleMAC", OursMac(false)},
         {{"openssl/DES_cbc_cksum", LowMac(false)}, {"openssl/EVP-DES-CBC", EvpMac(false)}}},
        {"retail MAC",
         {"divor/TripleMAC", OursMac(true)},
         {{"openssl/DES_cbc_cksum+ecb", LowMac(true)}, {"openssl/EVP-DES-CBC+ECB", EvpMac(true)}}},
        {"SHA-1",
         {"divor/SHA1M", OursSha1()},
         {{"openssl/SHA1_Update", LowSha1()}, {"openssl/EVP_Digest", EvpSha1()}}},
    };
}

std::vector<Comparison> MaskedComparisons() {
    return {
        {"SHA-1 no SHA-NI",
         {"divor/SHA1M-without-sha-ni", OursSha1WithoutSha()},
         {{"openssl/SHA1_Update-masked", LowSha1()}, {"openssl/EVP_Digest-masked", EvpSha1()}}},
    };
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
    std::printf("\n%-16s %8s %12s %12s  %-28s %6s\n", "function", "size", "divor MB/s",
                "OpenSSL MB/s", "OpenSSL's fastest here", "ratio");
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
            size_t fastest = 1;
            for (size_t k = 2; k < works.size(); ++k) {
                if (best[k] < best[fastest]) fastest = k;
            }
            const double ours_mbs = static_cast<double>(n) / best[0] / 1e6;
            const double theirs_mbs = static_cast<double>(n) / best[fastest] / 1e6;
            std::printf("%-16s %8s %12.1f %12.1f  %-28s %6.2f\n", c.label, SizeText(size).c_str(),
                        ours_mbs, theirs_mbs, c.theirs[fastest - 1].name + std::strlen("openssl/"),
                        ours_mbs / theirs_mbs);
        }
    }
}

void Register(const Side& side, const std::vector<int64_t>& sizes) {
    for (const int64_t size : sizes) {
        auto* b =
            benchmark::RegisterBenchmark(side.name, [make = side.make](benchmark::State& state) {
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
        if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string("OPENSSL_ia32cap=") + kMaskSha);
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
    const std::vector<Comparison> comparisons = masked ? MaskedComparisons() : Comparisons();
    RegisterAll(comparisons);
    // The second process gets the options as given, before Initialize
    // consumes them.
    std::vector<char*> options(argv, argv + argc + 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (masked) {
        std::printf("\nWith libcrypto's SHA extensions masked (OPENSSL_ia32cap=%s):", kMaskSha);
    } else {
        std::printf(
            "\nThroughput ratio divor / OpenSSL's fastest interface (above 1: divor is faster), "
            "each side's fastest of %d interleaved slices:",
            kRounds);
    }
    PrintRatios(comparisons);
    benchmark::Shutdown();
    return masked ? 0 : RunMasked(options.data());
}
