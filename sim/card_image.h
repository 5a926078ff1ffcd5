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
//
// A card model's LoadImage takes partial images (tests list only the bytes
// that matter). An image file that the tools keep a card in must be whole:
// CheckImageFile refuses one that is cut short or damaged before it can
// replace a card's state, and SaveImageFile replaces a file only once the
// new text is safely on disk.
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

    // The sections a card has, as an image names them.
    struct Shape {
        std::string name;
        size_t size;
    };

    // Text of an image; nothing when a line is malformed, a row lies outside
    // its section, a byte is given twice or a section is named twice. With a
    // `shape`, a section that is not one of it (by name and size) is refused
    // before anything is set aside for it. `error` receives "line N: what".
    static std::optional<CardImage> Parse(std::string_view text, std::string* error = nullptr,
                                          std::span<const Shape> shape = {});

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

    // Every section with its size, in the order of the text.
    std::vector<Shape> Sections() const;
    // The first section of `shape` that is absent or not given in full, as
    // "section NAME is missing" or "section NAME lacks its bytes from 0x..";
    // nothing when the image gives every byte of every section.
    std::optional<std::string> Incomplete(std::span<const Shape> shape) const;

  private:
    struct Section {
        std::string name;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> given;  // which bytes a row of the image set (1 or 0)
        size_t line;                 // of its section line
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

// Checks the text of an image file before it takes the place of `saved`,
// the image a card of the wanted kind saves (which names its sections): the
// kind must match and every section must be there with every byte given
// once. Returns "line N: what is wrong" (or "not an image ...") on refusal,
// nothing when the file is whole.
std::optional<std::string> CheckImageFile(std::string_view text, std::string_view saved);

// The same against the card's own image once parsed, for a caller that checks
// many files against one kind of card.
std::optional<std::string> CheckImageFile(std::string_view text, const CardImage& own);

// Writes `bytes` over the file at `path` so that at every moment the file
// holds either its old or its new content: a temporary file of a unique name
// is created exclusively in the same directory, written, flushed to disk and
// renamed over `path`. A symbolic link is followed, so its target is
// replaced. Returns an empty string, or what went wrong.
std::string ReplaceFileAtomically(const std::string& path, std::span<const uint8_t> bytes);

// An exclusive hold on a card image file for as long as the object lives, so
// that two programs working on one stored card cannot lose each other's
// updates. The lock lives in PATH.lock, which holds the holder's process id.
class ImageFileLock {
  public:
    ImageFileLock() = default;
    ~ImageFileLock();
    ImageFileLock(const ImageFileLock&) = delete;
    ImageFileLock& operator=(const ImageFileLock&) = delete;

    // Takes the lock. When another process holds it, `on_wait` is called once
    // with that process's id (0 when unknown) and the call then waits for it.
    // Returns an empty string, or what went wrong.
    std::string Acquire(const std::string& path,
                        void (*on_wait)(const std::string& path, long holder));
    void Release();

  private:
    int fd_ = -1;
};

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
