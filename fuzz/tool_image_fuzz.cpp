// A card image file as the tools take it: the divor tool's session with
// --sim CARD:IMAGE (lock, check, load, the virtual reader opened, then the
// image saved back atomically when the session closes), and the sequence
// divor-sim runs for --image (the file check against the card's own image,
// then the card's loader), on any file text for every memory card and the
// T=0 card.
//
// Properties:
// - the two tools agree: the session refuses (a usage error naming the
//   file) exactly the files that divor-sim's check and loader refuse;
// - a refused file is left as it was, and never saved over;
// - an accepted file is saved back as the state of the card loaded from it,
//   and that saved file is accepted again and saved back unchanged;
// - no temporary file stays beside the image after a session.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/session.h"
#include "cli/tool.h"
#include "properties.h"
#include "sim/card.h"
#include "sim/card_image.h"

namespace {

using divor::fuzz::ImageKinds;
using divor::fuzz::Require;

// A directory of this process's own, in memory where there is one: the
// session flushes every save to disk. Removed at exit, which runs after the
// static objects are gone: its name is kept in plain characters.
char g_dir[64];

const std::string& ImagePath() {
    static const std::string path = [] {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::snprintf(g_dir, sizeof g_dir, "%s/divor-image-fuzz-XXXXXX", base);
        Require(mkdtemp(g_dir) != nullptr, "no temporary directory");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_dir, ignored);
        });
        return std::string(g_dir) + "/card.img";
    }();
    return path;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    Require(out.good(), "the image file cannot be written");
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh card's image of each kind, made once: the check compares every
// file against it, and many runs start from it.
const std::string& FreshImage(const std::string& kind) {
    static std::map<std::string, std::string> images;
    auto it = images.find(kind);
    if (it == images.end())
        it = images.emplace(kind, divor::sim::MakeCard(kind)->SaveImage()).first;
    return it->second;
}

// One run of the tool's session on the image: true when it took the file.
bool ToolSession(const std::string& kind, const std::string& path) {
    divor::cli::GlobalOptions options;
    options.sim = kind + ":" + path;
    try {
        divor::cli::Session session(options);
        session.Close();
        return true;
    } catch (const divor::cli::UsageError& e) {
        const std::string what = e.what();
        Require(what.find(path) != std::string::npos, "a refused image's message does not name it");
        return false;
    }
}

// Nothing but the image and its lock beside it.
void RequireNoTemporaries(const std::string& path) {
    const std::filesystem::path image(path);
    for (const auto& entry : std::filesystem::directory_iterator(image.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name != image.filename().string() && name != image.filename().string() + ".lock") {
            std::fprintf(stderr, "left beside the image: %s\n", name.c_str());
            Require(false, "a session left a file beside the image");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string& kind =
        ImageKinds()[in.ConsumeIntegralInRange<size_t>(0, ImageKinds().size() - 1)];
    // Often the text names the card's own kind, so that it gets past the
    // first line; often it starts as a fresh card's image.
    const uint8_t start = in.ConsumeIntegral<uint8_t>();
    std::string text = (start & 1) != 0 ? "kind " + kind + "\n" : "";
    if ((start & 2) != 0) text = FreshImage(kind);
    text += in.ConsumeRemainingBytesAsString();

    const std::string& path = ImagePath();
    WriteFile(path, text);

    // divor-sim's sequence for --image.
    auto card = divor::sim::MakeCard(kind);
    const bool checked = !divor::sim::CheckImageFile(text, FreshImage(kind)).has_value();
    const bool loaded = checked && card->LoadImage(text);

    const bool took = ToolSession(kind, path);
    RequireNoTemporaries(path);
    Require(took == loaded, "the divor tool and divor-sim disagree on an image file");
    if (!took) {
        Require(ReadFile(path) == text, "a refused image file was changed");
        return 0;
    }
    const std::string saved = ReadFile(path);
    Require(saved == card->SaveImage(), "the saved image is not the state loaded from the file");
    Require(ToolSession(kind, path), "a saved image is refused");
    RequireNoTemporaries(path);
    Require(ReadFile(path) == saved, "a saved image does not save back unchanged");
    return 0;
}
