// The driver's entry points, called as pcscd calls them, against the virtual
// reader on a real pseudo-terminal (or packet socket).
// The header declares the entry points without C linkage of its own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "divor.h"
#include "pcsc/device_name.h"
#include "pcsc/driver_log.h"
#include "pcsc/reader_slot.h"
#include "pcsc/storage_card.h"
#include "sim/virtual_reader.h"
#include "tests/test_bytes.h"

namespace divor::pcsc {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;

Bytes Pattern(size_t n, uint8_t first) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// ------------------------------------------------------------ device names

TEST(DeviceName, SerialAndUsbForms) {
    struct Case {
        const char* name;
        bool ok;
        const char* port;
        int32_t param;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0:9600", true, "/dev/ttyUSB0", 9600},
        {"/dev/pts/7:115200", true, "/dev/pts/7", 115200},
        {"/dev/ttyS0", true, "/dev/ttyS0", 9600},  // no colon: 9600 baud
        {"usb3:1", true, "usb3", 1},
        {"USB0:0", true, "USB0", 0},
        {"usb0:2", false, "", 0},  // the share flag is 0 or 1
        {"usb0:", false, "", 0},
        {"/dev/ttyS0:fast", false, "", 0},
        {"/dev/ttyS0:0", false, "", 0},
        {"/dev/ttyS0:99999999999", false, "", 0},
        {":9600", false, "", 0},
        {"", false, "", 0},
        // Serial device servers: the address ends at its port; ":BAUD" after it.
        {"rfc2217://10.0.0.5:2000:115200", true, "rfc2217://10.0.0.5:2000", 115200},
        {"rfc2217://10.0.0.5:2000", true, "rfc2217://10.0.0.5:2000", 9600},
        {"RFC2217://[fe80::1]:2000:19200", true, "RFC2217://[fe80::1]:2000", 19200},
        {"socket://[::1]:4001", true, "socket://[::1]:4001", 9600},
        {"socket://host:4001:fast", false, "", 0},
        {"socket://host:4001:0", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto args = ParseDeviceName(c.name);
        ASSERT_EQ(args.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(args->port, c.port);
        EXPECT_EQ(args->param, c.param);
    }
    EXPECT_EQ(ChannelPort(1).port, "COM1");
}

TEST(DeviceName, VersionNumberFromText) {
    EXPECT_EQ(VersionNumber("divor reader library version 1.0.0"), 0x01000000u);
    EXPECT_EQ(VersionNumber("VIRTUAL READER 2.4"), 0x02040000u);
    EXPECT_EQ(VersionNumber("R 3.1.12 build"), 0x0301000Cu);
    EXPECT_EQ(VersionNumber("no number"), 0u);
}

// ------------------------------------------------------ storage-card table

TEST(StorageAtr, BusByteAndCheckByte) {
    EXPECT_EQ(StorageAtr(*FindStorageCard(10)),
              Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 0F 00 00 00 00 00 00 67"));
    EXPECT_EQ(StorageAtr(*FindStorageCard(9)),
              Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 10 00 00 00 00 00 00 78"));
    EXPECT_EQ(StorageAtr(*FindStorageCard(15)),
              Hex("3B 8C 80 01 44 49 56 4F 52 20 4D 45 4D 20 31 35 0A"));
    std::vector<Bytes> seen;
    for (const StorageCard& card : StorageCards()) {
        SCOPED_TRACE(card.name);
        const Bytes atr = StorageAtr(card);
        if (card.own_atr) {
            ASSERT_EQ(atr.size(), kOwnAtrLength);
        } else {
            ASSERT_EQ(atr.size(), kStorageAtrLength);
            EXPECT_EQ(atr[12], static_cast<uint8_t>(card.bus));
        }
        uint8_t x = 0;
        for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        EXPECT_EQ(x, 0) << "TCK makes the exclusive-or of T0 to TCK zero";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), atr), 0) << "another family's answer";
        seen.push_back(atr);
    }
    EXPECT_EQ(FindStorageCard(255), nullptr);
}

// Whether a list entry describes the storage-card form itself rather than a
// product: the form's head, the bus byte or any, name and zero bytes 00 or
// any, any check byte.
bool FormEntry(const std::string& entry, const Bytes& atr) {
    std::vector<std::string> tokens;
    for (size_t at = 0; at < entry.size();) {
        const size_t end = std::min(entry.find(' ', at), entry.size());
        if (end > at) tokens.push_back(entry.substr(at, end - at));
        at = end + 1;
    }
    if (tokens.size() != kStorageAtrLength || atr.size() != kStorageAtrLength) return false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", atr[i]);
        const bool any = tokens[i] == "..";
        const bool ok = i < 12    ? tokens[i] == hex
                        : i == 12 ? any || tokens[i] == hex
                        : i < 19  ? any || tokens[i] == "00"
                                  : any;
        if (!ok) return false;
    }
    return true;
}

// The list of known answers to reset that pcsc-tools installs: an entry is
// a line of hex bytes where '.' stands for any digit (a regular expression),
// its description on the indented lines after it. No family's answer may be
// taken for a card it is not: a family of the driver's own form matches no
// entry, one of the storage-card form only the entries of that form.
TEST(StorageAtr, NoFamilyIsTakenForAKnownCard) {
    std::ifstream list("/usr/share/pcsc/smartcard_list.txt");
    if (!list) GTEST_SKIP() << "pcsc-tools' smartcard_list.txt is not installed";
    struct Family {
        const StorageCard* card;
        Bytes atr;
        std::string text;
    };
    std::vector<Family> families;
    for (const StorageCard& card : StorageCards()) {
        std::string text;
        const Bytes atr = StorageAtr(card);
        for (const uint8_t b : atr) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", b);
            text += hex;
        }
        families.push_back({&card, atr, text});
    }
    size_t entries = 0;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '\t' || line[0] == ' ') continue;
        std::regex pattern;
        try {
            pattern = std::regex(line, std::regex::icase);
        } catch (const std::regex_error&) {
            ADD_FAILURE() << "an entry that is no regular expression: " << line;
            continue;
        }
        ++entries;
        for (const Family& f : families) {
            if (!std::regex_match(f.text, pattern)) continue;
            EXPECT_TRUE(!f.card->own_atr && FormEntry(line, f.atr))
                << f.card->name << " " << f.text << " is taken for " << line;
        }
    }
    EXPECT_GT(entries, 1000u) << "the list was read";
}

// -------------------------------------------------- a strict T=0 test card

// Answers the way a T=0 card does when the reader speaks plain T=0: an
// answer of a case 4 command waits behind 61xx for GET RESPONSE, handed out
// in pieces of `piece` bytes; a read with the wrong P3 gets 6Cxx. It refuses
// what such a card refuses: a command with a trailing Le byte, a GET
// RESPONSE asking for more than it has, a GET RESPONSE with nothing waiting.
class T0Card final : public sim::Card {
  public:
    explicit T0Card(std::shared_ptr<std::vector<Bytes>> seen, size_t piece = 256)
        : seen_(std::move(seen)), piece_(piece) {}

    std::string_view Kind() const override { return "t0-test"; }
    bool IsMicroprocessor() const override { return true; }
    std::vector<uint8_t> AnswerToReset() override { return Hex("3B 02 14 50"); }
    std::string SaveImage() const override { return {}; }
    bool LoadImage(std::string_view) override { return false; }

    std::vector<uint8_t> Transmit(std::span<const uint8_t> apdu) override {
        seen_->emplace_back(apdu.begin(), apdu.end());
        if (apdu.size() < 5) return Sw(0x6700);
        const size_t p3 = apdu[4];
        const size_t body = apdu.size() - 5;
        switch (apdu[1]) {
            case 0xA4:  // SELECT by name: a 40-byte answer waits
                if (body != p3) return Sw(0x6700);
                waiting_ = Pattern(40, 0x10);
                return More();
            case 0xCA:  // GET DATA of 300 bytes
                if (body != 0) return Sw(0x6700);
                waiting_ = Pattern(300, 0x00);
                return More();
            case 0xB0: {  // READ BINARY of a 20-byte file: P3 must be 20
                if (body != 0) return Sw(0x6700);
                if (p3 != 20) return Sw(0x6C14);
                return Cat(Pattern(20, 0xA0), {0x90, 0x00});
            }
            case 0xDA:  // PUT DATA: no answer expected, yet 61 05 waits
                waiting_ = Pattern(5, 0x50);
                return More();
            case 0xC0: {  // GET RESPONSE
                if (body != 0) return Sw(0x6700);
                if (waiting_.empty()) return Sw(0x6985);
                const size_t offer = std::min(piece_, waiting_.size());
                const size_t want = p3 == 0 ? 256 : p3;
                if (want > offer) return Sw(static_cast<uint16_t>(0x6C00 | (offer & 0xFF)));
                Bytes out(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(want));
                waiting_.erase(waiting_.begin(),
                               waiting_.begin() + static_cast<std::ptrdiff_t>(want));
                const Bytes sw = More();
                return Cat(out, sw);
            }
            default:
                return Sw(0x6D00);
        }
    }

  private:
    static Bytes Sw(uint16_t sw) {
        return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
    }
    Bytes More() const {
        if (waiting_.empty()) return Sw(0x9000);
        return Sw(static_cast<uint16_t>(0x6100 | (std::min(piece_, waiting_.size()) & 0xFF)));
    }

    std::shared_ptr<std::vector<Bytes>> seen_;
    size_t piece_;
    Bytes waiting_;
};

// ----------------------------------------------------------------- fixture

// A command and the whole answer it must get.
struct Step {
    const char* what;
    const char* apdu;
    const char* answer;
};

class IfdTest : public ::testing::Test {
  protected:
    static constexpr DWORD kLun = 0x00020000;

    void OpenSerial(std::unique_ptr<sim::Card> card) {
        if (card) vr.Insert(std::move(card));
        std::string name = vr.ServeSerial() + ":9600";
        ASSERT_EQ(IFDHCreateChannelByName(kLun, name.data()), IFD_SUCCESS);
        open = true;
    }
    void TearDown() override {
        if (open) {
            EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
        }
        vr.Stop();
    }

    Bytes PowerUp(RESPONSECODE expected = IFD_SUCCESS) {
        UCHAR atr[MAX_ATR_SIZE] = {};
        DWORD len = sizeof atr;
        EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_UP, atr, &len), expected);
        return Bytes(atr, atr + len);
    }

    Bytes Send(const Bytes& apdu, RESPONSECODE expected = IFD_SUCCESS) {
        UCHAR rx[600] = {};
        DWORD len = sizeof rx;
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T0, 8};
        SCARD_IO_HEADER recv{0, 0};
        EXPECT_EQ(IFDHTransmitToICC(kLun, pci, const_cast<UCHAR*>(apdu.data()),
                                    static_cast<DWORD>(apdu.size()), rx, &len, &recv),
                  expected);
        return Bytes(rx, rx + len);
    }

    // Each command in turn, with the whole answer it must get.
    template <size_t N>
    void SendAll(const Step (&steps)[N]) {
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            EXPECT_EQ(Send(Hex(s.apdu)), Hex(s.answer));
        }
    }

    Bytes Capability(DWORD tag) {
        UCHAR value[300] = {};
        DWORD len = sizeof value;
        EXPECT_EQ(IFDHGetCapabilities(kLun, tag, &len, value), IFD_SUCCESS);
        return Bytes(value, value + len);
    }

    sim::VirtualReader vr;
    bool open = false;
};

// ------------------------------------------------------------- T=0 cards

TEST_F(IfdTest, T0CasesBecomeTheCommandsTheCardExpects) {
    auto seen = std::make_shared<std::vector<Bytes>>();
    OpenSerial(std::make_unique<T0Card>(seen));
    EXPECT_EQ(PowerUp(), Hex("3B 02 14 50"));

    struct Case {
        const char* what;
        const char* apdu;
        Bytes answer;
        std::vector<Bytes> card_saw;
    };
    const Case cases[] = {
        {"case 4: sent without Le, answer fetched with GET RESPONSE",
         "00 A4 04 00 02 3F 00 00",
         Cat(Pattern(40, 0x10), {0x90, 0x00}),
         {Hex("00 A4 04 00 02 3F 00"), Hex("00 C0 00 00 28")}},
        {"case 4 with a small Le: GET RESPONSE for Le bytes, the rest left waiting",
         "00 A4 04 00 02 3F 00 0A",
         Cat(Pattern(10, 0x10), {0x61, 0x1E}),
         {Hex("00 A4 04 00 02 3F 00"), Hex("00 C0 00 00 0A")}},
        {"case 2 with the wrong Le: sent again with the length the card names",
         "00 B0 00 00 00",
         Cat(Pattern(20, 0xA0), {0x90, 0x00}),
         {Hex("00 B0 00 00 00"), Hex("00 B0 00 00 14")}},
        {"case 2 answered 61 00: 256 bytes, then the card's 61 2C",
         "00 CA 00 00 00",
         Cat(Pattern(256, 0x00), {0x61, 0x2C}),
         {Hex("00 CA 00 00 00"), Hex("00 C0 00 00 00")}},
        {"case 1 gets P3 00", "00 DA 01 02", {0x61, 0x05}, {Hex("00 DA 01 02 00")}},
        {"case 3: 61xx goes to the application as it is",
         "00 DA 01 02 01 77",
         {0x61, 0x05},
         {Hex("00 DA 01 02 01 77")}},
        {"secure messaging on channel 1: GET RESPONSE keeps the channel alone",
         "0D A4 04 00 01 AA 00",
         Cat(Pattern(40, 0x10), {0x90, 0x00}),
         {Hex("0D A4 04 00 01 AA"), Hex("01 C0 00 00 28")}},
        {"proprietary class: GET RESPONSE in class 00",
         "80 A4 04 00 01 AA 00",
         Cat(Pattern(40, 0x10), {0x90, 0x00}),
         {Hex("80 A4 04 00 01 AA"), Hex("00 C0 00 00 28")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen->clear();
        EXPECT_EQ(Send(Hex(c.apdu)), c.answer);
        EXPECT_EQ(*seen, c.card_saw);
    }
}

TEST_F(IfdTest, T0AnswerInPiecesIsChainedUpToLe) {
    auto seen = std::make_shared<std::vector<Bytes>>();
    OpenSerial(std::make_unique<T0Card>(seen, 16));
    PowerUp();
    EXPECT_EQ(Send(Hex("00 A4 04 00 01 AA 00")), Cat(Pattern(40, 0x10), {0x90, 0x00}));
    EXPECT_EQ(*seen, (std::vector<Bytes>{Hex("00 A4 04 00 01 AA"), Hex("00 C0 00 00 10"),
                                         Hex("00 C0 00 00 10"), Hex("00 C0 00 00 08")}));
}

TEST_F(IfdTest, MalformedApdusAreRefusedWithoutTraffic) {
    auto seen = std::make_shared<std::vector<Bytes>>();
    OpenSerial(std::make_unique<T0Card>(seen));
    PowerUp();
    for (const char* apdu :
         {"00 A4", "00 A4 04 00 03 3F 00", "00 B0 00 00 00 01", "00 A4 04 00 02 3F 00 00 00",
          "00 D6 00 00 00 00 02 AA", "00 D6 00 00 00 00 01 AA 00", "00 D6 00 00 00 00 00 AA"}) {
        SCOPED_TRACE(apdu);
        EXPECT_EQ(Send(Hex(apdu)), Hex("67 00"));
    }
    EXPECT_TRUE(seen->empty());
}

TEST_F(IfdTest, AnswerThatDoesNotFitIsRefused) {
    auto seen = std::make_shared<std::vector<Bytes>>();
    OpenSerial(std::make_unique<T0Card>(seen));
    PowerUp();
    const Bytes apdu = Hex("00 B0 00 00 14");
    UCHAR rx[8] = {};
    DWORD len = sizeof rx;
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T0, 8};
    EXPECT_EQ(IFDHTransmitToICC(kLun, pci, const_cast<UCHAR*>(apdu.data()), 5, rx, &len, nullptr),
              IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 0u);
}

// The command buffer is also the answer buffer, as some callers pass it.
TEST_F(IfdTest, SameBufferForCommandAndAnswer) {
    auto seen = std::make_shared<std::vector<Bytes>>();
    OpenSerial(std::make_unique<T0Card>(seen));
    PowerUp();
    UCHAR buf[300] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
    DWORD len = sizeof buf;
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T0, 8};
    ASSERT_EQ(IFDHTransmitToICC(kLun, pci, buf, 8, buf, &len, nullptr), IFD_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + len), Cat(Pattern(40, 0x10), {0x90, 0x00}));
    EXPECT_EQ(seen->front(), Hex("00 A4 04 00 02 3F 00"));
}

// ----------------------------------------------------------- memory cards

TEST_F(IfdTest, Sle4442AsStorageCard) {
    OpenSerial(sim::MakeCard("sle4442"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));

    const Step steps[] = {
        {"read", "FF B0 00 00 04", "A2 13 10 91 90 00"},
        {"read up to the end: what there is, and 6282", "FF B0 00 FC 00", "FF FF FF FF 62 82"},
        {"start beyond the memory", "FF B0 01 00 01", "6B 00"},
        {"update before the code: refused", "FF D6 00 40 02 48 69", "69 82"},
        {"wrong code", "FF 20 00 00 03 11 22 33", "63 C2"},
        {"code of the wrong length", "FF 20 00 00 02 FF FF", "67 00"},
        {"code not of this card", "FF 20 00 07 03 FF FF FF", "6B 00"},
        {"right code", "FF 20 00 00 03 FF FF FF", "90 00"},
        {"update", "FF D6 00 40 02 48 69", "90 00"},
        {"read back", "FF B0 00 40 02", "48 69 90 00"},
        {"update past the end", "FF D6 00 FE 04 01 02 03 04", "6A 82"},
        {"bytes with protection flags", "FF 30 00 00 02", "A2 01 13 01 90 00"},
        {"protect byte 1 for good", "FF 32 00 01 02 13 00", "90 00"},
        {"its flag now", "FF 30 00 00 02", "A2 01 13 00 90 00"},
        {"a protected byte does not change", "FF D6 00 01 01 00", "65 81"},
        {"no bit operations on this card", "FF 34 00 00 08", "6A 81"},
        {"GET DATA: a memory card has no identifier", "FF CA 00 00 00", "6A 81"},
        {"unknown instruction", "FF 50 00 00 00", "6D 00"},
        {"not the reader's class", "00 B0 00 00 04", "6E 00"},
        {"change the code", "FF 24 00 00 06 FF FF FF 12 34 56", "90 00"},
    };
    SendAll(steps);

    // A reset locks the card again; the new code opens it.
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));
    EXPECT_EQ(Send(Hex("FF D6 00 40 01 00")), Hex("69 82"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 03 FF FF FF")), Hex("63 C2"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 03 12 34 56")), Hex("90 00"));
}

// The reader cannot take power from the card, so a power-down must reset a
// memory card: a code presented in the session must not leave the card open
// for whoever uses the reader next. pcscd powers the card down and lets the
// reader go; an application then drives the reader itself, naming the card
// type without a detection (which would reset the card), and writes.
TEST_F(IfdTest, PowerDownLocksAMemoryCardThatHadItsCodePresented) {
    struct Case {
        const char* card;
        uint8_t type;
        const char* verify;
        int32_t address;
    };
    const Case cases[] = {
        {"sle4442", 10, "FF 20 00 00 03 FF FF FF", 0x40},
        {"sle4428", 9, "FF 20 00 00 02 FF FF", 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        sim::VirtualReader reader;
        reader.Insert(sim::MakeCard(c.card));
        const std::string port = reader.ServeSerial();
        std::string name = port + ":9600";
        ASSERT_EQ(IFDHCreateChannelByName(kLun, name.data()), IFD_SUCCESS);
        open = true;
        ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(c.type)));
        ASSERT_EQ(Send(Hex(c.verify)), Hex("90 00"));
        UCHAR none[MAX_ATR_SIZE];
        DWORD len = sizeof none;
        ASSERT_EQ(IFDHPowerICC(kLun, IFD_POWER_DOWN, none, &len), IFD_SUCCESS);
        ASSERT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
        open = false;

        const int32_t handle = CT_open(port.c_str(), 9600);
        ASSERT_NE(handle, -1);
        ASSERT_EQ(MEM_SetType(handle, c.type), 0x9000);
        uint8_t before = 0;
        ASSERT_EQ(ICC_read_bin(handle, c.address, 1, &before), 0x9000);
        const uint8_t data = static_cast<uint8_t>(before ^ 0x5A);
        EXPECT_NE(ICC_write_bin(handle, c.address, 1, &data), 0x9000)
            << "the card took a write after the power-down";
        uint8_t after = 0;
        EXPECT_EQ(ICC_read_bin(handle, c.address, 1, &after), 0x9000);
        EXPECT_EQ(after, before);
        CT_close(handle);
        reader.Stop();
    }
}

// A right code unlocks an SLE-class card until its reset. Another code
// presented then is compared by a card that stays unlocked and lets its
// attempt be given back: the card tells nothing about that code, and the
// driver must not answer a count of attempts as if it had. The card stays
// usable, and no attempt was spent (seen after the reset).
TEST_F(IfdTest, CodeAfterARightCodeGetsNoVerdict) {
    struct Case {
        const char* card;
        uint8_t type;
        const char* right;
        const char* wrong;
        const char* wrong_answer;  // a different code while unlocked
        const char* update;
        const char* after_reset;  // the wrong code once locked again
    };
    const Case cases[] = {
        {"sle4442", 10, "FF 20 00 00 03 FF FF FF", "FF 20 00 00 03 11 22 33", "6F 00",
         "FF D6 00 40 01 5A", "63 C2"},
        {"sle4428", 9, "FF 20 00 00 02 FF FF", "FF 20 00 00 02 12 34", "6F 00", "FF D6 01 00 01 5A",
         "63 C7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        sim::VirtualReader reader;
        reader.Insert(sim::MakeCard(c.card));
        std::string name = reader.ServeSerial() + ":9600";
        ASSERT_EQ(IFDHCreateChannelByName(kLun, name.data()), IFD_SUCCESS);
        open = true;
        ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(c.type)));
        EXPECT_EQ(Send(Hex(c.right)), Hex("90 00"));
        EXPECT_EQ(Send(Hex(c.wrong)), Hex(c.wrong_answer));
        EXPECT_EQ(Send(Hex(c.update)), Hex("90 00")) << "still unlocked";
        EXPECT_EQ(Send(Hex(c.right)), Hex("90 00"));
        ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(c.type)));
        EXPECT_EQ(Send(Hex(c.wrong)), Hex(c.after_reset)) << "the first attempt spent";
        EXPECT_EQ(Send(Hex(c.right)), Hex("90 00"));
        ASSERT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
        open = false;
        reader.Stop();
    }
}

TEST(DriverLog, MaskFromTheEnvironmentValue) {
    struct Case {
        const char* value;
        unsigned mask;
    };
    const Case cases[] = {
        {nullptr, kLogCritical},
        {"", kLogCritical},
        {"0", 0},
        {"15", 15},
        {"0x6", 6},
        {"7x", kLogCritical},
        {"999", kLogCritical},
        {"-1", kLogCritical},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        EXPECT_EQ(LogMaskFrom(c.value), c.mask);
    }
}

// The wire level shows every command and answer; a code presented, or
// anything a card with codes puts out, stays out of the log. Presence polls
// appear at the periodic level only, and nothing but critical messages by
// default.
TEST_F(IfdTest, WireTraceRedactsCodes) {
    struct Case {
        const char* card;
        const char* apdu;
        const char* logged;  // the lines of the exchange
        const char* hidden;  // what must not appear
    };
    const Case cases[] = {
        {"sle4442", "FF 20 00 00 03 12 34 56", "> FF 20 00 00 03 ** ** **\n< 63 C2", "12 34 56"},
        {"sle4442", "FF B0 00 00 04", "> FF B0 00 00 04\n< ** ** ** ** 90 00", "A2 13"},
        {"eeprom24c16", "FF B0 00 00 02", "> FF B0 00 00 02\n< FF FF 90 00", ""},
        {"eeprom24c16", "FF 20 00 00 03 12 34 56", "> FF 20 00 00 03 ** ** **\n< 6A 81",
         "12 34 56"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + " " + c.apdu);
        sim::VirtualReader reader;
        reader.Insert(sim::MakeCard(c.card));
        std::string name = reader.ServeSerial() + ":9600";
        ASSERT_EQ(IFDHCreateChannelByName(kLun, name.data()), IFD_SUCCESS);
        open = true;
        PowerUp();
        SetLogMask(kLogCritical | kLogInfo | kLogWire);
        ::testing::internal::CaptureStderr();
        Send(Hex(c.apdu));
        EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
        std::string log = ::testing::internal::GetCapturedStderr();
        SetLogMask(kLogDefault);
        const std::string expected = std::string("ifd-divor: ") + c.logged;
        std::string lines;
        for (size_t at = 0; (at = log.find("ifd-divor: ", at)) != std::string::npos; at += 11) {
            lines += log.substr(at, log.find('\n', at) + 1 - at);
        }
        std::string want = expected;
        for (size_t at = 0; (at = want.find('\n', at)) != std::string::npos; at += 12) {
            want.insert(at + 1, "ifd-divor: ");
        }
        EXPECT_EQ(lines, want + "\n") << "presence is periodic, not in this mask";
        if (c.hidden[0] != '\0') {
            EXPECT_EQ(log.find(c.hidden), std::string::npos);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
        Send(Hex(c.apdu));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing by default";
        ASSERT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
        open = false;
        reader.Stop();
    }
}

// pcscd asks for presence between an application's commands; the library
// forgets the card type then, and the driver must carry on with the card as
// it left it: code presented, no new detection or reset.
TEST_F(IfdTest, PresencePollingBetweenCommandsKeepsTheCardSession) {
    OpenSerial(sim::MakeCard("sle4442"));
    PowerUp();
    EXPECT_EQ(Send(Hex("FF 20 00 00 03 FF FF FF")), Hex("90 00"));
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    vr.ClearTrace();
    EXPECT_EQ(Send(Hex("FF D6 00 80 03 01 02 03")), Hex("90 00"));
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(Send(Hex("FF B0 00 80 03")), Hex("01 02 03 90 00"));
    for (const Bytes& cmd : vr.Commands()) {
        EXPECT_FALSE(cmd.size() >= 2 && cmd[0] == 0x80 && cmd[1] == 0x17 && cmd[2] == 0x52)
            << "no detection between commands";
    }
}

TEST_F(IfdTest, Sle4428AsStorageCard) {
    OpenSerial(sim::MakeCard("sle4428"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(9)));
    EXPECT_EQ(Send(Hex("FF D6 01 00 02 AB CD")), Hex("69 82"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 02 12 34")), Hex("63 C7"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 02 FF FF")), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF D6 01 00 02 AB CD")), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF B0 01 00 02")), Hex("AB CD 90 00"));
    EXPECT_EQ(Send(Hex("FF B0 03 FE 08")), Hex("FF FF 62 82"));
    EXPECT_EQ(Send(Hex("FF 30 01 00 01")), Hex("AB 01 90 00"));
}

TEST_F(IfdTest, TwoWireEepromHasNoCode) {
    OpenSerial(sim::MakeCard("eeprom24c16"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(8)));
    EXPECT_EQ(Send(Hex("FF D6 07 F0 03 0A 0B 0C")), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF B0 07 F0 03")), Hex("0A 0B 0C 90 00"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 02 FF FF")), Hex("6A 81"));
    EXPECT_EQ(Send(Hex("FF 30 00 00 01")), Hex("6A 81"));
}

// Every other family detection gives: its row's answer to reset, and a
// read and a code or bit operation through the storage-card commands.
TEST_F(IfdTest, OtherFamiliesAsStorageCards) {
    struct Case {
        const char* card;
        uint8_t type;
        std::vector<std::pair<const char*, const char*>> steps;
    };
    const Case cases[] = {
        {"card416",
         11,
         {{"FF B0 00 00 02", "81 24 90 00"},
          {"FF 20 00 00 02 FF FF", "90 00"},
          {"FF 34 00 00 04", "01 00 00 00 90 00"}}},
        {"counter128",
         12,
         {{"FF B0 00 00 02", "28 0C 90 00"},
          {"FF 34 00 00 04", "00 00 00 01 90 00"},
          {"FF D6 00 00 01 00", "6A 81"},
          {"FF 20 00 00 02 FF FF", "6A 81"}}},
        {"at88sc102",
         15,
         {{"FF B0 00 00 02", "F0 F0 90 00"},
          {"FF 20 00 00 02 12 34", "90 00"},
          {"FF 20 00 16 05 11 22 33 44 55", "67 00"}}},
        {"at88sc1604",
         18,
         {{"FF B0 00 00 02", "8C 5C 90 00"},
          {"FF 20 00 12 02 12 31", "90 00"},
          {"FF 20 00 13 02 12 31", "6B 00"},
          {"FF 20 00 00 02 12 30", "90 00"}}},
        {"at88sc1608",
         21,
         {{"FF B0 00 00 02", "FF FF 90 00"},
          {"FF 20 00 00 03 FF FF FF", "90 00"},
          {"FF 24 00 00 06 FF FF FF 01 02 03", "6A 81"},
          {"FF 88 00 00 08 00 00 00 00 00 00 00 00", "67 00"},
          {"FF 88 00 00 10 01 02 03 04 05 06 07 08 FF FF FF FF FF FF FF FE", "63 C7"},
          {"FF 88 00 00 10 01 02 03 04 05 06 07 08 FF FF FF FF FF FF FF FF", "90 00"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        vr.Insert(sim::MakeCard(c.card));
        if (!open) OpenSerial(nullptr);
        const StorageCard* row = FindStorageCard(c.type);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(PowerUp(), StorageAtr(*row));
        for (const auto& [apdu, answer] : c.steps) {
            SCOPED_TRACE(apdu);
            EXPECT_EQ(Send(Hex(apdu)), Hex(answer));
        }
        vr.Remove();
        EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    }
}

// The AT88SC102/1604 cards in one card session, the commands back to back
// and with pcscd's presence polls between them (each makes the library
// forget the card type, which the driver gives again): every zone the chip lets be rewritten after
// its code and its erase key or codes is rewritten and read back; without
// the key (or erase code) the card refuses and keeps its old data; a wrong
// key or code after the right one is refused, a key answering without an
// attempts count.
TEST_F(IfdTest, At88ZonesAreRewrittenAfterTheirCodesAndKeys) {
    struct Case {
        const char* card;
        const char* image;  // rows of the memory section
        uint8_t type;
        std::vector<std::pair<const char*, const char*>> steps;
    };
    const Case cases[] = {
        {"at88sc102",
         "0010: 00 00\n0028: 12 34 56 78\n00A2: 00\n",
         15,
         {
             {"FF 20 00 00 02 12 34", "90 00"},              // the security code
             {"FF D6 00 10 02 AB CD", "90 00"},              // free area: the code alone
             {"FF B0 00 10 02", "AB CD 90 00"},              //
             {"FF D6 00 28 04 AB CD 56 78", "65 81"},        // zone 1 without its key
             {"FF B0 00 28 04", "12 34 56 78 90 00"},        // nothing programmed over
             {"FF 38 05 10", "65 81"},                       // counter area without key 2
             {"FF 20 00 16 06 11 22 33 44 55 66", "90 00"},  // key 1: no attempts count
             {"FF D6 00 28 04 AB CD EF 01", "90 00"},        //
             {"FF B0 00 28 04", "AB CD EF 01 90 00"},        //
             {"FF 20 00 16 06 11 22 33 44 55 66", "90 00"},  // key 1 again,
             {"FF 20 00 16 06 11 22 33 44 55 00", "63 00"},  // then a wrong one
             {"FF D6 00 28 02 12 34", "65 81"},              // the wrong key took it back
             {"FF B0 00 28 04", "AB CD EF 01 90 00"},        //
             {"FF 20 00 24 04 A1 B2 C3 D4", "90 00"},        // key 2
             {"FF 38 05 10", "90 00"},                       // erase in the counter area
             {"FF 34 05 10 10", "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 90 00"},
         }},
        {"at88sc1604",
         "001E: 12 34\n",
         18,
         {
             {"FF 20 00 00 02 12 30", "90 00"},  // the security code
             {"FF 20 00 12 02 12 31", "90 00"},  // zone 1 write code
             {"FF D6 00 1E 02 AB CD", "65 81"},  // its erase code missing
             {"FF B0 00 1E 02", "12 34 90 00"},  //
             {"FF 20 00 22 02 12 3F", "63 C7"},  // a wrong erase code
             {"FF 20 00 22 02 12 32", "90 00"},  // the right one
             {"FF 20 00 22 02 12 3F", "63 C7"},  // wrong after right: refused
             {"FF D6 00 1E 02 AB CD", "90 00"},  // the card keeps the right one
             {"FF B0 00 1E 02", "AB CD 90 00"},  //
         }},
    };
    for (const Case& c : cases) {
        for (const bool polls : {false, true}) {
            SCOPED_TRACE(std::string(c.card) + (polls ? ", presence polls" : ", back to back"));
            std::unique_ptr<sim::Card> card = sim::MakeCard(c.card);
            const std::string size = std::string(c.card) == "at88sc102" ? "196" : "2048";
            ASSERT_TRUE(card->LoadImage(std::string("kind ") + c.card + "\nsection memory " + size +
                                        "\n" + c.image));
            vr.Insert(std::move(card));
            if (!open) OpenSerial(nullptr);
            ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(c.type)));
            for (const auto& [apdu, answer] : c.steps) {
                SCOPED_TRACE(apdu);
                if (polls) {
                    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
                }
                EXPECT_EQ(Send(Hex(apdu)), Hex(answer));
            }
            vr.Remove();
            EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
        }
    }
}

// The second set of memory-card commands on an SLE4442-class
// card, with the attempts left after each presentation: the change of code
// that carries only the new code needs a right presentation first, the
// protection bits show what compare-and-protect protected, and a byte that
// differs from the card's is protected nowhere.
TEST_F(IfdTest, Sle4442WithTheSecondMemoryCardCommands) {
    OpenSerial(sim::MakeCard("sle4442"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));
    const Step steps[] = {
        {"error counter before any presentation", "FF B1 00 00 01", "69 85"},
        {"new code before a presentation", "FF D2 00 01 03 12 34 56", "69 82"},
        {"wrong code", "FF 20 00 00 03 11 22 33", "63 C2"},
        {"error counter: two attempts left", "FF B1 00 00 01", "02 90 00"},
        {"right code with Le: the attempts left", "FF 20 00 00 03 FF FF FF 01", "03 90 00"},
        {"error counter: three again", "FF B1 00 00 00", "03 90 00"},
        {"error counter of the wrong form", "FF B1 00 01 01", "6B 00"},
        {"write memory card", "FF D0 00 40 02 48 69", "90 00"},
        {"read memory card", "FF B0 00 40 02", "48 69 90 00"},
        {"protection bits of a fresh card", "FF B2 00 00 04", "FF FF FF FF 90 00"},
        {"protect a byte that differs: nothing protected", "FF D1 00 00 02 A2 00", "65 81"},
        {"protection bits unchanged", "FF B2 00 00 04", "FF FF FF FF 90 00"},
        {"protect bytes 0 and 1 as they are", "FF D1 00 00 02 A2 13", "90 00"},
        {"their bits now 0", "FF B2 00 00 00", "FC FF FF FF 90 00"},
        {"more than the area: the area, then 6282", "FF B2 00 00 05", "FC FF FF FF 62 82"},
        {"the flags agree", "FF 30 00 00 03", "A2 00 13 00 10 01 90 00"},
        {"protect past the area", "FF D1 00 1F 02 00 00", "6A 82"},
        {"protect beyond the area", "FF D1 00 20 01 00", "6B 00"},
        {"new code of the wrong length", "FF D2 00 01 02 12 34", "67 00"},
        {"new code with the wrong P2", "FF D2 00 00 03 12 34 56", "6B 00"},
        {"new code", "FF D2 00 01 03 12 34 56", "90 00"},
        {"and again: the new one is the code kept", "FF D2 00 01 03 65 43 21", "90 00"},
        {"no raised write on this card", "FF 3E 00 00", "6A 81"},
        {"no fuse contact", "FF 42 00 01", "6A 81"},
        {"no control byte", "FF 40 00 00", "6A 81"},
    };
    SendAll(steps);
    // A reset forgets the kept code and the counter; the card took the new code.
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));
    EXPECT_EQ(Send(Hex("FF D2 00 01 03 FF FF FF")), Hex("69 82"));
    EXPECT_EQ(Send(Hex("FF B1 00 00 01")), Hex("69 85"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 03 12 34 56")), Hex("63 C2"));
    EXPECT_EQ(Send(Hex("FF 20 00 00 03 65 43 21 01")), Hex("03 90 00"));
}

// The SLE4428 class protects every byte: its area is the whole memory.
TEST_F(IfdTest, Sle4428ProtectionBitsCoverTheMemory) {
    OpenSerial(sim::MakeCard("sle4428"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(9)));
    EXPECT_EQ(Send(Hex("FF 20 00 00 02 FF FF")), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF D1 03 F9 01 FF")), Hex("90 00"));
    const Bytes bits = Send(Hex("FF B2 00 00 00"));
    ASSERT_EQ(bits.size(), 128u + 2);
    EXPECT_EQ(bits[127], 0xFD) << "bit 1 of the last byte: byte 3F9";
    EXPECT_EQ(std::count(bits.begin(), bits.begin() + 127, 0xFF), 127);
    EXPECT_EQ(Bytes(bits.end() - 2, bits.end()), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF D6 03 F9 01 00")), Hex("65 81"));
}

// Types 14, 16 and 17 are never detected: an application names them with
// SELECT CARD TYPE, and the card shows their row's answer to reset until
// the next power-up brings back the detected type.
TEST_F(IfdTest, SelectCardTypeGivesTheTypesDetectionNeverGives) {
    OpenSerial(sim::MakeCard("at88sc102"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(15)));
    struct Case {
        uint8_t type;
        std::vector<std::pair<const char*, const char*>> steps;
    };
    const Case cases[] = {
        {14, {{"FF B0 00 00 02", "F0 F0 90 00"}, {"FF 20 00 00 02 12 34 01", "08 90 00"}}},
        {16,
         {{"FF B0 00 00 02", "F0 F0 90 00"}, {"FF 34 00 00 08", "00 00 00 00 01 01 01 01 90 00"}}},
        {17,
         {{"FF B0 00 00 02", "6A 81"},
          {"FF D6 00 00 01 00", "6A 81"},
          {"FF 34 00 00 08", "00 00 00 00 01 01 01 01 90 00"},
          {"FF 20 00 00 02 12 34", "90 00"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const StorageCard* row = FindStorageCard(c.type);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(Send(Bytes{0xFF, 0xA4, 0x00, 0x00, 0x01, c.type}), Hex("90 00"));
        EXPECT_EQ(Capability(TAG_IFD_ATR), StorageAtr(*row));
        for (const auto& [apdu, answer] : c.steps) {
            SCOPED_TRACE(apdu);
            EXPECT_EQ(Send(Hex(apdu)), Hex(answer));
        }
    }
    EXPECT_EQ(Send(Hex("FF A4 00 00 01 07")), Hex("6A 80")) << "a type without a row";
    EXPECT_EQ(Send(Hex("FF A4 00 00 02 0E 0E")), Hex("67 00"));
    EXPECT_EQ(Send(Hex("FF A4 00 01 01 0E")), Hex("6B 00"));
    EXPECT_EQ(Capability(TAG_IFD_ATR), StorageAtr(*FindStorageCard(17)));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(15)));
    EXPECT_EQ(Send(Hex("FF B0 00 00 02")), Hex("F0 F0 90 00"));
}

// The fuse contact is the process's: every reader's card scripts drive it.
class FuseContactTest : public IfdTest {
  protected:
    void TearDown() override {
        AT88_SetFusepin(1);  // as every other test expects it
        IfdTest::TearDown();
    }
    RESPONSECODE Control(DWORD code, const Bytes& in) {
        UCHAR out[8] = {};
        DWORD returned = 99;
        const RESPONSECODE rc =
            IFDHControl(kLun, code, const_cast<UCHAR*>(in.data()), static_cast<DWORD>(in.size()),
                        out, sizeof out, &returned);
        EXPECT_EQ(returned, 0u);
        return rc;
    }
};

// On the AT88SC102 class: the raised write (proven by the bit read back),
// the fuse contact by command and by control code (the issuer area, bits
// 16 to 79, takes writes only while it is high), and the counted erase key,
// which spends a bit of the counter area and gives no verdict.
TEST_F(FuseContactTest, At88RaisedWriteFuseContactAndCountedKey) {
    OpenSerial(sim::MakeCard("at88sc102"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(15)));
    const Step steps[] = {
        {"raised write before the code", "FF 3E 00 80", "69 82"},
        {"the bit is still 1", "FF 34 00 80 01", "01 90 00"},
        {"the security code", "FF 20 00 00 02 12 34", "90 00"},
        {"raised write", "FF 3E 00 80", "90 00"},
        {"the bit reads 0", "FF 34 00 80 02", "00 01 90 00"},
        {"raised write past the card", "FF 3E 06 20", "6B 00"},
        {"raised write with data", "FF 3E 00 81 01 00", "67 00"},
        {"fuse contact low", "FF 42 00 00", "90 00"},
        {"the issuer area refuses", "FF 3E 00 10", "65 81"},
        {"fuse contact high", "FF 42 00 01", "90 00"},
        {"the issuer area takes it", "FF 3E 00 10", "90 00"},
        {"fuse contact of the wrong form", "FF 42 00 02", "6B 00"},
        {"the counter area before", "FF 34 05 00 03", "00 01 01 90 00"},
        {"counted erase key: no verdict", "FF 20 00 34 04 A1 B2 C3 D4", "63 00"},
        {"a counter bit spent", "FF 34 05 00 03", "00 00 01 90 00"},
        {"a wrong counted key: the same", "FF 20 00 34 04 00 00 00 00", "63 00"},
        {"another bit spent", "FF 34 05 00 03", "00 00 00 90 00"},
        {"no control byte on this card", "FF 40 00 00", "6A 81"},
    };
    SendAll(steps);

    // The same contact through the control code, with no command to the card.
    EXPECT_EQ(Control(kIoctlFuseContact, {0x00}), IFD_SUCCESS);
    EXPECT_EQ(Send(Hex("FF 3E 00 11")), Hex("65 81"));
    EXPECT_EQ(Control(kIoctlFuseContact, {0x01}), IFD_SUCCESS);
    EXPECT_EQ(Send(Hex("FF 3E 00 11")), Hex("90 00"));
    EXPECT_EQ(Control(kIoctlFuseContact, {}), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(Control(kIoctlFuseContact, {0x02}), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(Control(kIoctlFuseContact, {0x00, 0x01}), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(Control(SCARD_CTL_CODE(3400), {}), IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(Send(Hex("FF 3E 00 12")), Hex("90 00")) << "the refused inputs left it high";
}

// The AT88SC1608 class's control byte counts down one bit per write, after
// the secure code (password 7), until no 1 bit is left.
TEST_F(IfdTest, At1608ControlByteWrite) {
    OpenSerial(sim::MakeCard("at88sc1608"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(21)));
    EXPECT_EQ(Send(Hex("FF 40 00 00")), Hex("6F 00")) << "the card refuses it without the code";
    EXPECT_EQ(Send(Hex("FF 20 00 73 03 FF FF FF")), Hex("90 00"));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Send(Hex("FF 40 00 00")), Hex("90 00"));
    }
    EXPECT_EQ(Send(Hex("FF 40 00 00")), Hex("69 83")) << "no 1 bit left";
    EXPECT_EQ(Send(Hex("FF 40 00 01")), Hex("6B 00"));
    EXPECT_EQ(Send(Hex("FF 3E 00 00")), Hex("6A 81"));
}

// Extended-length APDUs to a T=0 card: data that fits a short APDU goes as
// one (its answer completed with GET RESPONSE), longer data up to 500 bytes
// as one command of the library's, P3 the low byte of its length.
TEST_F(IfdTest, ExtendedApdusToAT0Card) {
    auto seen = std::make_shared<std::vector<Bytes>>();
    OpenSerial(std::make_unique<T0Card>(seen));
    PowerUp();
    EXPECT_EQ(Send(Hex("00 A4 04 00 00 00 02 3F 00 00 28")), Cat(Pattern(40, 0x10), {0x90, 0x00}));
    EXPECT_EQ(*seen, (std::vector<Bytes>{Hex("00 A4 04 00 02 3F 00"), Hex("00 C0 00 00 28")}));
    seen->clear();
    EXPECT_EQ(Send(Hex("00 CA 00 00 00 00 00")), Cat(Pattern(256, 0x00), {0x61, 0x2C}))
        << "Le 0000: as many as the card gives, up to 256";
    EXPECT_EQ(seen->front(), Hex("00 CA 00 00 00"));
    seen->clear();
    EXPECT_EQ(Send(Hex("00 DA 01 02 00 00 01 77")), Hex("61 05"));
    EXPECT_EQ(*seen, std::vector<Bytes>{Hex("00 DA 01 02 01 77")});
}

TEST_F(IfdTest, ExtendedApdusOfUpTo500DataBytes) {
    OpenSerial(sim::MakeCard("iso7816"));
    PowerUp();
    struct Case {
        size_t n;
        bool le;
        const char* answer;
    };
    const Case cases[] = {
        {300, false, "01 2C 01 2C 90 00"},
        {500, false, "01 F4 01 F4 90 00"},
        {500, true, "01 F4 90 00"},  // Le 0002 cuts the answer
        {501, false, "67 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Bytes apdu = Cat(Hex("80 EA 00 00 00"),
                         {static_cast<uint8_t>(c.n >> 8), static_cast<uint8_t>(c.n & 0xFF)});
        apdu.insert(apdu.end(), c.n, 0x01);
        if (c.le) apdu.insert(apdu.end(), {0x00, 0x02});
        EXPECT_EQ(Send(apdu), Hex(c.answer));
    }
}

// DIVOR_TRACE read at CT_open: the library's own trace of the handle's
// reader commands goes to the file, a presented code only redacted.
TEST_F(IfdTest, TraceFileFromTheEnvironment) {
    const std::string path = testing::TempDir() + "divor_trace_" + std::to_string(getpid());
    std::remove(path.c_str());
    ASSERT_EQ(setenv("DIVOR_TRACE", path.c_str(), 1), 0);
    OpenSerial(sim::MakeCard("sle4442"));
    unsetenv("DIVOR_TRACE");
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));
    EXPECT_EQ(Send(Hex("FF 20 00 00 03 5A C3 96")), Hex("63 C2"));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    open = false;

    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string line;
    size_t commands = 0;
    size_t redacted_commands = 0;
    size_t redacted_answers = 0;
    const std::regex command(R"(^h=\d+ \d+\.\d{6} > ((?:[0-9A-F]{2} ?)+)$)");
    const std::regex secret_command(R"(> (?:[0-9A-F]{2} ){5}2A( 2A)*$)");
    const std::regex secret_answer(R"(< 2A( 2A)*  [0-9A-F]{4}$)");
    while (std::getline(in, line)) {
        if (std::regex_match(line, command)) ++commands;
        if (std::regex_search(line, secret_command)) ++redacted_commands;
        if (std::regex_search(line, secret_answer)) ++redacted_answers;
    }
    EXPECT_GT(commands, 5u) << "the version command, the detection, the reset, the code";
    EXPECT_GT(redacted_commands, 0u) << "the code's scripts";
    EXPECT_GT(redacted_answers, 0u);
    std::remove(path.c_str());

    // Without the variable nothing is written.
    OpenSerial(nullptr);
    EXPECT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The serial flash card holds more than P1 P2 can address: the long forms
// carry a three-byte address.
TEST_F(IfdTest, SerialFlashBeyond64KiB) {
    OpenSerial(sim::MakeCard("flash45db041"));
    ASSERT_EQ(PowerUp(), StorageAtr(*FindStorageCard(20)));
    EXPECT_EQ(Send(Hex("FF 3C 00 00 06 08 3F FD 01 02 03")), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF 3A 00 00 03 08 3F FD 08")), Hex("01 02 03 62 82"))
        << "the last three bytes of the card, then the end";
    EXPECT_EQ(Send(Hex("FF 3A 00 00 03 08 40 00 01")), Hex("6B 00"));
    EXPECT_EQ(Send(Hex("FF 3C 00 00 05 08 3F FF 01 02")), Hex("6A 82"));
    EXPECT_EQ(Send(Hex("FF 3A 00 00 02 08 3F 01")), Hex("67 00"));
    EXPECT_EQ(Send(Hex("FF 3A 00 01 03 00 00 00 01")), Hex("6B 00"));
    EXPECT_EQ(Send(Hex("FF D6 00 10 01 5A 00")), Hex("67 00")) << "UPDATE BINARY takes no Le";
    EXPECT_EQ(Send(Hex("FF D6 00 10 01 5A")), Hex("90 00"));
    EXPECT_EQ(Send(Hex("FF 3A 00 00 03 00 00 10 01")), Hex("5A 90 00"));
}

// ---------------------------------------------------- slot and capabilities

TEST_F(IfdTest, RemovalInsertionAndCapabilities) {
    OpenSerial(sim::MakeCard("sle4442"));
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    const Bytes atr = PowerUp();
    EXPECT_EQ(Capability(TAG_IFD_ATR), atr);
    EXPECT_EQ(Capability(TAG_IFD_SLOTS_NUMBER), Bytes{1});
    EXPECT_EQ(Capability(TAG_IFD_THREAD_SAFE), Bytes{1});
    const std::string banner = "divor reader library version 1.0.0";
    EXPECT_EQ(Capability(SCARD_ATTR_VENDOR_IFD_TYPE),
              Cat(Bytes(banner.begin(), banner.end()), {0}));
    const Bytes version = Capability(SCARD_ATTR_VENDOR_IFD_VERSION);
    ASSERT_EQ(version.size(), sizeof(DWORD));
    DWORD v = 0;
    std::copy(version.begin(), version.end(), reinterpret_cast<uint8_t*>(&v));
    EXPECT_EQ(v, 0x01000000u);
    UCHAR small[4];
    DWORD len = sizeof small;
    EXPECT_EQ(IFDHGetCapabilities(kLun, TAG_IFD_ATR, &len, small), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(IFDHGetCapabilities(kLun, 0x7777, &len, small), IFD_ERROR_TAG);

    vr.Remove();
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_TRUE(Capability(TAG_IFD_ATR).empty());
    Send(Hex("FF B0 00 00 01"), IFD_COMMUNICATION_ERROR);

    vr.Insert(sim::MakeCard("iso7816"));
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(), Hex("3B 02 14 50"));
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0),
              IFD_PROTOCOL_NOT_SUPPORTED);

    UCHAR none[MAX_ATR_SIZE];
    len = sizeof none;
    EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_DOWN, none, &len), IFD_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(Capability(TAG_IFD_ATR).empty());
}

TEST_F(IfdTest, ChannelsThatCannotOpen) {
    char missing[] = "/nonexistent/tty:9600";
    EXPECT_EQ(IFDHCreateChannelByName(kLun, missing), IFD_COMMUNICATION_ERROR);
    char bad_flag[] = "usb0:5";
    EXPECT_EQ(IFDHCreateChannelByName(kLun, bad_flag), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCreateChannelByName(kLun, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_COMMUNICATION_ERROR);  // nothing open on the unit
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_COMMUNICATION_ERROR);

    OpenSerial(sim::MakeCard("iso7816"));
    std::string again = vr.ServeSerial() + ":9600";
    EXPECT_EQ(IFDHCreateChannelByName(kLun, again.data()), IFD_COMMUNICATION_ERROR)
        << "one reader per logical unit";
}

TEST_F(IfdTest, UsbReaderByName) {
    char dir[] = "/tmp/divor-pcsc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    vr.Insert(sim::MakeCard("sle4442"));
    vr.ServeUsb(dir, 4);
    setenv("DIVOR_DEVICE_DIR", dir, 1);
    char name[] = "usb4:1";
    ASSERT_EQ(IFDHCreateChannelByName(kLun, name), IFD_SUCCESS);
    open = true;
    EXPECT_EQ(Capability(SCARD_ATTR_VENDOR_IFD_TYPE),
              Hex("56 49 52 54 55 41 4C 20 52 45 41 44 45 52 20 32 2E 34 00"));
    EXPECT_EQ(PowerUp(), StorageAtr(*FindStorageCard(10)));
    EXPECT_EQ(Send(Hex("FF B0 00 00 04")), Hex("A2 13 10 91 90 00"));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    open = false;
    unsetenv("DIVOR_DEVICE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace divor::pcsc
