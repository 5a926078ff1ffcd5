// Host-side crypto: DES, two-key triple DES, MACs and SHA-1.
#include <array>

#include "cli/commands.h"
#include "cli/status_text.h"
#include "cli/text.h"
#include "divor.h"

namespace divor::cli {
namespace {

constexpr size_t kDesChunk = 32768;  // a multiple of 8; the library returns lengths in 16 bits
constexpr size_t kMaxInput = 64u << 20;
constexpr size_t kBlock = 8;

std::vector<uint8_t> Input(Args& args) {
    std::vector<uint8_t> data;
    if (std::optional<std::string> path = args.Option("--in")) {
        data = ReadFileBytes(*path);
    } else {
        data = ParseHex(args.Next("HEX data (or --in FILE)"), "data");
    }
    if (data.size() > kMaxInput) throw UsageError("input over 64 MiB");
    return data;
}

std::vector<uint8_t> Key(Args& args, std::initializer_list<size_t> lengths) {
    std::vector<uint8_t> key = ParseSecretHex(args.Next("KEY (hex)"), "KEY");
    for (size_t n : lengths) {
        if (key.size() == n) return key;
    }
    std::string allowed;
    for (size_t n : lengths) allowed += (allowed.empty() ? "" : " or ") + std::to_string(n);
    throw UsageError("KEY must be " + allowed + " bytes, not " + std::to_string(key.size()));
}

using BlockCipher = uint32_t (*)(int32_t, const uint8_t*, uint32_t, uint8_t*, uint8_t*);

uint32_t Single(int32_t mode, const uint8_t* key, uint32_t len, uint8_t* data, uint8_t* out) {
    return SingleDES(mode, key, len, data, out);
}
uint32_t Triple(int32_t mode, const uint8_t* key, uint32_t len, uint8_t* data, uint8_t* out) {
    return TripleDES(mode, key, len, data, out);
}

// ECB in chunks; only the last chunk can be short, and the library pads it
// with 80 00 .. to a whole block.
std::vector<uint8_t> Ecb(BlockCipher cipher, bool encipher, const std::vector<uint8_t>& key,
                         std::vector<uint8_t> data) {
    std::vector<uint8_t> result;
    for (size_t at = 0; at < data.size(); at += kDesChunk) {
        const size_t n = std::min(kDesChunk, data.size() - at);
        std::vector<uint8_t> in(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + n));
        in.resize(n + kBlock);
        std::vector<uint8_t> out(n + kBlock);
        const uint32_t done =
            cipher(encipher ? 1 : 0, key.data(), static_cast<uint32_t>(n), in.data(), out.data());
        out.resize(std::min<size_t>(done, out.size()));
        result.insert(result.end(), out.begin(), out.end());
    }
    return result;
}

void RunCipher(Args& args, Report& report, BlockCipher cipher, size_t key_length) {
    const bool decipher = args.Flag("--decrypt");
    const std::vector<uint8_t> key = Key(args, {key_length});
    std::vector<uint8_t> data = Input(args);
    args.Done();
    // Ciphertext is whole blocks; padding it would decipher bytes nobody sent.
    if (decipher && data.size() % kBlock != 0) {
        throw UsageError("--decrypt takes whole 8-byte blocks; " + Bytes(data.size()) +
                         " is not a multiple of 8");
    }
    const std::vector<uint8_t> result = Ecb(cipher, !decipher, key, std::move(data));
    report.Str("mode", decipher ? "decrypt" : "encrypt");
    report.Str("result", HexString(result));
    report.Line(HexString(result));
}

void RunDes(Context&, Args& args, Report& report) {
    RunCipher(args, report, Single, 8);
}
void RunTripleDes(Context&, Args& args, Report& report) {
    RunCipher(args, report, Triple, 16);
}

void RunMac(Context&, Args& args, Report& report) {
    std::vector<uint8_t> iv(kBlock, 0);
    if (std::optional<std::string> text = args.Option("--iv")) {
        iv = ParseHex(*text, "--iv");
        if (iv.size() != kBlock) throw UsageError("--iv must be 8 bytes");
    }
    const std::vector<uint8_t> key = Key(args, {8, 16});
    std::vector<uint8_t> data = Input(args);
    args.Done();
    const auto len = static_cast<uint32_t>(data.size());
    data.resize(data.size() + kBlock);  // room for the padding the MAC writes
    std::array<uint8_t, kBlock> mac{};
    if (key.size() == kBlock) {
        SingleMAC(key.data(), iv.data(), len, data.data(), mac.data());
    } else {
        TripleMAC(key.data(), iv.data(), len, data.data(), mac.data());
    }
    report.Str("algorithm", key.size() == kBlock ? "des-cbc-mac" : "retail-mac");
    report.Str("mac", HexString(mac));
    report.Line(HexString(mac));
}

void RunSha1(Context&, Args& args, Report& report) {
    const std::vector<uint8_t> data = Input(args);
    args.Done();
    std::array<uint8_t, 20> digest{};
    static const uint8_t kNothing = 0;
    SHA1M(data.empty() ? &kNothing : data.data(), static_cast<int32_t>(data.size()), digest.data());
    report.Str("digest", HexString(digest));
    report.Line(HexString(digest));
}

constexpr std::array kCommands{
    Command{"des", "[--decrypt] KEY HEX | KEY --in FILE", "DES in ECB mode",
            "KEY is 8 bytes of hex. Data to encrypt that is not whole 8-byte blocks is\n"
            "padded with 80 00 .. to the next block; data to decrypt must be whole blocks.",
            RunDes},
    Command{"3des", "[--decrypt] KEY HEX | KEY --in FILE", "two-key triple DES in ECB mode",
            "KEY is 16 bytes of hex (K1 K2; K1 K2 K1 is applied). Padding as for des.",
            RunTripleDes},
    Command{"mac", "[--iv IV] KEY HEX | KEY --in FILE", "DES CBC-MAC or retail MAC",
            "An 8-byte KEY gives the single-DES CBC-MAC, a 16-byte KEY the retail MAC\n"
            "(triple DES on the last block). Padding 80 00 .. is always added. IV is\n"
            "8 bytes of hex, zeros by default.",
            RunMac},
    Command{"sha1", "HEX | --in FILE", "SHA-1 digest", "Prints 20 bytes of hex.", RunSha1},
};

}  // namespace

std::span<const Command> CryptoCommands() {
    return kCommands;
}

}  // namespace divor::cli
