#include "sim/card_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace divor::sim {
namespace {

constexpr size_t kBytesPerRow = 16;
constexpr size_t kMaxSectionSize = 1u << 20;
// Bound on what an image without a known shape may make the parser set aside.
constexpr size_t kMaxImageBytes = 4u << 20;

std::string_view Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The words of a line, into `words`, whose room is kept from line to line.
void SplitWords(std::string_view line, std::vector<std::string_view>& words) {
    words.clear();
    const size_t n = line.size();
    size_t pos = 0;
    for (;;) {
        while (pos < n && IsBlank(line[pos])) ++pos;
        if (pos == n) return;
        const size_t start = pos;
        while (pos < n && !IsBlank(line[pos])) ++pos;
        words.push_back(line.substr(start, pos - start));
    }
}

std::optional<size_t> Number(std::string_view word, int base) {
    size_t value = 0;
    const char* end = word.data() + word.size();
    const auto [ptr, ec] = std::from_chars(word.data(), end, value, base);
    if (word.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The value of a hexadecimal digit, or 16 for any other character.
unsigned HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return 16;
}

std::optional<uint8_t> HexByte(std::string_view word) {
    if (word.size() != 2) return std::nullopt;
    const unsigned high = HexValue(word[0]);
    const unsigned low = HexValue(word[1]);
    if (high > 15 || low > 15) return std::nullopt;
    return static_cast<uint8_t>(high << 4 | low);
}

char HexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 0x0F];
}

// At least four digits, and as many more as a large section needs.
std::string HexOffset(size_t offset) {
    int shift = 12;
    while (shift < 28 && (offset >> (shift + 4)) != 0) shift += 4;
    std::string s;
    for (; shift >= 0; shift -= 4) s += HexDigit(static_cast<unsigned>(offset >> shift));
    return s;
}

}  // namespace

std::optional<CardImage> CardImage::Parse(std::string_view text, std::string* error,
                                          std::span<const Shape> shape) {
    std::optional<CardImage> image;
    Section* current = nullptr;
    size_t set_aside = 0;
    size_t line_number = 0;
    auto refuse = [&](const std::string& why) -> std::optional<CardImage> {
        if (error != nullptr)
            *error = std::string("line ") + std::to_string(line_number) + ": " + why;
        return std::nullopt;
    };
    std::vector<std::string_view> words;
    words.reserve(kBytesPerRow + 1);  // a whole row without growing
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        SplitWords(line, words);
        if (!image) {
            if (words.size() != 2 || words[0] != "kind") return refuse("expected \"kind NAME\"");
            image.emplace(std::string(words[1]));
            continue;
        }
        if (words[0] == "section") {
            if (words.size() != 3) return refuse("expected \"section NAME SIZE\"");
            if (image->Find(words[1]) != nullptr) {
                return refuse(std::string("section ") + std::string(words[1]) + " is named twice");
            }
            const std::optional<size_t> size = Number(words[2], 10);
            if (!size || *size == 0 || *size > kMaxSectionSize) {
                return refuse(std::string("bad section size '") + std::string(words[2]) + "'");
            }
            if (!shape.empty()) {
                const auto known = std::find_if(shape.begin(), shape.end(),
                                                [&](const Shape& s) { return s.name == words[1]; });
                if (known == shape.end()) {
                    return refuse(std::string("this card has no section ") + std::string(words[1]));
                }
                if (known->size != *size) {
                    return refuse("section " + known->name + " has " + std::to_string(known->size) +
                                  " bytes on this card, not " + std::to_string(*size));
                }
            } else if (*size > kMaxImageBytes - set_aside) {
                return refuse("the sections hold more than any card");
            }
            set_aside += *size;
            image->sections_.push_back(Section{std::string(words[1]),
                                               std::vector<uint8_t>(*size, 0x00),
                                               std::vector<uint8_t>(*size, 0), line_number});
            current = &image->sections_.back();
            continue;
        }
        // A row: "OFFSET: XX XX ...", the offset in hexadecimal.
        if (words[0].size() < 2 || words[0].back() != ':') {
            return refuse("expected a row \"OFFSET: XX XX ...\" or a section line");
        }
        if (current == nullptr) return refuse("a row before the first section line");
        const std::optional<size_t> offset = Number(words[0].substr(0, words[0].size() - 1), 16);
        const size_t count = words.size() - 1;
        if (!offset || *offset > current->bytes.size() || count > current->bytes.size() - *offset) {
            return refuse("the row runs outside section " + current->name + " (" +
                          std::to_string(current->bytes.size()) + " bytes)");
        }
        for (size_t i = 0; i < count; ++i) {
            const std::optional<uint8_t> b = HexByte(words[i + 1]);
            if (!b)
                return refuse(std::string("'") + std::string(words[i + 1]) + "' is not a hex byte");
            if (current->given[*offset + i]) {
                return refuse("byte " + HexOffset(*offset + i) + " of section " + current->name +
                              " is given twice");
            }
            current->bytes[*offset + i] = *b;
            current->given[*offset + i] = 1;
        }
    }
    if (!image) return refuse("no \"kind NAME\" line: the file holds no card image");
    return image;
}

std::vector<CardImage::Shape> CardImage::Sections() const {
    std::vector<Shape> shape;
    for (const Section& s : sections_) shape.push_back(Shape{s.name, s.bytes.size()});
    return shape;
}

std::optional<std::string> CardImage::Incomplete(std::span<const Shape> shape) const {
    for (const Shape& wanted : shape) {
        const Section* s = Find(wanted.name);
        if (s == nullptr) return "section " + wanted.name + " is missing";
        const auto gap = std::find(s->given.begin(), s->given.end(), 0);
        if (gap != s->given.end()) {
            return "section " + s->name + " (line " + std::to_string(s->line) +
                   ") lacks its bytes from offset " +
                   HexOffset(static_cast<size_t>(gap - s->given.begin()));
        }
    }
    return std::nullopt;
}

void CardImage::AddSection(std::string name, std::span<const uint8_t> bytes) {
    sections_.push_back(Section{std::move(name), std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                std::vector<uint8_t>(bytes.size(), 1), 0});
}

std::string CardImage::Format() const {
    std::string out = "# virtual card image: rows are OFFSET: bytes, in hexadecimal\n";
    out += "kind " + kind_ + "\n";
    for (const Section& s : sections_) {
        out += "section " + s.name + " " + std::to_string(s.bytes.size()) + "\n";
        // The rows are written in place into room made once for the section:
        // a card of kilobytes formats without growing the text.
        const size_t rows = (s.bytes.size() + kBytesPerRow - 1) / kBytesPerRow;
        const size_t offset_digits = HexOffset(s.bytes.size() - 1).size();
        size_t at = out.size();
        out.resize(at + rows * (offset_digits + 2) + s.bytes.size() * 3);
        for (size_t row = 0; row < s.bytes.size(); row += kBytesPerRow) {
            const std::string offset = HexOffset(row);
            out.replace(at, offset.size(), offset);
            at += offset.size();
            out[at++] = ':';
            const size_t end = std::min(s.bytes.size(), row + kBytesPerRow);
            for (size_t i = row; i < end; ++i) {
                out[at++] = ' ';
                out[at++] = HexDigit(s.bytes[i] >> 4u);
                out[at++] = HexDigit(s.bytes[i]);
            }
            out[at++] = '\n';
        }
        out.resize(at);
    }
    return out;
}

const CardImage::Section* CardImage::Find(std::string_view name) const {
    for (const Section& s : sections_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

bool CardImage::HasSection(std::string_view name) const {
    return Find(name) != nullptr;
}

bool CardImage::OnlySections(std::span<const std::string_view> names) const {
    return std::all_of(sections_.begin(), sections_.end(), [&](const Section& s) {
        return std::find(names.begin(), names.end(), s.name) != names.end();
    });
}

bool CardImage::CopySection(std::string_view name, std::span<uint8_t> into) const {
    const Section* s = Find(name);
    if (s == nullptr) return true;
    if (s->bytes.size() != into.size()) return false;
    for (size_t i = 0; i < into.size(); ++i) {
        if (s->given[i]) into[i] = s->bytes[i];
    }
    return true;
}

std::string SaveAreas(std::string_view kind, std::initializer_list<ConstImageArea> areas) {
    CardImage image{std::string(kind)};
    for (const ConstImageArea& a : areas) image.AddSection(std::string(a.name), a.bytes);
    return image.Format();
}

bool LoadAreas(std::string_view text, std::string_view kind,
               std::initializer_list<ImageArea> areas) {
    std::vector<CardImage::Shape> shape;
    for (const ImageArea& a : areas) shape.push_back({std::string(a.name), a.bytes.size()});
    const std::optional<CardImage> image = CardImage::Parse(text, nullptr, shape);
    if (!image || image->kind() != kind) return false;
    return std::all_of(areas.begin(), areas.end(),
                       [&](const ImageArea& a) { return image->CopySection(a.name, a.bytes); });
}

std::optional<std::string> CheckImageFile(std::string_view text, std::string_view saved) {
    const std::optional<CardImage> own = CardImage::Parse(saved);
    if (!own) return "the card saves no image";
    return CheckImageFile(text, *own);
}

std::optional<std::string> CheckImageFile(std::string_view text, const CardImage& own) {
    const std::vector<CardImage::Shape> shape = own.Sections();
    std::string error;
    const std::optional<CardImage> image = CardImage::Parse(text, &error, shape);
    if (!image) return error;
    if (image->kind() != own.kind()) {
        return "an image of a " + image->kind() + " card, not of a " + own.kind() + " card";
    }
    return image->Incomplete(shape);
}

namespace {

std::string Reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The final target of `path` after any symbolic links.
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec)) return path;
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return path;
        path = target.is_absolute() ? target.string()
                                    : (std::filesystem::path(path).parent_path() / target).string();
    }
    return path;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string ReplaceFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
    const std::string target = FollowLinks(path);
    const std::filesystem::path where(target);
    const std::string dir = where.has_parent_path() ? where.parent_path().string() : ".";
    std::string temp = dir + "/." + where.filename().string() + ".XXXXXX";
    const int fd = mkstemp(temp.data());  // unique name, created exclusively, mode 0600
    if (fd < 0) return Reason("cannot create a temporary file in " + dir);
    struct stat old {};
    mode_t mode = 0;
    if (stat(target.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::string problem;
    if (fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || fsync(fd) != 0) {
        problem = Reason("cannot write " + temp);
    }
    if (close(fd) != 0 && problem.empty()) problem = Reason("cannot write " + temp);
    if (problem.empty() && rename(temp.c_str(), target.c_str()) != 0) {
        problem = Reason("cannot replace " + target);
    }
    if (!problem.empty()) {
        unlink(temp.c_str());
        return problem;
    }
    // The rename itself lasts once the directory is on disk.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return {};
}

namespace {

// The temporary files ReplaceFileAtomically leaves beside an image when a
// run is killed between creating and renaming one: ".NAME.XXXXXX". Every
// save of an image happens under its lock, so once the lock is held none of
// them belongs to a save still going on.
void RemoveStaleTemporaries(const std::string& path) {
    const std::filesystem::path target(FollowLinks(path));
    // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about a
    // string literal followed by operator+.
    std::string prefix(1, '.');
    prefix += target.filename().string();
    prefix += '.';
    constexpr size_t kUniquePart = 6;  // mkstemp's XXXXXX
    std::error_code ec;
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + kUniquePart ||
            name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string unique = name.substr(prefix.size());
        if (!std::all_of(unique.begin(), unique.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; })) {
            continue;
        }
        std::error_code kind_ec;
        if (!entry.is_regular_file(kind_ec)) continue;
        std::filesystem::remove(entry.path(), kind_ec);
    }
}

}  // namespace

ImageFileLock::~ImageFileLock() {
    Release();
}

std::string ImageFileLock::Acquire(const std::string& path,
                                   void (*on_wait)(const std::string& path, long holder)) {
    Release();
    const std::string lock_path = FollowLinks(path) + ".lock";
    fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return Reason("cannot lock " + path + " (" + lock_path + ")");
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            std::string problem = Reason("cannot lock " + path);
            Release();
            return problem;
        }
        char text[32] = {};
        const ssize_t n = pread(fd_, text, sizeof text - 1, 0);
        const long holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (on_wait != nullptr) on_wait(path, holder);
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                std::string problem = Reason("cannot lock " + path);
                Release();
                return problem;
            }
        }
    }
    RemoveStaleTemporaries(path);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) == 0) {
        (void)!pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return {};
}

void ImageFileLock::Release() {
    if (fd_ < 0) return;
    close(fd_);  // drops the lock
    fd_ = -1;
}

}  // namespace divor::sim
