// The fault campaign: every card family and T=0, every operation a family
// has, one exchange faulted at a time in every way the link and the card can
// fail. Whatever happens, an operation answers 0x9000 only for what the card
// image then holds, a lost link ends it with 0xFFFF and nothing more sent,
// and the next operation (after a reopen where the reader went away, after
// the card came back where it lost power) is right.
#include <bit>
#include <functional>
#include <sstream>

#include "fault_injector.h"
#include "link/links.h"
#include "memcard_fixture.h"

namespace divor::test {
namespace {

class CampaignTest;

// What an operation answered, and whether the card image proves it: a
// status 0x9000 (or a verdict such as 0x63Cn) whose claim the image does not
// hold is a lie, any failure is a report.
struct Outcome {
    int32_t sw = 0;
    bool proven = false;
};
using Step = std::function<Outcome(CampaignTest&)>;

// Statuses that claim something of the card: success, and a verdict on a
// code or an authentication. Any other status reports a failure.
bool Claims(int32_t sw) {
    return sw == 0x9000 || sw == 0x9001 || (sw & 0xFFF0) == 0x63C0;
}

struct Row {
    const char* family;  // "type10", "t0", ...
    const char* op;      // "read", "verify_wrong", ...
    const char* kind;    // the card model
    uint8_t type;        // 0: a T=0 card, no memory-card type
    std::string image;   // loaded into the fresh card; may be empty
    Step prepare;        // run unfaulted before the operation; may be empty
    Step run;            // the operation faulted
    Step next;           // the operation after it; right once the link is sound
};

class CampaignTest : public MemCardTest {
  public:
    CampaignTest() : MemCardTest("") {}
    int32_t Handle() const { return handle; }
    Bytes Section(const char* name) { return ImageSection(name); }
    Bytes Slice(const char* name, size_t at, size_t n) {
        const Bytes s = ImageSection(name);
        if (s.size() < at + n) return {};
        return Bytes(s.begin() + static_cast<std::ptrdiff_t>(at),
                     s.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    // Bits of the memory section, one byte (0 or 1) per bit.
    Bytes Bits(size_t at, size_t n) {
        const Bytes m = ImageSection("memory");
        Bytes out;
        for (size_t i = at; i < at + n; ++i) {
            if (i / 8 >= m.size()) return {};
            out.push_back(static_cast<uint8_t>((m[i / 8] >> (i % 8)) & 1u));
        }
        return out;
    }
    // The card detected as an application would; types 14, 16 and 17 are
    // set by hand on a card that detects as the AT88SC102 class (15).
    void Detect(const Row& r) {
        if (r.type == 0) return;
        const bool set_by_hand = r.type == 14 || r.type == 16 || r.type == 17;
        uint8_t type = 0;
        ASSERT_EQ(MEM_GetType(handle, &type), 0x9000);
        ASSERT_EQ(type, set_by_hand ? 15 : r.type);
        if (set_by_hand) {
            ASSERT_EQ(MEM_SetType(handle, r.type), 0x9000);
        }
    }
    void Fresh(const Row& r) {
        vr.Insert(sim::MakeCard(r.kind));
        if (!r.image.empty()) LoadImage(r.image);
        ASSERT_NO_FATAL_FAILURE(Detect(r));
        if (r.prepare) {
            const Outcome o = r.prepare(*this);
            ASSERT_TRUE(o.sw == 0x9000 && o.proven) << "the preparation: " << std::hex << o.sw;
        }
    }
    // The port closed under the library: the application closes its handle,
    // opens the reader again and sets the card type, as it knows it.
    void Reopen(const Row& r) {
        CT_close(handle);
        handle = -1;
        ASSERT_NO_FATAL_FAILURE(Start());
        if (r.type != 0) {
            ASSERT_EQ(MEM_SetType(handle, r.type), 0x9000);
        }
    }
};

// ---- steps, each judged by the card image after it

Step Read(const char* section, int32_t addr, int32_t len, size_t image_at) {
    return [=](CampaignTest& t) {
        Bytes buf(static_cast<size_t>(len), 0xEE);
        const int32_t sw = ICC_read_bin(t.Handle(), addr, len, buf.data());
        return Outcome{sw, buf == t.Slice(section, image_at, buf.size())};
    };
}
Step Read(int32_t addr, int32_t len) {
    return Read("memory", addr, len, static_cast<size_t>(addr));
}

Step Write(const char* section, int32_t addr, Bytes data, size_t image_at) {
    return [=](CampaignTest& t) {
        const int32_t sw =
            ICC_write_bin(t.Handle(), addr, static_cast<int32_t>(data.size()), data.data());
        return Outcome{sw, t.Slice(section, image_at, data.size()) == data};
    };
}
Step Write(int32_t addr, Bytes data) {
    return Write("memory", addr, std::move(data), static_cast<size_t>(addr));
}

// Flag i of a packed flag section.
bool Flag(const Bytes& flags, size_t i) {
    return i / 8 < flags.size() && ((flags[i / 8] >> (i % 8)) & 1u) != 0;
}

// Data byte then flag (1 writable) for each byte.
Step ReadProtected(int32_t addr, int32_t len) {
    return [=](CampaignTest& t) {
        Bytes buf(2 * static_cast<size_t>(len), 0xEE);
        const int32_t sw = ICC_read_bin_p(t.Handle(), addr, len, buf.data());
        const Bytes mem = t.Section("memory");
        const Bytes flags = t.Section("protection");
        Bytes truth;
        for (int32_t i = addr; i < addr + len; ++i) {
            if (static_cast<size_t>(i) >= mem.size()) return Outcome{sw, false};
            truth.push_back(mem[static_cast<size_t>(i)]);
            truth.push_back(Flag(flags, static_cast<size_t>(i)) ? 1 : 0);
        }
        return Outcome{sw, buf == truth};
    };
}

Step WriteProtected(int32_t addr, Bytes pairs) {
    return [=](CampaignTest& t) {
        const int32_t sw =
            ICC_write_bin_p(t.Handle(), addr, static_cast<int32_t>(pairs.size() / 2), pairs.data());
        const Bytes mem = t.Section("memory");
        const Bytes flags = t.Section("protection");
        bool proven = true;
        for (size_t i = 0; i < pairs.size() / 2; ++i) {
            const size_t a = static_cast<size_t>(addr) + i;
            proven = proven && a < mem.size() && mem[a] == pairs[2 * i] &&
                     Flag(flags, a) == (pairs[2 * i + 1] != 0);
        }
        return Outcome{sw, proven};
    };
}

Step ReadBits(int32_t addr, int32_t n) {
    return [=](CampaignTest& t) {
        Bytes buf(static_cast<size_t>(n), 0xEE);
        const int32_t sw = ICC_read_bit(t.Handle(), addr, n, buf.data());
        return Outcome{sw, buf == t.Bits(static_cast<size_t>(addr), buf.size())};
    };
}

Step WriteBits(int32_t addr, Bytes bits) {
    return [=](CampaignTest& t) {
        const int32_t sw =
            ICC_write_bit(t.Handle(), addr, static_cast<int32_t>(bits.size()), bits.data());
        return Outcome{sw, t.Bits(static_cast<size_t>(addr), bits.size()) == bits};
    };
}

// `erased`: what the image holds after the erase the card makes.
Step Erase(int32_t addr, std::function<bool(CampaignTest&)> erased) {
    return [=](CampaignTest& t) {
        const int32_t sw = ICC_erase_bit(t.Handle(), addr);
        return Outcome{sw, erased(t)};
    };
}

// A code of a family: where the image holds it and its attempts.
struct Code {
    uint8_t selector;
    std::function<Bytes(CampaignTest&)> value;
    std::function<unsigned(CampaignTest&)> attempts;
    unsigned full;
};

// 0x9000: the card took the code (its counter full again) and says so in
// the code's first byte. 0x63Cn: n is what the card has left.
Outcome JudgeVerdict(CampaignTest& t, const Code& c, int32_t sw, uint8_t first, bool right) {
    const unsigned left = c.attempts(t);
    if (sw == 0x9000) return {sw, right && left == c.full && first == left};
    if ((sw & 0xFFF0) == 0x63C0)
        return {sw, static_cast<unsigned>(sw & 0xF) == std::min(left, 15u)};
    return {sw, true};
}

Step Verify(Code c, Bytes code, bool right) {
    return [=](CampaignTest& t) {
        Bytes buf = code;
        const int32_t sw = ICC_verify(t.Handle(), c.selector, buf.data());
        return JudgeVerdict(t, c, sw, buf[0], right);
    };
}

// The card takes the code its image holds. A change cut short may leave a
// code write that only the recovery at the start of this presentation
// finishes: the code then differs from the one read before, and the verdict
// on that stale code is not judged (a card that the change had unlocked
// stays unlocked and takes any presentation; one that had not refuses it).
// The code the image holds afterwards must then be taken.
Step CodeStillWorks(Code c) {
    return [=](CampaignTest& t) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            Bytes code = c.value(t);
            if (code.empty()) return Outcome{0, false};
            const Bytes presented = code;
            const int32_t sw = ICC_verify(t.Handle(), c.selector, code.data());
            if (attempt == 0 && c.value(t) != presented) continue;
            return JudgeVerdict(t, c, sw, code[0], c.value(t) == presented);
        }
        return Outcome{0, false};
    };
}

Step Change(Code c, Bytes old_code, Bytes new_code) {
    return [=](CampaignTest& t) {
        const int32_t sw = ICC_change_pin(t.Handle(), c.selector, old_code.data(), new_code.data());
        return Outcome{sw, c.value(t) == new_code};
    };
}

// Two steps as one; the first must be right for the second to count.
Step Then(Step a, Step b) {
    return [=](CampaignTest& t) {
        const Outcome first = a(t);
        if (!Claims(first.sw) || !first.proven) return Outcome{first.sw, false};
        return b(t);
    };
}

unsigned Ones(uint8_t b) {
    return static_cast<unsigned>(std::popcount(b));
}

// ---- the table

std::string Rows(const char* section, size_t size, size_t offset, const Bytes& bytes) {
    return "section " + std::string(section) + " " + std::to_string(size) + "\n" +
           ImageRows(offset, bytes);
}

std::vector<Row> Table() {
    std::vector<Row> rows;
    auto add = [&](const char* family, const char* op, const char* kind, uint8_t type,
                   const std::string& image, Step prepare, Step run, Step next) {
        rows.push_back(
            {family, op, kind, type, image, std::move(prepare), std::move(run), std::move(next)});
    };

    // Two-wire EEPROMs and the serial flash: read and write.
    struct Plain {
        const char* family;
        const char* kind;
        uint8_t type;
        size_t size;
        int32_t addr;
    };
    for (const Plain& p : {Plain{"type8", "eeprom24c16", 8, 2048, 0x1F6},
                           Plain{"type19", "eeprom24c64", 19, 8192, 0x1F6},
                           Plain{"type20", "flash45db041", 20, 540672, 0x104}}) {
        const std::string image =
            std::string("kind ") + p.kind + "\n" +
            Rows("memory", p.size, static_cast<size_t>(p.addr) - 6, Pattern(32, 0x12));
        add(p.family, "read", p.kind, p.type, image, {}, Read(p.addr, 13), Read(p.addr, 13));
        add(p.family, "write", p.kind, p.type, image, {}, Write(p.addr, Pattern(5, 0x81)),
            Read(p.addr - 2, 9));
    }

    // SLE4442- and SLE4428-class cards.
    {
        const Code code10{
            3, [](CampaignTest& t) { return t.Slice("security", 1, 3); },
            [](CampaignTest& t) { return Ones(t.Slice("security", 0, 1).at(0) & 7u); }, 3};
        const Code code9{2, [](CampaignTest& t) { return t.Slice("memory", 1022, 2); },
                         [](CampaignTest& t) { return Ones(t.Slice("memory", 1021, 1).at(0)); }, 8};
        struct Sle {
            const char* family;
            const char* kind;
            uint8_t type;
            Code code;
            Bytes right, wrong, other;
            std::string image;
            int32_t addr;
        };
        const Sle sles[] = {
            {"type10", "sle4442", 10, code10, Hex("FFFFFF"), Hex("FF00FF"), Hex("112233"),
             "kind sle4442\n" + Rows("memory", 256, 0x10, Pattern(24, 0x31)), 0x14},
            {"type9", "sle4428", 9, code9, Hex("FFFF"), Hex("00FF"), Hex("1122"),
             "kind sle4428\n" + Rows("memory", 1024, 0x10, Pattern(24, 0x47)), 0x14}};
        for (const Sle& s : sles) {
            const Step unlock = Verify(s.code, s.right, true);
            add(s.family, "read", s.kind, s.type, s.image, {}, Read(s.addr, 6), Read(s.addr, 6));
            add(s.family, "write", s.kind, s.type, s.image, unlock, Write(s.addr, Pattern(3, 0x90)),
                Read(s.addr - 1, 5));
            add(s.family, "read_protected", s.kind, s.type, s.image, {}, ReadProtected(s.addr, 4),
                ReadProtected(s.addr, 4));
            add(s.family, "write_protected", s.kind, s.type, s.image, unlock,
                WriteProtected(s.addr, {0x5A, 0x01, 0xA5, 0x00}), ReadProtected(s.addr - 1, 4));
            add(s.family, "verify_right", s.kind, s.type, s.image, {},
                Verify(s.code, s.right, true), CodeStillWorks(s.code));
            add(s.family, "verify_wrong", s.kind, s.type, s.image, {},
                Verify(s.code, s.wrong, false),
                Then(Verify(s.code, s.wrong, false), CodeStillWorks(s.code)));
            add(s.family, "change_pin", s.kind, s.type, s.image, {},
                Change(s.code, s.right, s.other), CodeStillWorks(s.code));
        }
    }

    // The 416-bit card (type 11): bytes, bits, erase, its 16-bit code.
    {
        const Code code{
            2, [](CampaignTest& t) { return t.Slice("memory", 8, 2); },
            [](CampaignTest& t) { return Ones(t.Slice("memory", 10, 1).at(0) & 0x0Fu); }, 4};
        const std::string image = "kind card416\n" + Rows("memory", 52, 20, Hex("00 A5 5A 0F"));
        const Step unlock = Verify(code, Hex("FFFF"), true);
        add("type11", "read", "card416", 11, image, {}, Read(20, 4), Read(20, 4));
        add("type11", "write", "card416", 11, image, {}, Write(24, Hex("A5 00")), Read(24, 2));
        add("type11", "read_bits", "card416", 11, image, {}, ReadBits(164, 12), ReadBits(164, 12));
        add("type11", "write_bits", "card416", 11, image, {}, WriteBits(200, Hex("00 01 00")),
            ReadBits(200, 3));
        add("type11", "erase_bit", "card416", 11, image, unlock,
            Erase(163, [](CampaignTest& t) { return t.Slice("memory", 20, 1) == Hex("FF"); }),
            Read(20, 2));
        add("type11", "verify_right", "card416", 11, image, {}, Verify(code, Hex("FFFF"), true),
            CodeStillWorks(code));
        add("type11", "verify_wrong", "card416", 11, image, {}, Verify(code, Hex("F0FF"), false),
            Then(Verify(code, Hex("F0FF"), false), CodeStillWorks(code)));
        add("type11", "change_pin", "card416", 11, image, {},
            Change(code, Hex("FFFF"), Hex("1234")), CodeStillWorks(code));
    }

    // The counter-addressed 128-bit card (types 12 and 13).
    {
        const std::string image = "kind counter128\n" + Rows("memory", 16, 4, Hex("A5 00 FF 0F"));
        add("type12", "read", "counter128", 12, image, {}, Read(2, 6), Read(2, 6));
        add("type12", "read_bits", "counter128", 12, image, {}, ReadBits(30, 12), ReadBits(30, 12));
        add("type12", "write_bits", "counter128", 12, image, {}, WriteBits(48, Hex("00 00")),
            ReadBits(48, 2));
        add("type12", "erase_bit", "counter128", 12, image, {},
            Erase(33,
                  [](CampaignTest& t) {
                      return t.Bits(33, 1) == Hex("00") && t.Slice("memory", 5, 1) == Hex("FF");
                  }),
            Read(4, 3));
    }

    // AT88SC102 (type 15 of 14 to 16) and AT88SC1604 (type 18). The data
    // used (bytes 176 to 183) lies beyond the AT88SC102's erase-key areas;
    // on the AT88SC1604 it is in zone 1, written under code 1 and erased
    // under code 2.
    {
        struct At88 {
            const char* family;
            const char* kind;
            uint8_t type;
            size_t size;
            Bytes right;
            Step unlock;
        };
        const Code code{2, [](CampaignTest& t) { return t.Slice("memory", 10, 2); },
                        [](CampaignTest& t) { return Ones(t.Slice("memory", 12, 1).at(0)); }, 8};
        auto other = [](uint8_t selector, uint8_t byte) {
            return Code{
                selector, [byte](CampaignTest& t) { return t.Slice("memory", byte, 2); },
                [byte](CampaignTest& t) { return Ones(t.Slice("memory", byte + 2u, 1).at(0)); }, 8};
        };
        const Step unlock102 = Verify(code, Hex("1234"), true);
        const Step unlock1604 =
            Then(Verify(code, Hex("1230"), true), Then(Verify(other(18, 21), Hex("1231"), true),
                                                       Verify(other(34, 24), Hex("1232"), true)));
        for (const At88& a : {At88{"type15", "at88sc102", 15, 196, Hex("1234"), unlock102},
                              At88{"type18", "at88sc1604", 18, 2048, Hex("1230"), unlock1604}}) {
            const std::string image = std::string("kind ") + a.kind + "\n" +
                                      Rows("memory", a.size, 176, Hex("0F F0 00 00 A5 5A 0F F0"));
            add(a.family, "read", a.kind, a.type, image, {}, Read(178, 6), Read(178, 6));
            add(a.family, "write", a.kind, a.type, image, a.unlock, Write(180, Hex("A1 B2")),
                Read(180, 2));
            // The raised write makes no claim the image could be held to.
            add(
                a.family, "write_protected", a.kind, a.type, image, {},
                [](CampaignTest& t) {
                    return Outcome{ICC_write_bin_p(t.Handle(), 33, 4, nullptr), true};
                },
                Read(0, 6));
            add(a.family, "read_bits", a.kind, a.type, image, {}, ReadBits(1436, 16),
                ReadBits(1436, 16));
            add(a.family, "write_bits", a.kind, a.type, image, a.unlock,
                WriteBits(1440, Hex("00 00 00")), ReadBits(1440, 3));
            add(a.family, "erase_bit", a.kind, a.type, image, a.unlock,
                Erase(1410,
                      [size = a.size](CampaignTest& t) {
                          // A word of the AT88SC102, a byte of the AT88SC1604.
                          return size == 196 ? t.Slice("memory", 176, 2) == Hex("FFFF")
                                             : t.Slice("memory", 176, 1) == Hex("FF");
                      }),
                Read(176, 2));
            add(a.family, "verify_right", a.kind, a.type, image, {}, Verify(code, a.right, true),
                CodeStillWorks(code));
            add(a.family, "verify_wrong", a.kind, a.type, image, {},
                Verify(code, Hex("0F0F"), false),
                Then(Verify(code, Hex("0F0F"), false), CodeStillWorks(code)));
            add(a.family, "change_pin", a.kind, a.type, image, {},
                Change(code, a.right, Hex("5678")), CodeStillWorks(code));
        }
    }

    // Type 17: the AT88SC102-class card driven by bits only.
    {
        const Code code{2, [](CampaignTest& t) { return t.Slice("memory", 10, 2); },
                        [](CampaignTest& t) { return Ones(t.Slice("memory", 12, 1).at(0)); }, 8};
        const std::string image =
            "kind at88sc102\n" + Rows("memory", 196, 176, Hex("0F F0 00 00 A5 5A 0F F0"));
        const Step unlock = Verify(code, Hex("1234"), true);
        add("type17", "read_bits", "at88sc102", 17, image, {}, ReadBits(1436, 16),
            ReadBits(1436, 16));
        add("type17", "write_bits", "at88sc102", 17, image, unlock,
            WriteBits(1440, Hex("00 00 00")), ReadBits(1440, 3));
        add("type17", "verify_right", "at88sc102", 17, image, {}, Verify(code, Hex("1234"), true),
            CodeStillWorks(code));
    }

    // AT88SC1608-class (type 21): zone 0, password 0, the control byte, the
    // authentication.
    {
        const Code code{
            0x03, [](CampaignTest& t) { return t.Slice("configuration", 0x41, 3); },
            [](CampaignTest& t) { return Ones(t.Slice("configuration", 0x40, 1).at(0)); }, 8};
        const Code secure{
            0x73, [](CampaignTest& t) { return t.Slice("configuration", 0x79, 3); },
            [](CampaignTest& t) { return Ones(t.Slice("configuration", 0x78, 1).at(0)); }, 8};
        const std::string image = "kind at88sc1608\n" + Rows("user", 2048, 0x10, Pattern(16, 0x3C));
        add("type21", "read", "at88sc1608", 21, image, {}, Read("user", 0x12, 8, 0x12),
            Read("user", 0x12, 8, 0x12));
        add("type21", "read_configuration", "at88sc1608", 21, image, {},
            Read("configuration", 2048 + 0x20, 12, 0x20),
            Read("configuration", 2048 + 0x20, 12, 0x20));
        add("type21", "write", "at88sc1608", 21, image, Verify(code, Hex("FFFFFF"), true),
            Write("user", 0x14, Pattern(5, 0xC1), 0x14), Read("user", 0x12, 8, 0x12));
        add(
            "type21", "write_protected", "at88sc1608", 21, image,
            Verify(secure, Hex("FFFFFF"), true),
            [](CampaignTest& t) {
                const Bytes before = t.Section("control");
                const int32_t sw = ICC_write_bin_p(t.Handle(), 0, 0, nullptr);
                const Bytes after = t.Section("control");
                const bool cleared = before.size() == 1 && after.size() == 1 &&
                                     after[0] == (before[0] & (before[0] - 1));
                return Outcome{sw, cleared};
            },
            Read("configuration", 2048, 16, 0));
        add("type21", "verify_right", "at88sc1608", 21, image, {},
            Verify(code, Hex("FFFFFF"), true), CodeStillWorks(code));
        add("type21", "verify_wrong", "at88sc1608", 21, image, {},
            Verify(code, Hex("FF00FF"), false),
            Then(Verify(code, Hex("FF00FF"), false), CodeStillWorks(code)));
        const Step auth = [](CampaignTest& t) {
            const Bytes before = t.Slice("configuration", 0x28, 8);
            const Bytes random = Hex("0102030405060708");
            const Bytes seed = Hex("FFFFFFFFFFFFFFFF");  // a fresh card's
            const int32_t sw = ::AT1608_Auth(t.Handle(), random.data(), seed.data());
            const Bytes counter = t.Slice("configuration", 0x20, 1);
            if ((sw & 0xFFF0) == 0x63C0) {
                return Outcome{
                    sw, !counter.empty() && static_cast<unsigned>(sw & 0xF) == Ones(counter[0])};
            }
            // 0x9000 and 0x9001: the card took the host answer and reset its
            // counter; 0x9000 also says the card value changed.
            const bool took = counter == Hex("FF");
            const bool changed = t.Slice("configuration", 0x28, 8) != before;
            if (sw == 0x9000) return Outcome{sw, took && changed};
            if (sw == 0x9001) return Outcome{sw, took};
            return Outcome{sw, true};
        };
        add("type21", "authenticate", "at88sc1608", 21, image, {}, auth, auth);
    }

    // T=0: a long command (400 data bytes) and a long answer (256 bytes).
    {
        const Step select = [](CampaignTest& t) {
            const Bytes cmd = Hex("00 A4 00 00 02 00 01");
            int32_t len = 0;
            uint8_t buf[256];
            const int32_t sw =
                ICC_tsi_apiT0(t.Handle(), static_cast<int32_t>(cmd.size()), cmd.data(), &len, buf);
            return Outcome{sw, true};
        };
        const Step long_answer = [](CampaignTest& t) {
            const Bytes cmd = Hex("00 B0 00 00 00");
            int32_t len = 0;
            uint8_t buf[256] = {};
            const int32_t sw =
                ICC_tsi_apiT0(t.Handle(), static_cast<int32_t>(cmd.size()), cmd.data(), &len, buf);
            const Bytes file = t.Section("ef0001");
            return Outcome{
                sw, len == 256 && file.size() >= 256 && std::equal(buf, buf + 256, file.begin())};
        };
        const Step long_command = [](CampaignTest& t) {
            Bytes cmd = Hex("80 EA 00 00 FF") + Pattern(400, 0x07);
            unsigned sum = 0;
            for (size_t i = 5; i < cmd.size(); ++i) sum += cmd[i];
            int32_t len = 0;
            uint8_t buf[256] = {};
            const int32_t sw =
                ICC_tsi_apiT0(t.Handle(), static_cast<int32_t>(cmd.size()), cmd.data(), &len, buf);
            const Bytes expected = {0x01, 0x90, static_cast<uint8_t>((sum >> 8) & 0xFF),
                                    static_cast<uint8_t>(sum & 0xFF)};
            return Outcome{sw, Bytes(buf, buf + std::max(len, 0)) == expected};
        };
        add("t0", "long_answer", "iso7816", 0, "", select, long_answer, Then(select, long_answer));
        add("t0", "long_command", "iso7816", 0, "", {}, long_command,
            Then(long_command, Then(select, long_answer)));
    }
    return rows;
}

// ---- the campaign

struct CampaignCase {
    Row row;
    LinkFault fault;
};

bool OverUsb(LinkFault f) {
    // A silent line is told by its time-out: the USB link's can be made
    // short for the test, the serial link waits seconds per exchange.
    return f == LinkFault::kUnanswered || f == LinkFault::kReaderGone;
}

void PrintTo(const CampaignCase& c, std::ostream* os) {
    *os << c.row.family << " " << c.row.op << ", " << NameOf(c.fault)
        << (OverUsb(c.fault) ? ", USB" : ", serial");
}

constexpr uint32_t kShortAnswerLimitMs = 50;

class MemFaultCampaignTest : public CampaignTest,
                             public ::testing::WithParamInterface<CampaignCase> {
  protected:
    void SetUp() override {
        over_usb = OverUsb(GetParam().fault);
        CampaignTest::SetUp();
    }
    void TearDown() override {
        CampaignTest::TearDown();
        SetUsbAnswerLimit(kUsbAnswerLimitMs);
    }
};

TEST_P(MemFaultCampaignTest, NoUnprovenSuccessAndTheNextOperationIsRight) {
    const Row& r = GetParam().row;
    const LinkFault fault = GetParam().fault;
    const bool link_fails = fault != LinkFault::kPowerLost;

    size_t exchanges = 0;
    {
        FaultInjector counting(vr, over_usb);
        ASSERT_NO_FATAL_FAILURE(Fresh(r));
        counting.Count();
        const Outcome o = r.run(*this);
        ASSERT_TRUE(Claims(o.sw) && o.proven) << "the unfaulted operation: " << std::hex << o.sw;
        exchanges = counting.Seen();
    }
    ASSERT_GT(exchanges, 0u);

    for (size_t at = 0; at < exchanges; ++at) {
        SCOPED_TRACE("fault at exchange " + std::to_string(at) + " of " +
                     std::to_string(exchanges));
        ASSERT_NO_FATAL_FAILURE(Fresh(r));
        FaultInjector faults(vr, over_usb);
        // An unanswered command costs one answer time, and the next command
        // waits one more for the late answer: short ones from here to the
        // end of the next operation.
        SetUsbAnswerLimit(kShortAnswerLimitMs);
        faults.Arm(at, fault);
        const Outcome o = r.run(*this);
        const size_t seen = faults.Seen();
        faults.Disarm();

        EXPECT_TRUE(!Claims(o.sw) || o.proven)
            << "status " << std::hex << o.sw << " that the card image does not hold";
        if (link_fails) {
            EXPECT_EQ(o.sw, 0xFFFF) << "the link failed";
            EXPECT_LE(seen, at + 1) << "sent on after the link failed";
        } else {
            EXPECT_NE(o.sw, 0x9000) << "a success with the card gone";
        }

        if (fault == LinkFault::kReaderGone) {
            ASSERT_TRUE(faults.AwaitReaderGone());
            ASSERT_NO_FATAL_FAILURE(Reopen(r));
        } else if (fault == LinkFault::kPowerLost) {
            // Still without power: nothing can be proven.
            EXPECT_NE(r.next(*this).sw, 0x9000) << "the next operation with the card gone";
            ASSERT_TRUE(faults.Reinsert());
            // A card put back in is detected again before it is used.
            ASSERT_NO_FATAL_FAILURE(Detect(r));
        }
        const Outcome n = r.next(*this);
        SetUsbAnswerLimit(kUsbAnswerLimitMs);
        EXPECT_TRUE(Claims(n.sw) && n.proven) << "the next operation: status " << std::hex << n.sw
                                              << (n.proven ? "" : ", not what the card holds");
    }
}

std::vector<CampaignCase> Campaign() {
    std::vector<CampaignCase> out;
    for (const Row& r : Table()) {
        for (const LinkFault f : {LinkFault::kDamaged, LinkFault::kLost, LinkFault::kUnanswered,
                                  LinkFault::kPowerLost, LinkFault::kReaderGone}) {
            out.push_back({r, f});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, MemFaultCampaignTest, ::testing::ValuesIn(Campaign()),
                         [](const auto& info) {
                             return TestName(std::string(info.param.row.family) + "_" +
                                             info.param.row.op + "_" + NameOf(info.param.fault));
                         });

}  // namespace
}  // namespace divor::test
