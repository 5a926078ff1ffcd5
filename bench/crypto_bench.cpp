// Throughput of the crypto toolkit against libcrypto, side by side in one run.
// After the benchmarks a table gives ours / OpenSSL as a throughput ratio:
// above 1 means divor is faster. On a busy machine run with
// --benchmark_repetitions=N: the table then compares medians.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "divor.h"

namespace {

constexpr size_t k64K = 64 * 1024;
constexpr size_t k1M = 1024 * 1024;

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

std::vector<uint8_t> Buffer(size_t n) {
    std::vector<uint8_t> v(n + 16);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k * 131 + 7);
    return v;
}

// ---------------------------------------------------------------- OpenSSL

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

EVP_CIPHER* Fetch(const char* name) {
    static Providers providers;
    return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// One EVP pass over n bytes with key setup, as our functions do per call.
bool EvpCrypt(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
              int enc, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    return EVP_CipherInit_ex2(ctx, cipher, key, iv, enc, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
}

void OpenSslEcb(benchmark::State& state, const char* name) {
    EVP_CIPHER* cipher = Fetch(name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto in = Buffer(k64K);
    auto out = Buffer(k64K);
    for (auto _ : state) {
        if (!EvpCrypt(ctx, cipher, kKey, nullptr, 1, in.data(), k64K, out.data())) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// CBC-MAC the OpenSSL way: encipher the padded data in CBC mode and keep the
// last block; the retail MAC then deciphers under K2 and enciphers under K1.
void OpenSslMac(benchmark::State& state, bool retail) {
    EVP_CIPHER* cbc = Fetch("DES-CBC");
    EVP_CIPHER* ecb = Fetch("DES-ECB");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto in = Buffer(k64K);
    in[k64K] = 0x80;
    for (size_t k = 1; k < 8; ++k) in[k64K + k] = 0;
    auto out = Buffer(k64K);
    uint8_t mac[8];
    for (auto _ : state) {
        bool ok = EvpCrypt(ctx, cbc, kKey, kIv, 1, in.data(), k64K + 8, out.data());
        if (retail) {
            ok = ok && EvpCrypt(ctx, ecb, kKey + 8, nullptr, 0, out.data() + k64K, 8, mac) &&
                 EvpCrypt(ctx, ecb, kKey, nullptr, 1, mac, 8, mac);
        }
        if (!ok) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(mac);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(ecb);
    EVP_CIPHER_free(cbc);
}

void OpenSslSha1(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    auto in = Buffer(n);
    uint8_t digest[20];
    for (auto _ : state) {
        unsigned int len = 0;
        EVP_Digest(in.data(), n, digest, &len, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    EVP_MD_free(md);
}

// ---------------------------------------------------------------- divor

void OursDes(benchmark::State& state, bool triple) {
    auto in = Buffer(k64K);
    auto out = Buffer(k64K);
    for (auto _ : state) {
        if (triple) {
            TripleDES(1, kKey, k64K, in.data(), out.data());
        } else {
            SingleDES(1, kKey, k64K, in.data(), out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
}

void OursMac(benchmark::State& state, bool retail) {
    auto in = Buffer(k64K);
    uint8_t mac[8];
    for (auto _ : state) {
        if (retail) {
            TripleMAC(kKey, kIv, k64K, in.data(), mac);
        } else {
            SingleMAC(kKey, kIv, k64K, in.data(), mac);
        }
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
}

void OursSha1(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto in = Buffer(n);
    uint8_t digest[20];
    for (auto _ : state) {
        SHA1M(in.data(), static_cast<int32_t>(n), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ---------------------------------------------------------------- pairs

// Each comparison: a label and the two benchmark names.
struct Pair {
    const char* label;
    const char* ours;
    const char* theirs;
};

const Pair kPairs[] = {
    {"DES ECB, 64 KiB", "divor/SingleDES", "openssl/DES-ECB"},
    {"2-key 3DES ECB, 64 KiB", "divor/TripleDES", "openssl/DES-EDE-ECB"},
    {"CBC-MAC, 64 KiB", "divor/SingleMAC", "openssl/DES-CBC-MAC"},
    {"Retail MAC, 64 KiB", "divor/TripleMAC", "openssl/DES-CBC-retail-MAC"},
    {"SHA-1, 1 MiB", "divor/SHA1M/1048576", "openssl/SHA1/1048576"},
    {"SHA-1, 64 bytes", "divor/SHA1M/64", "openssl/SHA1/64"},
};

// The console output as usual, and each run's throughput kept for the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the benchmark.
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.run_name.str();
            if (median || medians_.count(name) == 0) throughput_[name] = it->second;
            if (median) medians_.insert(name);
        }
    }

    void PrintRatios() const {
        std::printf("\nThroughput ratio ours / OpenSSL (above 1: divor is faster)\n");
        for (const auto& p : kPairs) {
            const auto a = throughput_.find(p.ours);
            const auto b = throughput_.find(p.theirs);
            if (a == throughput_.end() || b == throughput_.end() || b->second <= 0) continue;
            std::printf("  %-24s divor %9.1f MB/s  OpenSSL %9.1f MB/s  ratio %.2f\n", p.label,
                        a->second / 1e6, b->second / 1e6, a->second / b->second);
        }
    }

  private:
    std::map<std::string, double> throughput_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("divor/SingleDES", OursDes, false);
    benchmark::RegisterBenchmark("openssl/DES-ECB", OpenSslEcb, "DES-ECB");
    benchmark::RegisterBenchmark("divor/TripleDES", OursDes, true);
    benchmark::RegisterBenchmark("openssl/DES-EDE-ECB", OpenSslEcb, "DES-EDE-ECB");
    benchmark::RegisterBenchmark("divor/SingleMAC", OursMac, false);
    benchmark::RegisterBenchmark("openssl/DES-CBC-MAC", OpenSslMac, false);
    benchmark::RegisterBenchmark("divor/TripleMAC", OursMac, true);
    benchmark::RegisterBenchmark("openssl/DES-CBC-retail-MAC", OpenSslMac, true);
    for (const int64_t n : {int64_t{k1M}, int64_t{64}}) {
        benchmark::RegisterBenchmark("divor/SHA1M", OursSha1)->Arg(n);
        benchmark::RegisterBenchmark("openssl/SHA1", OpenSslSha1)->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
