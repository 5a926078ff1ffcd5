// The serial flash card (type 20) through the exported functions, against
// the virtual reader's flash card over a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "divor.h"
#include "fault_injector.h"
#include "link/reader_handle.h"
#include "memcard/drivers/drivers.h"
#include "reader_fixture.h"
#include "sim/card_image.h"
#include "sim/virtual_reader.h"

namespace divor::test {
namespace {

constexpr uint32_t kPage = 264;
constexpr uint32_t kCapacity = 2048 * kPage;

// Script templates, each with its variable bytes as named placeholders.
const Bytes kStatusRead = Hex("80FF000016 0203524542 3A0416524 2EA 3A03520742 0001557801 07");
// The status read after 1 ms, that waits for the ready bit after a transfer.
const Bytes kReadyPoll = Hex("80FF000019 0001C1 0203524542 3A04165242EA 3A03520742 000155780107");
// The recovery: chip select high, which ends a page read or a page write.
const Bytes kRecovery = Hex("80FF000006 000155 780107");
const Bytes kResetRead =
    Hex("80FF000034 0304727375760405454355 5345 3A041652424A 3A0416524200 3A0416524200"
        "3A0416524200 F9025242 FA03524207 000155780107");

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 8));
    return b;
}

Bytes PageCommand(uint8_t code, uint32_t page) {
    return Bytes{0x80, 0xFF,
                 0x00, 0x00,
                 0x21, 0x00,
                 0x01, 0x45,
                 0x3A, 0x04,
                 0x16, 0x52,
                 0x42, Rev(code),
                 0x3A, 0x04,
                 0x16, 0x52,
                 0x42, Rev(static_cast<uint8_t>((page >> 7) & 0x0F)),
                 0x3A, 0x04,
                 0x16, 0x52,
                 0x42, Rev(static_cast<uint8_t>(page << 1)),
                 0x3A, 0x04,
                 0x16, 0x52,
                 0x42, 0x00,
                 0x00, 0x01,
                 0x55, 0xB8,
                 0x01, 0x07};
}

Bytes Address(uint8_t lc, uint8_t code, uint32_t page, uint32_t offset, const Bytes& end) {
    Bytes b{0x80, 0xFF, 0x00, 0x00, lc, 0x00, 0x01, 0x45};
    const uint8_t values[] = {code, static_cast<uint8_t>((page >> 7) & 0x0F),
                              static_cast<uint8_t>(page << 1 | offset >> 8),
                              static_cast<uint8_t>(offset)};
    for (uint8_t v : values) b.insert(b.end(), {0x3A, 0x04, 0x16, 0x52, 0x42, Rev(v)});
    b.insert(b.end(), end.begin(), end.end());
    return b;
}

Bytes ReadAddress(uint32_t page, uint32_t offset) {
    return Address(0x22, 0x52, page, offset, Hex("F9025242 780107"));
}

class FlashCard : public ::testing::Test {
  protected:
    void TearDown() override {
        if (handle != -1) CT_close(handle);
        vr.Stop();
    }
    void Open(const char* image = nullptr) {
        std::unique_ptr<sim::Card> card = sim::MakeCard("flash45db041");
        if (image != nullptr) {
            ASSERT_TRUE(card->LoadImage(image));
        }
        vr.Insert(std::move(card));
        path = vr.ServeSerial();
        handle = CT_open(path.c_str(), 9600);
        ASSERT_NE(handle, -1);
    }
    void Detect() {
        Open();
        uint8_t type = 0;
        ASSERT_EQ(MEM_GetType(handle, &type), 0x9000);
        ASSERT_EQ(type, 20);
        vr.ClearTrace();
    }
    int32_t Read(uint32_t addr, uint32_t len, Bytes& out) {
        out.assign(std::max<uint32_t>(len, 1), 0);
        return ICC_read_bin(handle, static_cast<int32_t>(addr), static_cast<int32_t>(len),
                            out.data());
    }
    int32_t Write(uint32_t addr, const Bytes& data) {
        return ICC_write_bin(handle, static_cast<int32_t>(addr), static_cast<int32_t>(data.size()),
                             data.data());
    }
    // The n bytes at addr as the card's image holds them.
    Bytes Held(uint32_t addr, size_t n) {
        Bytes memory(kCapacity, 0);
        vr.WithCard([&](sim::Card* card) {
            const std::optional<sim::CardImage> image = sim::CardImage::Parse(card->SaveImage());
            if (image) image->CopySection("memory", memory);
        });
        return Bytes(memory.begin() + addr, memory.begin() + addr + static_cast<ptrdiff_t>(n));
    }
    sim::VirtualReader vr;
    std::string path;
    int32_t handle = -1;
};

TEST_F(FlashCard, ReadsAndWritesAcrossPageEdges) {
    Detect();
    struct Range {
        uint32_t addr;
        uint32_t len;
    };
    const Range ranges[] = {{260, 10},
                            {0, 20},
                            {kPage * 5 + 100, kPage * 2 + 50},
                            {kPage * 9, kPage},
                            {kPage * 12 + 87, 90},
                            {kCapacity - 1, 1},
                            {kCapacity - 300, 290}};
    uint8_t seed = 3;
    for (const Range& r : ranges) {
        // The byte before and the byte after stay erased.
        const uint32_t from = r.addr == 0 ? 0 : r.addr - 1;
        const uint32_t to = std::min(kCapacity, r.addr + r.len + 1);
        Bytes expected(to - from, 0xFF);
        const Bytes data = Pattern(r.len, seed++);
        std::copy(data.begin(), data.end(), expected.begin() + (r.addr - from));
        ASSERT_EQ(Write(r.addr, data), 0x9000) << "at " << r.addr;
        Bytes back;
        ASSERT_EQ(Read(from, to - from, back), 0x9000) << "at " << r.addr;
        EXPECT_EQ(back, expected) << "at " << r.addr;
    }
}

TEST_F(FlashCard, ChecksArguments) {
    Detect();
    struct Case {
        uint32_t addr;
        uint32_t len;
        int32_t sw;
        bool status_read;  // the status read goes out before the page operation
    };
    const Case cases[] = {
        {kCapacity, 1, 0x6B00, false},
        {kCapacity + 5, 0, 0x6B00, false},
        {0, kCapacity + 1, 0x6A86, false},
        {kCapacity - 10, 11, 0x6282, false},
        {100, 0, 0x6A86, true},
        {kCapacity - 1, 1, 0x9000, true},
    };
    for (const Case& c : cases) {
        for (bool write : {false, true}) {
            vr.ClearTrace();
            Bytes buf(std::max<uint32_t>(std::min(c.len, kCapacity + 1), 1), 0x33);
            const int32_t sw = write ? ICC_write_bin(handle, static_cast<int32_t>(c.addr),
                                                     static_cast<int32_t>(c.len), buf.data())
                                     : ICC_read_bin(handle, static_cast<int32_t>(c.addr),
                                                    static_cast<int32_t>(c.len), buf.data());
            EXPECT_EQ(sw, c.sw) << c.addr << "+" << c.len << (write ? " write" : " read");
            const std::vector<Bytes> cmds = vr.Commands();
            if (!c.status_read) {
                EXPECT_TRUE(cmds.empty());
            } else {
                ASSERT_FALSE(cmds.empty());
                EXPECT_EQ(cmds[0], kStatusRead);
                if (c.sw != 0x9000) {
                    EXPECT_EQ(cmds.size(), 1u);
                }
            }
        }
    }
}

TEST_F(FlashCard, WrongStatusFailsBeforeAnyPage) {
    // Density bits 0101: a chip of another size.
    Open("kind flash45db041\nsection status 1\n0000: 14\n");
    uint8_t type = 0;
    EXPECT_EQ(MEM_GetType(handle, &type), 0x6F00);
    EXPECT_EQ(type, 255);
    ASSERT_EQ(MEM_SetType(handle, 20), 0x9000);
    vr.ClearTrace();
    Bytes buf;
    EXPECT_EQ(Read(0, 16, buf), 0x6FF0);
    EXPECT_EQ(Write(0, Pattern(16, 1)), 0x6FF0);
    // After MEM_SetType the chip may have been left selected, so the first
    // operation deselects it first; each failed status read is followed by
    // the same deselection.
    EXPECT_EQ(vr.Commands(),
              (std::vector<Bytes>{kRecovery, kStatusRead, kRecovery, kStatusRead, kRecovery}));
}

TEST_F(FlashCard, ResetGivesTheFirstFourBytes) {
    Detect();
    ASSERT_EQ(Write(0, Hex("0B0C0D0E0F")), 0x9000);
    vr.ClearTrace();
    uint8_t len = 0;
    uint8_t atr[4] = {};
    ASSERT_EQ(MEM_Reset(handle, &len, atr), 0x9000);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(Bytes(atr, atr + 4), Hex("0B0C0D0E"));
    const std::vector<Bytes> cmds = vr.Commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], kResetRead);
    EXPECT_EQ(cmds.back(), kStatusRead);
}

TEST_F(FlashCard, ReadTemplates) {
    Detect();
    Bytes back;
    // A whole page 1: three transfers of 88, each with its own address.
    ASSERT_EQ(Read(kPage, kPage, back), 0x9000);
    std::vector<Bytes> cmds = vr.Commands();
    Bytes data88 = Hex("80FF00005E");
    for (int i = 0; i < 11; ++i) {
        const Bytes group = Hex("FD06524207524207");
        data88.insert(data88.end(), group.begin(), group.end());
    }
    const Bytes end = Hex("000155780102");
    data88.insert(data88.end(), end.begin(), end.end());
    EXPECT_EQ(cmds, (std::vector<Bytes>{kStatusRead, ReadAddress(1, 0), data88, ReadAddress(1, 88),
                                        data88, ReadAddress(1, 176), data88}));

    // 10 bytes at 260: 4 from page 0, 6 from page 1 (K = BD).
    vr.ClearTrace();
    ASSERT_EQ(Read(260, 10, back), 0x9000);
    cmds = vr.Commands();
    EXPECT_EQ(cmds,
              (std::vector<Bytes>{
                  kStatusRead, ReadAddress(0, 260), Hex("80FF00000E 7D06524207524207 000155780102"),
                  ReadAddress(1, 0), Hex("80FF00000E BD06524207524207 000155780102")}));

    // 1 and 8 bytes: one K = 1D group, one FD group.
    for (const auto& [len, group] : {std::pair<uint32_t, uint8_t>{1, 0x1D}, {8, 0xFD}}) {
        vr.ClearTrace();
        ASSERT_EQ(Read(0, len, back), 0x9000);
        cmds = vr.Commands();
        ASSERT_EQ(cmds.size(), 3u);
        EXPECT_EQ(cmds[2][4], 0x0E);
        EXPECT_EQ(cmds[2][5], group);
    }
}

TEST_F(FlashCard, WriteTemplates) {
    Detect();
    // 20 bytes at offset 0 of page 2: transfers, program address, one 16-byte
    // data script, a last script of 4 (Lc 0x1F), then the read-back.
    const Bytes data = Pattern(20, 0x40);
    ASSERT_EQ(Write(kPage * 2, data), 0x9000);
    const std::vector<Bytes> cmds = vr.Commands();
    ASSERT_EQ(cmds.size(), 10u);
    EXPECT_EQ(cmds[0], kStatusRead);
    EXPECT_EQ(cmds[1], PageCommand(0x53, 2));
    EXPECT_EQ(cmds[2], kReadyPoll);
    EXPECT_EQ(cmds[3], PageCommand(0x53, 2));
    EXPECT_EQ(cmds[4], kReadyPoll);
    EXPECT_EQ(cmds[5], Address(0x1E, 0x82, 2, 0, Hex("780107")));
    Bytes d16 = Hex("80FF000063");
    for (size_t i = 0; i < 16; ++i)
        d16.insert(d16.end(), {0x3A, 0x04, 0x16, 0x52, 0x42, Rev(data[i])});
    d16.insert(d16.end(), {0x78, 0x01, 0x07});
    EXPECT_EQ(cmds[6], d16);
    Bytes last = Hex("80FF00001F");
    for (size_t i = 16; i < 20; ++i)
        last.insert(last.end(), {0x3A, 0x04, 0x16, 0x52, 0x42, Rev(data[i])});
    const Bytes end = Hex("78010701025 5E3");
    last.insert(last.end(), end.begin(), end.end());
    EXPECT_EQ(cmds[7], last);
    EXPECT_EQ(cmds[8], ReadAddress(2, 0));

    // A 16-byte fragment ends with the empty last script.
    vr.ClearTrace();
    ASSERT_EQ(Write(kPage * 3 + 8, Pattern(16, 1)), 0x9000);
    EXPECT_EQ(vr.Commands()[7], Hex("80FF000007 78010701025 5E3"));
}

TEST_F(FlashCard, TwoWholePagesTouchNothingOnTheThird) {
    Detect();
    ASSERT_EQ(Write(0, Pattern(kPage * 2, 7)), 0x9000);
    for (const Bytes& cmd : vr.Commands()) {
        if (cmd.size() > 25 && cmd[5] == 0x00 && cmd[7] == 0x45) {
            EXPECT_NE(cmd[25], Rev(4)) << "page 2 addressed";  // Y of page 2
        }
    }
    Bytes page2;
    ASSERT_EQ(Read(2 * kPage, kPage, page2), 0x9000);
    EXPECT_EQ(page2, Bytes(kPage, 0xFF));
}

TEST_F(FlashCard, ReadBackThatDiffersGives6581) {
    Detect();
    // Every page-read data script of one byte answers a byte never written.
    vr.SetHook([](std::span<const uint8_t> cmd) -> std::optional<sim::Reply> {
        if (cmd.size() == 19 && cmd[4] == 0x0E && cmd[5] == 0x1D) {
            return sim::Reply::Status(0x9000, {0x00});
        }
        return std::nullopt;
    });
    EXPECT_EQ(Write(10, Hex("A5")), 0x6581);
}

// The page operations below the linear ones, whose selector and opcode no
// export reaches.
TEST_F(FlashCard, PageOperationsRefuseWhatTheyDoNotKnow) {
    Detect();
    CardOperation op(*LookupReader(handle), nullptr);
    CardOperation& r = op;
    const uint8_t one = 0x11;
    EXPECT_EQ(MEM20_PageCommand(r, 0, 0x52), 0x6FF0);
    EXPECT_EQ(MEM20_PageCommand(r, -1, 0x53), 0x6B00);
    EXPECT_EQ(MEM20_PageCommand(r, 2048, 0x53), 0x6B00);
    EXPECT_EQ(MEM20_PageCommand(r, 2047, 0x58), 0x9000);
    EXPECT_EQ(MEM20_WritePage(r, 3, 0, 0, 1, &one), 0x6FF0);
    EXPECT_EQ(MEM20_WritePage(r, 2, 0, 264, 1, &one), 0x6B00);
    EXPECT_EQ(MEM20_WritePage(r, 2, 0, 0, 265, &one), 0x6A86);
    EXPECT_EQ(MEM20_WritePage(r, 2, 0, 200, 65, &one), 0x6282);
    ASSERT_EQ(MEM20_WritePage(r, 2, 7, 5, 1, &one), 0x9000);
    uint8_t back = 0;
    EXPECT_EQ(MEM20_ReadPage(r, 7, 5, 1, &back), 0x9000);
    EXPECT_EQ(back, one);
}

// A write across a page edge with one exchange faulted, each in turn: the
// chip may be left selected in the middle of a page write (taking the next
// command's bits as data) or busy programming. The write reports 0x9000
// only when the memory holds the data, and the read after it answers what
// the memory holds.
TEST_F(FlashCard, AFailedWriteLeavesTheNextReadRight) {
    Detect();
    FaultInjector faults(vr);
    const Bytes data = Pattern(40, 0x21);
    constexpr uint32_t kAt = kPage * 3 + 250;  // 14 bytes on page 3, 26 on page 4
    faults.Count();
    ASSERT_EQ(Write(kAt, data), 0x9000);
    const size_t exchanges = faults.Seen();

    for (const LinkFault fault : {LinkFault::kDamaged, LinkFault::kLost}) {
        for (size_t at = 0; at < exchanges; ++at) {
            SCOPED_TRACE(std::string(NameOf(fault)) + " at exchange " + std::to_string(at));
            ASSERT_TRUE(vr.Remove() != nullptr);
            vr.Insert(sim::MakeCard("flash45db041"));
            uint8_t type = 0;
            ASSERT_EQ(MEM_GetType(handle, &type), 0x9000);
            faults.Arm(at, fault);
            const int32_t sw = Write(kAt, data);
            faults.Disarm();
            EXPECT_EQ(sw, 0xFFFF);
            Bytes back;
            ASSERT_EQ(Read(kAt, static_cast<uint32_t>(data.size()), back), 0x9000);
            const Bytes held = Held(kAt, data.size());
            EXPECT_EQ(back, held);
        }
    }
}

}  // namespace
}  // namespace divor::test
