// Card images: a memory card's whole lasting state as text, so that the
// virtual reader can start with a card of the user's own and keep what an
// application left on it. sim/README.md describes the format:
//
//   # comment
//   kind sle4442
//   section memory 256
//   0000: A2 13 10 91 FF FF FF FF FF FF FF FF FF FF FF FF
//   0010: FF FF ...
//   section protection 4
//   0000: FF FF FF FF
//
// An image is a kind and named sections of bytes; each card decides which
// sections it has and what their bytes mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace divor::sim {

class CardImage {
  public:
    explicit CardImage(std::string kind) : kind_(std::move(kind)) {}

    // Text of an image; nothing when a line is malformed, a row lies outside
    // its section or a section is named twice.
    static std::optional<CardImage> Parse(std::string_view text);

    const std::string& kind() const { return kind_; }

    // Adds a section holding every byte.
    void AddSection(std::string name, std::span<const uint8_t> bytes);
    std::string Format() const;

    bool HasSection(std::string_view name) const;
    // True when every section's name is one of `names`.
    bool OnlySections(std::span<const std::string_view> names) const;
    // Copies the bytes the image gives for section `name` over `into`, whose
    // other bytes stay as they are. False when the section exists with a size
    // other than into.size(); true (nothing copied) when it is absent.
    bool CopySection(std::string_view name, std::span<uint8_t> into) const;

  private:
    struct Section {
        std::string name;
        std::vector<uint8_t> bytes;
        std::vector<bool> given;  // which bytes a row of the image set
    };
    const Section* Find(std::string_view name) const;

    std::string kind_;
    std::vector<Section> sections_;
};

// A named byte area of a card as its image holds it.
struct ImageArea {
    std::string_view name;
    std::span<uint8_t> bytes;
};
struct ConstImageArea {
    std::string_view name;
    std::span<const uint8_t> bytes;
};

// The image text of a card of `kind` with these areas, every byte written.
std::string SaveAreas(std::string_view kind, std::initializer_list<ConstImageArea> areas);

// Reads an image of `kind` into the areas: each section the image names must
// be one of them and of its size; the bytes its rows give replace those in
// the area, the others stay. On false (not an image of this card) an area may
// be partly changed, so callers load into copies and keep them on success.
bool LoadAreas(std::string_view text, std::string_view kind,
               std::initializer_list<ImageArea> areas);

// Bit i of a packed flag area (bit i % 8 of byte i / 8), as the protection
// sections hold them.
inline bool FlagBit(std::span<const uint8_t> packed, size_t i) {
    return i / 8 < packed.size() && ((static_cast<unsigned>(packed[i / 8]) >> (i % 8)) & 1u) != 0;
}
inline void SetFlagBit(std::span<uint8_t> packed, size_t i, bool set) {
    if (i / 8 >= packed.size()) return;
    const auto bit = static_cast<uint8_t>(1u << (i % 8));
    packed[i / 8] = set ? static_cast<uint8_t>(packed[i / 8] | bit)
                        : static_cast<uint8_t>(packed[i / 8] & ~bit);
}

}  // namespace divor::sim
