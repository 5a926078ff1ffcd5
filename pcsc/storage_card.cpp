#include "pcsc/storage_card.h"

#include <algorithm>
#include <array>

#include "divor.h"
#include "src/common/wipe.h"

namespace divor::pcsc {
namespace {

// The codes of each family: the library's selector and the length in bytes.
constexpr CardCode kSle4428Code[] = {{2, 2}};
constexpr CardCode kSle4442Code[] = {{3, 3}};
constexpr CardCode kCard416Codes[] = {{2, 2}, {20, 4}};
constexpr CardCode kAt88sc102Codes[] = {
    {.selector = 2, .length = 2},
    {.selector = 22, .length = 6, .key = true},
    {.selector = 36, .length = 4, .key = true},
    {.selector = 52, .length = 4, .key = true, .counted = true},
};
constexpr CardCode kAt88sc1604Codes[] = {{2, 2},  {18, 2}, {34, 2},  {50, 2}, {66, 2},
                                         {82, 2}, {98, 2}, {114, 2}, {130, 2}};
// Selector 3 with the password index in its high four bits.
constexpr CardCode kAt88sc1608Password[] = {{3, 3}};

// One row per memory-card type that detection can give, and the types an
// application names with SELECT CARD TYPE (14, 16 and 17, which detection
// never gives). None of these families has a registered card name, so their
// card-name bytes are 00 00. The bus table has no entry for the serial flash
// card or for the counter-addressed families (types 11 to 18), and the
// AT88SC1608 class would share its bus byte and name bytes with the 2 KiB
// EEPROM: those take the driver's own answer to reset, which names the type.
// clang-format off
constexpr StorageCard At88sc102Row(uint8_t type, const char* name) {
    return StorageCard{.type = type, .name = name, .bus = CardBus::kNoInformation,
                       .size = 196, .byte_writes = true, .codes = kAt88sc102Codes,
                       .change_code = true, .bit_operations = true, .raised_write = true,
                       .fuse_contact = true, .own_atr = true};
}
constexpr std::array kStorageCards{
    StorageCard{.type = 8, .name = "two-wire EEPROM 2 KiB", .bus = CardBus::kI2c,
                .size = 2048, .byte_writes = true},
    StorageCard{.type = 9, .name = "SLE4428-class", .bus = CardBus::kThreeWire,
                .size = 1024, .byte_writes = true, .codes = kSle4428Code, .change_code = true,
                .protection = true, .protected_area = 1024},
    StorageCard{.type = 10, .name = "SLE4442-class", .bus = CardBus::kTwoWire,
                .size = 256, .byte_writes = true, .codes = kSle4442Code, .change_code = true,
                .protection = true, .protected_area = 32},
    StorageCard{.type = 11, .name = "bit-addressed 416-bit card", .bus = CardBus::kNoInformation,
                .size = 52, .byte_writes = true, .codes = kCard416Codes, .change_code = true,
                .bit_operations = true, .own_atr = true},
    StorageCard{.type = 12, .name = "counter-addressed 128-bit card", .bus = CardBus::kNoInformation,
                .size = 16, .bit_operations = true, .own_atr = true},
    StorageCard{.type = 13, .name = "counter-addressed 128-bit card", .bus = CardBus::kNoInformation,
                .size = 16, .bit_operations = true, .own_atr = true},
    At88sc102Row(14, "AT88SC102/1604-family card, word writes"),
    At88sc102Row(15, "AT88SC102-class"),
    At88sc102Row(16, "AT88SC102/1604-family card, word writes"),
    StorageCard{.type = 17, .name = "AT88SC102/1604-family card, bits and codes only", .bus = CardBus::kNoInformation,
                .codes = kAt88sc102Codes, .change_code = true, .bit_operations = true,
                .raised_write = true, .fuse_contact = true, .own_atr = true},
    StorageCard{.type = 18, .name = "AT88SC1604-class", .bus = CardBus::kNoInformation,
                .size = 2048, .byte_writes = true, .codes = kAt88sc1604Codes, .change_code = true,
                .bit_operations = true, .raised_write = true, .fuse_contact = true,
                .own_atr = true},
    StorageCard{.type = 19, .name = "two-wire EEPROM 8 KiB", .bus = CardBus::kExtendedI2c,
                .size = 8192, .byte_writes = true},
    StorageCard{.type = 20, .name = "serial flash 528 KiB", .bus = CardBus::kNoInformation,
                .size = 540672, .byte_writes = true, .own_atr = true},
    StorageCard{.type = 21, .name = "AT88SC1608-class", .bus = CardBus::kI2c,
                .size = 2176, .byte_writes = true, .codes = kAt88sc1608Password,
                .selector_mask = 0x0F, .authentication = true, .control_write = true,
                .own_atr = true},
};
// clang-format on

constexpr std::array<uint8_t, 12> kStorageAtrHead{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F,
                                                  0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06};
// T0 with 12 historical bytes, TD1 and TD2 as in the storage-card form, and
// the historical bytes "DIVOR MEM " before the type's two digits.
constexpr std::array<uint8_t, 14> kOwnAtrHead{0x3B, 0x8C, 0x80, 0x01, 'D', 'I', 'V',
                                              'O',  'R',  ' ',  'M',  'E', 'M', ' '};

// Status words of the storage-card commands.
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndReached = 0x6282;     // fewer bytes than asked: the end of memory
constexpr uint16_t kMemoryFailure = 0x6581;  // the card did not take what was written
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kNotSupported = 0x6A81;
constexpr uint16_t kNoSuchBytes = 0x6A82;  // addressed bytes do not exist
constexpr uint16_t kWrongP1P2 = 0x6B00;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kUnknownCla = 0x6E00;
constexpr uint16_t kNoDiagnosis = 0x6F00;
constexpr uint16_t kAuthenticationFailed = 0x6300;
constexpr uint16_t kKeyRefused = 0x6300;  // verification failed, no attempts counter
constexpr uint16_t kNoVerdict = 0x6300;   // the counted erase key: presented, no verdict
constexpr uint16_t kNotProven = 0x6985;   // no presentation since the card's reset
constexpr uint16_t kWrongData = 0x6A80;   // the data names nothing the driver serves

// Own commands, class FF: bytes with protection flags, bits.
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChangeCode = 0x24;
constexpr uint8_t kInsReadProtected = 0x30;
constexpr uint8_t kInsWriteProtected = 0x32;
constexpr uint8_t kInsReadBits = 0x34;
constexpr uint8_t kInsWriteBits = 0x36;
constexpr uint8_t kInsEraseBit = 0x38;
constexpr uint8_t kInsAuthenticate = 0x88;
constexpr uint8_t kInsReadLong = 0x3A;
constexpr uint8_t kInsUpdateLong = 0x3C;
constexpr uint8_t kInsRaisedWrite = 0x3E;
constexpr uint8_t kInsControlWrite = 0x40;
constexpr uint8_t kInsFuseContact = 0x42;
constexpr uint8_t kInsGetData = 0xCA;
// The second set of memory-card commands, beside the storage-card commands
// above.
constexpr uint8_t kInsSelectType = 0xA4;
constexpr uint8_t kInsWriteMemory = 0xD0;      // as UPDATE BINARY
constexpr uint8_t kInsChangeKnownCode = 0xD2;  // the new code, after a right presentation
constexpr uint8_t kInsReadErrorCounter = 0xB1;
constexpr uint8_t kInsReadProtectionBits = 0xB2;
constexpr uint8_t kInsProtectBytes = 0xD1;  // compare and protect

constexpr size_t kMaxProtectedRead = 128;  // pairs of data byte and flag in one answer
constexpr size_t kAuthenticationBytes = 8;
constexpr size_t kLongAddressBytes = 3;

struct Command {
    uint8_t ins;
    uint32_t p1p2;
    size_t p3;                      // Le or Lc as sent (0 when absent)
    std::span<const uint8_t> data;  // command data (empty for a read)
    bool has_data;
    bool has_le;  // a command with data that also carries Le
    size_t le;    // that Le, 00 meaning 256
};

std::vector<uint8_t>& Finish(std::vector<uint8_t>& answer, uint16_t sw) {
    answer.push_back(static_cast<uint8_t>(sw >> 8));
    answer.push_back(static_cast<uint8_t>(sw & 0xFF));
    return answer;
}

// Status word of the answer for a library status (a link failure stays one).
uint16_t AnswerFor(const MemorySession& s, uint16_t lib_sw) {
    switch (lib_sw) {
        case DIVOR_SW_FAILED:
            return kNoDiagnosis;
        case DIVOR_SW_BAD_ADDRESS:
            return kWrongP1P2;
        case DIVOR_SW_BAD_LENGTH:
            return kWrongLength;
        case DIVOR_SW_PAST_END:
            return kNoSuchBytes;
        case DIVOR_SW_NOT_WRITTEN:
            // A card with a code refuses every write until the code is presented.
            return !s.card->codes.empty() && !s.code_presented ? kSecurityNotSatisfied
                                                               : kMemoryFailure;
        default:
            return lib_sw;  // 9000, FFFF, 63Cx, 6983 and the card's own words
    }
}

// Le of a command that reads: a short Le, 00 meaning 256.
size_t ReadLength(const Command& c) {
    return c.p3 == 0 ? 256 : c.p3;
}

// Reads up to `wanted` bytes from `address`, fewer at the end of memory.
uint16_t ReadAt(MemorySession& s, uint32_t address, size_t wanted, std::vector<uint8_t>& answer) {
    if (s.card->size == 0) return kNotSupported;
    if (address >= s.card->size) return kWrongP1P2;
    const size_t n = std::min<size_t>(wanted, s.card->size - address);
    std::vector<uint8_t> data(n);
    const auto sw = static_cast<uint16_t>(ICC_read_bin(s.handle, static_cast<int32_t>(address),
                                                       static_cast<int32_t>(n), data.data()));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    answer = std::move(data);
    return n < wanted ? kEndReached : kOk;
}

// Writes `bytes` at `address`; the library reads them back.
uint16_t UpdateAt(MemorySession& s, uint32_t address, std::span<const uint8_t> bytes) {
    if (!s.card->byte_writes) return kNotSupported;
    if (bytes.empty()) return kWrongLength;
    if (address >= s.card->size) return kWrongP1P2;
    if (bytes.size() > s.card->size - address) return kNoSuchBytes;
    const auto sw = static_cast<uint16_t>(ICC_write_bin(
        s.handle, static_cast<int32_t>(address), static_cast<int32_t>(bytes.size()), bytes.data()));
    return AnswerFor(s, sw);
}

uint16_t ReadBinary(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (c.has_data) return kWrongLength;
    return ReadAt(s, c.p1p2, ReadLength(c), answer);
}

uint16_t UpdateBinary(MemorySession& s, const Command& c) {
    return UpdateAt(s, c.p1p2, c.data);
}

// Memories beyond 64 KiB: the address is the first three data bytes, most
// significant first; P1 P2 are 00 00.
uint32_t LongAddress(std::span<const uint8_t> data) {
    return static_cast<uint32_t>(data[0]) << 16 | static_cast<uint32_t>(data[1]) << 8 | data[2];
}

uint16_t ReadLong(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.data.size() != kLongAddressBytes || !c.has_le) return kWrongLength;
    return ReadAt(s, LongAddress(c.data), c.le, answer);
}

uint16_t UpdateLong(MemorySession& s, const Command& c) {
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.data.size() <= kLongAddressBytes) return kWrongLength;
    return UpdateAt(s, LongAddress(c.data), c.data.subspan(kLongAddressBytes));
}

// VERIFY and CHANGE REFERENCE DATA: P1 00, P2 00 for the card's first code,
// or the library's selector of one of its codes. nullptr: P1 P2 name none.
const CardCode* NamedCode(const MemorySession& s, const Command& c, uint8_t& selector) {
    if (c.p1p2 >> 8 != 0 || s.card->codes.empty()) return nullptr;
    const auto p2 = static_cast<uint8_t>(c.p1p2 & 0xFF);
    if (p2 == 0) {
        selector = s.card->codes.front().selector;
        return &s.card->codes.front();
    }
    for (const CardCode& code : s.card->codes) {
        if ((p2 & s.card->selector_mask) == (code.selector & s.card->selector_mask)) {
            selector = p2;
            return &code;
        }
    }
    return nullptr;
}

// The card's answer to a code decides whether writes may follow.
void NoteCodeResult(MemorySession& s, uint16_t sw) {
    if (sw == DIVOR_SW_OK) s.code_presented = true;
    if (sw == DIVOR_SW_NO_ATTEMPTS || DIVOR_SW_IS_WRONG_CODE(sw)) s.code_presented = false;
}

void ForgetKeptCode(MemorySession& s) {
    Wipe(s.kept_code.data(), s.kept_code.size());
    s.code_kept = false;
}

// Keeps `code` as the one the card takes now, in place of any kept before.
void KeepCode(MemorySession& s, std::span<const uint8_t> code) {
    ForgetKeptCode(s);
    std::copy(code.begin(), code.end(), s.kept_code.begin());
    s.code_kept = true;
}

// A presentation of the card's first code: a right one is kept (the change
// that carries only the new code presents it), and what the card showed of
// its attempts counter is noted for READ ERROR COUNTER. A verdict-less
// answer (6F00 on an unlocked card) changes neither.
void NoteFirstCode(MemorySession& s, uint16_t sw, std::span<const uint8_t> code, uint8_t attempts) {
    if (sw == DIVOR_SW_OK) {
        KeepCode(s, code);
        s.attempts_left = attempts;
        s.attempts_known = true;
    } else if (DIVOR_SW_IS_WRONG_CODE(sw) || sw == DIVOR_SW_NO_ATTEMPTS) {
        ForgetKeptCode(s);
        s.attempts_left =
            sw == DIVOR_SW_NO_ATTEMPTS ? 0 : static_cast<uint8_t>(DIVOR_SW_ATTEMPTS_LEFT(sw));
        s.attempts_known = true;
    }
}

// A code in a buffer the library reads; wiped however the command ends.
struct CodeBuffer {
    std::array<uint8_t, 16> bytes{};
    CodeBuffer() = default;
    explicit CodeBuffer(std::span<const uint8_t> code) {
        std::copy(code.begin(), code.end(), bytes.begin());
    }
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;
    ~CodeBuffer() { Wipe(bytes.data(), bytes.size()); }
};

// With Le, a right code of a card with an attempts counter answers the
// attempts left as one byte (the library gives them in the code buffer).
uint16_t Verify(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (s.card->codes.empty()) return kNotSupported;
    uint8_t selector = 0;
    const CardCode* code = NamedCode(s, c, selector);
    if (code == nullptr) return kWrongP1P2;
    if (c.data.size() != code->length) return kWrongLength;
    CodeBuffer buffer(c.data);
    const auto sw = static_cast<uint16_t>(ICC_verify(s.handle, selector, buffer.bytes.data()));
    // The counted key, once presented, ends without a verdict of the card;
    // the key proves itself by the erase it allows.
    if (code->counted) return sw == DIVOR_SW_FAILED ? kNoVerdict : AnswerFor(s, sw);
    // An erase key proves itself by the erase it allows, which needs the
    // security code: refused after the code, it is the wrong key.
    if (code->key && sw == DIVOR_SW_NOT_WRITTEN && s.code_presented) return kKeyRefused;
    NoteCodeResult(s, sw);
    if (selector == s.card->codes.front().selector) {
        NoteFirstCode(s, sw, c.data, buffer.bytes[0]);
    }
    if (sw == DIVOR_SW_OK && c.has_le && !code->key) answer = {buffer.bytes[0]};
    return AnswerFor(s, sw);
}

// The change of the card's first code: the old code is presented, then the
// new one written. On 9000 the new code is the one kept.
uint16_t ChangeFirstCode(MemorySession& s, std::span<const uint8_t> old_code,
                         std::span<const uint8_t> new_code) {
    const CardCode& code = s.card->codes.front();
    CodeBuffer old_buffer(old_code);
    CodeBuffer new_buffer(new_code);
    const auto sw = static_cast<uint16_t>(
        ICC_change_pin(s.handle, code.selector, old_buffer.bytes.data(), new_buffer.bytes.data()));
    NoteCodeResult(s, sw);
    if (sw == DIVOR_SW_OK) {
        KeepCode(s, new_code);
    } else {
        NoteFirstCode(s, sw, {}, 0);  // the old code was wrong: its attempts
    }
    return AnswerFor(s, sw);
}

// Data: the old code, then the new one, of the card's first code.
uint16_t ChangeCode(MemorySession& s, const Command& c) {
    if (!s.card->change_code) return kNotSupported;
    uint8_t selector = 0;
    const CardCode* code = NamedCode(s, c, selector);
    if (code != &s.card->codes.front()) return kWrongP1P2;
    const size_t len = code->length;
    if (c.data.size() != 2 * len) return kWrongLength;
    return ChangeFirstCode(s, c.data.first(len), c.data.subspan(len));
}

// P1 P2 00 01, data: the new code of the card's first code, which must have
// been presented right since the card's reset (the driver presents it again
// as the old code).
uint16_t ChangeKnownCode(MemorySession& s, const Command& c) {
    if (!s.card->change_code) return kNotSupported;
    if (c.p1p2 != 0x0001) return kWrongP1P2;
    if (c.data.size() != s.card->codes.front().length) return kWrongLength;
    if (!s.code_kept) return kSecurityNotSatisfied;
    const CodeBuffer old_code(std::span(s.kept_code).first(c.data.size()));
    return ChangeFirstCode(s, std::span(old_code.bytes).first(c.data.size()), c.data);
}

// The attempts left of the card's first code, one byte, as the card showed
// them at its last presentation since its reset.
uint16_t ReadErrorCounter(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (s.card->codes.empty()) return kNotSupported;
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.has_data || c.p3 > 1) return kWrongLength;
    if (!s.attempts_known) return kNotProven;
    answer = {s.attempts_left};
    return kOk;
}

// SELECT CARD TYPE: data one byte, the library's type code. The slot's card
// becomes that type (its row and answer to reset) until the next power-up.
uint16_t SelectType(MemorySession& s, const Command& c) {
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.data.size() != 1) return kWrongLength;
    const StorageCard* row = FindStorageCard(c.data[0]);
    if (row == nullptr) return kWrongData;
    const auto sw = static_cast<uint16_t>(MEM_SetType(s.handle, row->type));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    const int32_t handle = s.handle;
    s = MemorySession{handle, row, false};
    return kOk;
}

// Flags of the protected area, one bit per byte, packed from bit 0 of the
// first byte: 1 writable, 0 protected. Le 00: the whole area.
uint16_t ReadProtectionBits(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (s.card->protected_area == 0) return kNotSupported;
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.has_data) return kWrongLength;
    const size_t area_bytes = s.card->protected_area / 8u;
    const size_t wanted = c.p3 == 0 ? area_bytes : c.p3;
    const size_t n = std::min(wanted, area_bytes);
    std::vector<uint8_t> pairs(2 * 8 * n);
    const auto sw = static_cast<uint16_t>(
        ICC_read_bin_p(s.handle, 0, static_cast<int32_t>(8 * n), pairs.data()));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    std::vector<uint8_t> bits(n);
    for (size_t i = 0; i < 8 * n; ++i) {
        if (pairs[2 * i + 1] != 0) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | 1u << (i % 8));
    }
    answer = std::move(bits);
    return n < wanted ? kEndReached : kOk;
}

// Protects the bytes at P1 P2 that hold the data given, as the chip's
// compare-and-protect does; when any byte differs, nothing is protected.
uint16_t ProtectBytes(MemorySession& s, const Command& c) {
    if (s.card->protected_area == 0) return kNotSupported;
    if (c.data.empty()) return kWrongLength;
    if (c.p1p2 >= s.card->protected_area) return kWrongP1P2;
    if (c.data.size() > s.card->protected_area - c.p1p2) return kNoSuchBytes;
    std::vector<uint8_t> pairs(2 * c.data.size());
    const auto len = static_cast<int32_t>(c.data.size());
    auto sw = static_cast<uint16_t>(
        ICC_read_bin_p(s.handle, static_cast<int32_t>(c.p1p2), len, pairs.data()));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    for (size_t i = 0; i < c.data.size(); ++i) {
        if (pairs[2 * i] != c.data[i]) return kMemoryFailure;
        pairs[2 * i + 1] = 0;
    }
    sw = static_cast<uint16_t>(
        ICC_write_bin_p(s.handle, static_cast<int32_t>(c.p1p2), len, pairs.data()));
    return AnswerFor(s, sw);
}

// Writes the bit at bit address P1 P2 to 0 with the reset contact held
// high; 9000 once the bit reads back 0.
uint16_t RaisedWrite(MemorySession& s, const Command& c) {
    if (!s.card->raised_write) return kNotSupported;
    if (c.has_data || c.p3 != 0) return kWrongLength;
    const auto address = static_cast<int32_t>(c.p1p2);
    const uint8_t unused = 0;
    auto sw = static_cast<uint16_t>(ICC_write_bin_p(s.handle, address, 1, &unused));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    uint8_t bit = 1;
    sw = static_cast<uint16_t>(ICC_read_bit(s.handle, address, 1, &bit));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    return bit == 0 ? kOk : AnswerFor(s, DIVOR_SW_NOT_WRITTEN);
}

// The AT88SC1608 class's control byte: its lowest 1 bit is cleared, and
// 9000 once it reads back changed.
uint16_t ControlWrite(MemorySession& s, const Command& c) {
    if (!s.card->control_write) return kNotSupported;
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.has_data || c.p3 != 0) return kWrongLength;
    const uint8_t unused = 0;
    return AnswerFor(s, static_cast<uint16_t>(ICC_write_bin_p(s.handle, 0, 0, &unused)));
}

// P2 01 high, 00 low: the fuse contact of every following card script,
// for every reader of the process.
uint16_t FuseContact(MemorySession& s, const Command& c) {
    if (!s.card->fuse_contact) return kNotSupported;
    if (c.p1p2 > 1) return kWrongP1P2;
    if (c.has_data || c.p3 != 0) return kWrongLength;
    return AnswerFor(s, static_cast<uint16_t>(AT88_SetFusepin(static_cast<int32_t>(c.p1p2))));
}

// Mutual authentication: data is the host random (8 bytes), then the secret
// seed (8 bytes), which stays in the host. 6300: the card's value was not
// the one expected.
uint16_t Authenticate(MemorySession& s, const Command& c) {
    if (!s.card->authentication) return kNotSupported;
    if (c.p1p2 != 0) return kWrongP1P2;
    if (c.data.size() != 2 * kAuthenticationBytes) return kWrongLength;
    std::array<uint8_t, kAuthenticationBytes> random{};
    std::array<uint8_t, kAuthenticationBytes> seed{};
    std::copy(c.data.begin(), c.data.begin() + kAuthenticationBytes, random.begin());
    std::copy(c.data.begin() + kAuthenticationBytes, c.data.end(), seed.begin());
    const auto sw = static_cast<uint16_t>(AT1608_Auth(s.handle, random.data(), seed.data()));
    std::fill(seed.begin(), seed.end(), uint8_t{0});
    return sw == DIVOR_SW_OK_UNCHANGED ? kAuthenticationFailed : AnswerFor(s, sw);
}

// Answer: for each of the P3 bytes from P1 P2, the data byte and its flag
// (01 writable, 00 protected).
uint16_t ReadProtected(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (!s.card->protection) return kNotSupported;
    if (c.has_data || c.p3 == 0 || c.p3 > kMaxProtectedRead) return kWrongLength;
    std::vector<uint8_t> pairs(2 * c.p3);
    const auto sw = static_cast<uint16_t>(ICC_read_bin_p(s.handle, static_cast<int32_t>(c.p1p2),
                                                         static_cast<int32_t>(c.p3), pairs.data()));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    answer = std::move(pairs);
    return kOk;
}

// Data: pairs of data byte and flag; a flag 00 protects the byte for good.
uint16_t WriteProtected(MemorySession& s, const Command& c) {
    if (!s.card->protection) return kNotSupported;
    if (c.data.empty() || c.data.size() % 2 != 0) return kWrongLength;
    const auto sw = static_cast<uint16_t>(ICC_write_bin_p(s.handle, static_cast<int32_t>(c.p1p2),
                                                          static_cast<int32_t>(c.data.size() / 2),
                                                          c.data.data()));
    return AnswerFor(s, sw);
}

// Bit operations: P1 P2 is the bit address, one byte per bit (00 or 01).
uint16_t ReadBits(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    if (!s.card->bit_operations) return kNotSupported;
    if (c.has_data) return kWrongLength;
    std::vector<uint8_t> bits(ReadLength(c));
    const auto sw = static_cast<uint16_t>(ICC_read_bit(
        s.handle, static_cast<int32_t>(c.p1p2), static_cast<int32_t>(bits.size()), bits.data()));
    if (sw != DIVOR_SW_OK) return AnswerFor(s, sw);
    answer = std::move(bits);
    return kOk;
}

uint16_t WriteBits(MemorySession& s, const Command& c) {
    if (!s.card->bit_operations) return kNotSupported;
    if (c.data.empty()) return kWrongLength;
    const auto sw =
        static_cast<uint16_t>(ICC_write_bit(s.handle, static_cast<int32_t>(c.p1p2),
                                            static_cast<int32_t>(c.data.size()), c.data.data()));
    return AnswerFor(s, sw);
}

uint16_t EraseBit(MemorySession& s, const Command& c) {
    if (!s.card->bit_operations) return kNotSupported;
    if (c.has_data || c.p3 != 0) return kWrongLength;
    const auto sw = static_cast<uint16_t>(ICC_erase_bit(s.handle, static_cast<int32_t>(c.p1p2)));
    return AnswerFor(s, sw);
}

// Splits a short APDU: header, then nothing, Le, Lc and exactly Lc bytes, or
// Lc, Lc bytes and Le.
bool Parse(std::span<const uint8_t> apdu, Command& c) {
    if (apdu.size() < 4) return false;
    c.ins = apdu[1];
    c.p1p2 = static_cast<uint32_t>(apdu[2]) << 8 | apdu[3];
    c.p3 = apdu.size() > 4 ? apdu[4] : 0;
    c.has_data = apdu.size() > 5;
    if (c.has_data) {
        if (c.p3 == 0) return false;
        c.has_le = apdu.size() == 6 + c.p3;
        if (apdu.size() != 5 + c.p3 && !c.has_le) return false;
        c.data = apdu.subspan(5, c.p3);
        if (c.has_le) c.le = apdu.back() == 0 ? 256 : apdu.back();
    }
    return true;
}

uint16_t Dispatch(MemorySession& s, const Command& c, std::vector<uint8_t>& answer) {
    // Only these send and read.
    if (c.has_le && c.ins != kInsReadLong && c.ins != kInsVerify) return kWrongLength;
    switch (c.ins) {
        case kInsReadBinary:
            return ReadBinary(s, c, answer);
        case kInsUpdateBinary:
            return UpdateBinary(s, c);
        case kInsVerify:
            return Verify(s, c, answer);
        case kInsChangeCode:
            return ChangeCode(s, c);
        case kInsReadProtected:
            return ReadProtected(s, c, answer);
        case kInsWriteProtected:
            return WriteProtected(s, c);
        case kInsReadBits:
            return ReadBits(s, c, answer);
        case kInsWriteBits:
            return WriteBits(s, c);
        case kInsEraseBit:
            return EraseBit(s, c);
        case kInsAuthenticate:
            return Authenticate(s, c);
        case kInsReadLong:
            return ReadLong(s, c, answer);
        case kInsUpdateLong:
            return UpdateLong(s, c);
        case kInsRaisedWrite:
            return RaisedWrite(s, c);
        case kInsControlWrite:
            return ControlWrite(s, c);
        case kInsFuseContact:
            return FuseContact(s, c);
        case kInsGetData:
            return kNotSupported;  // a memory card has no identifier to give
        case kInsSelectType:
            return SelectType(s, c);
        case kInsWriteMemory:
            return UpdateBinary(s, c);
        case kInsChangeKnownCode:
            return ChangeKnownCode(s, c);
        case kInsReadErrorCounter:
            return ReadErrorCounter(s, c, answer);
        case kInsReadProtectionBits:
            return ReadProtectionBits(s, c, answer);
        case kInsProtectBytes:
            return ProtectBytes(s, c);
        default:
            return kUnknownIns;
    }
}

}  // namespace

std::span<const StorageCard> StorageCards() {
    return kStorageCards;
}

const StorageCard* FindStorageCard(uint8_t type) {
    for (const StorageCard& card : kStorageCards) {
        if (card.type == type) return &card;
    }
    return nullptr;
}

std::vector<uint8_t> StorageAtr(const StorageCard& card) {
    std::vector<uint8_t> atr;
    if (card.own_atr) {
        atr.assign(kOwnAtrHead.begin(), kOwnAtrHead.end());
        atr.push_back(static_cast<uint8_t>('0' + card.type / 10 % 10));
        atr.push_back(static_cast<uint8_t>('0' + card.type % 10));
    } else {
        atr.assign(kStorageAtrHead.begin(), kStorageAtrHead.end());
        atr.push_back(static_cast<uint8_t>(card.bus));
        atr.push_back(static_cast<uint8_t>(card.card_name >> 8));
        atr.push_back(static_cast<uint8_t>(card.card_name & 0xFF));
        atr.insert(atr.end(), 4, 0x00);
    }
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];  // every byte from T0 on
    atr.push_back(tck);
    return atr;
}

StorageResult StorageCommand(MemorySession& session, std::span<const uint8_t> apdu,
                             std::vector<uint8_t>& answer) {
    answer.clear();
    Command c{};
    uint16_t sw;
    if (session.card == nullptr) {
        sw = kNoDiagnosis;
    } else if (!Parse(apdu, c)) {
        sw = kWrongLength;
    } else if (apdu[0] != 0xFF) {
        sw = kUnknownCla;
    } else {
        // Presence polling makes the library forget the type; every command
        // sets it again, without traffic.
        MEM_SetType(session.handle, session.card->type);
        sw = Dispatch(session, c, answer);
    }
    if (sw == DIVOR_SW_LINK_FAILURE) {
        answer.clear();
        return StorageResult::kLinkFailure;
    }
    Finish(answer, sw);
    return StorageResult::kAnswered;
}

}  // namespace divor::pcsc
