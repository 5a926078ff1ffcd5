// The card-image parser and every memory card model's image loader, on any
// text.
//
// Properties:
// - a refused image leaves the card unchanged (its saved image is the same
//   before and after);
// - an accepted image round-trips: the card's saved image loads into a fresh
//   card of its kind, which saves the same text again;
// - a parsed image formats into text that parses to the same image;
// - an image file that the file check passes is one the card accepts.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "properties.h"
#include "sim/card.h"
#include "sim/card_image.h"

namespace {

using divor::fuzz::ImageKinds;
using divor::fuzz::Require;

// A fresh card's saved image and its parse, made once per kind: every run
// compares against them.
struct FreshCard {
    std::string saved;
    divor::sim::CardImage parsed;
};

const FreshCard& Fresh(const std::string& kind) {
    static std::map<std::string, FreshCard> made;
    auto it = made.find(kind);
    if (it == made.end()) {
        std::string saved = divor::sim::MakeCard(kind)->SaveImage();
        auto parsed = divor::sim::CardImage::Parse(saved);
        Require(parsed.has_value(), "a fresh card's image does not parse");
        it = made.emplace(kind, FreshCard{std::move(saved), std::move(*parsed)}).first;
    }
    return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string& kind =
        ImageKinds()[in.ConsumeIntegralInRange<size_t>(0, ImageKinds().size() - 1)];
    // Often the text names the card's own kind, so that the loader gets past
    // the first line.
    std::string text = in.ConsumeBool() ? "kind " + kind + "\n" : "";
    text += in.ConsumeRemainingBytesAsString();

    if (const auto image = divor::sim::CardImage::Parse(text)) {
        const std::string formatted = image->Format();
        const auto again = divor::sim::CardImage::Parse(formatted);
        Require(again.has_value(), "a formatted image does not parse");
        Require(again->Format() == formatted, "a formatted image parses to another image");
    }

    auto card = divor::sim::MakeCard(kind);
    const FreshCard& fresh = Fresh(kind);
    const std::string& before = fresh.saved;
    const bool whole = !divor::sim::CheckImageFile(text, fresh.parsed).has_value();
    if (!card->LoadImage(text)) {
        Require(card->SaveImage() == before, "a refused image changed the card");
        Require(!whole, "the card refused an image that the file check passed");
        return 0;
    }
    const std::string after = card->SaveImage();
    auto copy = divor::sim::MakeCard(kind);
    Require(copy->LoadImage(after), "a card's saved image does not load");
    Require(copy->SaveImage() == after, "a card's saved image loads into another card state");
    return 0;
}
