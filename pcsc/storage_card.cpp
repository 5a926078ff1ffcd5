#include "pcsc/storage_card.h"

#include <algorithm>
#include <array>

#include "divor.h"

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
};
constexpr CardCode kAt88sc1604Codes[] = {{2, 2},  {18, 2}, {34, 2},  {50, 2}, {66, 2},
                                         {82, 2}, {98, 2}, {114, 2}, {130, 2}};
// Selector 3 with the password index in its high four bits.
constexpr CardCode kAt88sc1608Password[] = {{3, 3}};

// One row per memory-card type that detection can give. None of these
// families has a registered card name, so their card-name bytes are 00 00.
// The bus table has no entry for the serial flash card or for the
// counter-addressed families (types 11 to 18), and the AT88SC1608 class would
// share its bus byte and name bytes with the 2 KiB EEPROM: those take the
// driver's own answer to reset, which names the type.
// clang-format off
constexpr std::array kStorageCards{
    StorageCard{.type = 8, .name = "two-wire EEPROM 2 KiB", .bus = CardBus::kI2c,
                .size = 2048, .byte_writes = true},
    StorageCard{.type = 9, .name = "SLE4428-class", .bus = CardBus::kThreeWire,
                .size = 1024, .byte_writes = true, .codes = kSle4428Code, .change_code = true,
                .protection = true},
    StorageCard{.type = 10, .name = "SLE4442-class", .bus = CardBus::kTwoWire,
                .size = 256, .byte_writes = true, .codes = kSle4442Code, .change_code = true,
                .protection = true},
    StorageCard{.type = 11, .name = "bit-addressed 416-bit card", .bus = CardBus::kNoInformation,
                .size = 52, .byte_writes = true, .codes = kCard416Codes, .change_code = true,
                .bit_operations = true, .own_atr = true},
    StorageCard{.type = 12, .name = "counter-addressed 128-bit card", .bus = CardBus::kNoInformation,
                .size = 16, .bit_operations = true, .own_atr = true},
    StorageCard{.type = 13, .name = "counter-addressed 128-bit card", .bus = CardBus::kNoInformation,
                .size = 16, .bit_operations = true, .own_atr = true},
    StorageCard{.type = 15, .name = "AT88SC102-class", .bus = CardBus::kNoInformation,
                .size = 196, .byte_writes = true, .codes = kAt88sc102Codes, .change_code = true,
                .bit_operations = true, .own_atr = true},
    StorageCard{.type = 18, .name = "AT88SC1604-class", .bus = CardBus::kNoInformation,
                .size = 2048, .byte_writes = true, .codes = kAt88sc1604Codes, .change_code = true,
                .bit_operations = true, .own_atr = true},
    StorageCard{.type = 19, .name = "two-wire EEPROM 8 KiB", .bus = CardBus::kExtendedI2c,
                .size = 8192, .byte_writes = true},
    StorageCard{.type = 20, .name = "serial flash 528 KiB", .bus = CardBus::kNoInformation,
                .size = 540672, .byte_writes = true, .own_atr = true},
    StorageCard{.type = 21, .name = "AT88SC1608-class", .bus = CardBus::kI2c,
                .size = 2176, .byte_writes = true, .codes = kAt88sc1608Password,
                .selector_mask = 0x0F, .authentication = true, .own_atr = true},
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

uint16_t Verify(MemorySession& s, const Command& c) {
    if (s.card->codes.empty()) return kNotSupported;
    uint8_t selector = 0;
    const CardCode* code = NamedCode(s, c, selector);
    if (code == nullptr) return kWrongP1P2;
    if (c.data.size() != code->length) return kWrongLength;
    std::array<uint8_t, 16> bytes{};
    std::copy(c.data.begin(), c.data.end(), bytes.begin());
    const auto sw = static_cast<uint16_t>(ICC_verify(s.handle, selector, bytes.data()));
    // An erase key proves itself by the erase it allows, which needs the
    // security code: refused after the code, it is the wrong key.
    if (code->key && sw == DIVOR_SW_NOT_WRITTEN && s.code_presented) return kKeyRefused;
    NoteCodeResult(s, sw);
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
    std::array<uint8_t, 16> old_code{};
    std::array<uint8_t, 16> new_code{};
    std::copy(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(len), old_code.begin());
    std::copy(c.data.begin() + static_cast<std::ptrdiff_t>(len), c.data.end(), new_code.begin());
    const auto sw =
        static_cast<uint16_t>(ICC_change_pin(s.handle, selector, old_code.data(), new_code.data()));
    NoteCodeResult(s, sw);
    return AnswerFor(s, sw);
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
    if (c.has_le && c.ins != kInsReadLong) return kWrongLength;  // only it sends and reads
    switch (c.ins) {
        case kInsReadBinary:
            return ReadBinary(s, c, answer);
        case kInsUpdateBinary:
            return UpdateBinary(s, c);
        case kInsVerify:
            return Verify(s, c);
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
