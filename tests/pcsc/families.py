#!/usr/bin/env python3
"""Every memory-card family the virtual reader has, through pcscd with
pyscard, one row per family: the family's own answer to reset (built here
from its bus byte or its type, with TCK), then each of its main commands
once right and once wrong with the status word the driver documents: READ
BINARY in range, past the end and beyond the memory; UPDATE BINARY, read
back, and past the end; VERIFY with a wrong code and then the right one
(one wrong attempt only, so no card is blocked); bit reads and writes,
erases; authentication with a wrong seed and then the right one; commands
the family lacks (6A81).

usage: families.py READER_PREFIX [FAMILY...]   (default: every family)
The reader of a family is named READER_PREFIX FAMILY. Exits 0 when every
check holds; prints each check.
"""
import sys

from pcsc_check import check, connect, hexs, summary

STORAGE_ATR_HEAD = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06]
OWN_ATR_HEAD = [0x3B, 0x8C, 0x80, 0x01] + list(b"DIVOR MEM ")


def with_tck(atr):
    tck = 0
    for b in atr[1:]:  # from T0 on
        tck ^= b
    return atr + [tck]


def storage_atr(bus):
    """The storage-card form: bus byte, card name 00 00, four bytes 00."""
    return with_tck(STORAGE_ATR_HEAD + [bus, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00])


def own_atr(card_type):
    """The driver's own form: "DIVOR MEM " and the type in two digits."""
    return with_tck(OWN_ATR_HEAD + list(b"%02d" % card_type))


def read(address, n):
    return [0xFF, 0xB0, address >> 8, address & 0xFF, n]


def update(address, data):
    return [0xFF, 0xD6, address >> 8, address & 0xFF, len(data)] + data


def read_long(address, n):
    return [0xFF, 0x3A, 0x00, 0x00, 0x03, address >> 16, (address >> 8) & 0xFF, address & 0xFF, n]


def update_long(address, data):
    return ([0xFF, 0x3C, 0x00, 0x00, 3 + len(data), address >> 16, (address >> 8) & 0xFF,
             address & 0xFF] + data)


def verify(p2, code):
    return [0xFF, 0x20, 0x00, p2, len(code)] + code


def erase_bit(bit):
    return [0xFF, 0x38, bit >> 8, bit & 0xFF]


def read_bits(bit, n):
    return [0xFF, 0x34, bit >> 8, bit & 0xFF, n]


def write_bits(bit, bits):
    return [0xFF, 0x36, bit >> 8, bit & 0xFF, len(bits)] + bits


def bits_of(data):
    """The bits of bytes, bit 0 of the first byte first, one byte each."""
    return [(b >> i) & 1 for b in data for i in range(8)]


def identification(family):
    """The first bits of a card: its identification, as the card file holds it."""
    return bits_of(family["identification"])


VERIFY_ANY = verify(0x00, [0x00, 0x00])
READ_BITS = read_bits(0, 1)
PROTECTED_READ = [0xFF, 0x30, 0x00, 0x00, 0x01]
AUTHENTICATE = [0xFF, 0x88, 0x00, 0x00, 0x10] + [0x00] * 16
CONTROL_WRITE = [0xFF, 0x40, 0x00, 0x00]
FUSE_CONTACT = [0xFF, 0x42, 0x00, 0x01]
GET_DATA = [0xFF, 0xCA, 0x00, 0x00, 0x00]

# One row per family: the reader's name after the prefix, the answer to reset,
# the memory size, the code (P2, a wrong code and its answer, the right code:
# the virtual card's fresh one) or None, where a write goes and whether it
# what writes do before the code (default: refused with 6982), bits to erase
# before the write after the code, bits (identification at bit 0, a user bit to write,
# the first bit address past the card), and the commands the family lacks.
FAMILIES = {
    "eeprom24c16": dict(atr=storage_atr(0x0D), size=2048, write_at=0x7F0),
    "eeprom24c64": dict(atr=storage_atr(0x0E), size=8192, write_at=0x1FF0),
    "flash45db041": dict(atr=own_atr(20), size=540672, write_at=0x0200, long_at=0x07FF00),
    # Writes only clear bits, in its user memory without a code; the erase
    # of a byte (back to FF) needs the 16-bit code.
    "card416": dict(atr=own_atr(11), size=52, write_at=0x10, erase_bits=[0x80, 0x88],
                    code=(0x00, [0x12, 0x34], 0x63C3, [0xFF, 0xFF]),
                    before_code=[("a write that only clears bits", [0x5A, 0xC3], 0x9000),
                                 ("a write that needs an erase", [0xFF, 0xFF], 0x6982)],
                    identification=[0x81, 0x24], user_bit=0x60, bits_end=416,
                    lacks=[PROTECTED_READ, AUTHENTICATE, CONTROL_WRITE]),
    "counter128": dict(atr=own_atr(12), size=16, write_at=None,
                       identification=[0x28, 0x0C], user_bit=0x70, bits_end=128,
                       lacks=[update(0x08, [0x00]), VERIFY_ANY, PROTECTED_READ]),
    "at88sc1604": dict(atr=own_atr(18), size=2048, write_at=30,
                       code=(0x00, [0x12, 0x3F], 0x63C7, [0x12, 0x30]),
                       # zone 1's write code, after the security code
                       also=[verify(0x12, [0x12, 0x31])],
                       identification=[0x8C, 0x5C], bits_end=16384,
                       lacks=[PROTECTED_READ, AUTHENTICATE, CONTROL_WRITE]),
    "at88sc1608": dict(atr=own_atr(21), size=2176, write_at=0x40,
                       code=(0x03, [0x01, 0x02, 0x03], 0x63C7, [0xFF, 0xFF, 0xFF]),
                       # a wrong seed, then the fresh card's seed
                       authenticate=([0x01] * 8, [0xFF] * 8),
                       lacks=[READ_BITS, FUSE_CONTACT, PROTECTED_READ]),
}
for _family in FAMILIES.values():
    _family.setdefault("lacks", [VERIFY_ANY, READ_BITS, PROTECTED_READ, FUSE_CONTACT])




def expect(conn, what, apdu, sw, data=None):
    """One command: the status word and, where given, the data answered."""
    got, sw1, sw2 = conn.transmit(apdu)
    got_sw = (sw1 << 8) | sw2
    check(what, got_sw == sw and (data is None or got == data), "%04X %s" % (got_sw, hexs(got)))
    return got


def run(conn, name, f):
    atr = conn.getATR()
    check("%s: its own answer to reset %s" % (name, hexs(f["atr"])), atr == f["atr"], hexs(atr))
    size = f["size"]

    expect(conn, name + ": READ BINARY in range", read(0, 8), 0x9000)
    if size < 0x10000:
        expect(conn, name + ": READ BINARY past the end: 2 bytes and 6282", read(size - 2, 8),
               0x6282)
        expect(conn, name + ": READ BINARY beyond the memory: 6B00", read(size, 1), 0x6B00)
    else:
        expect(conn, name + ": long read past the end: 2 bytes and 6282",
               read_long(size - 2, 8), 0x6282)
        expect(conn, name + ": long read beyond the memory: 6B00", read_long(size, 1), 0x6B00)

    code = f.get("code")
    at = f["write_at"]
    if at is not None and code is not None:
        kept = expect(conn, name + ": the bytes before any write", read(at, 2), 0x9000)
        for what, data, sw in f.get("before_code", [("a write", [0x5A, 0xC3], 0x6982)]):
            expect(conn, "%s: %s before the code: %04X" % (name, what, sw), update(at, data), sw,
                   [])
            if sw == 0x9000:
                kept = data
        for bit in f.get("erase_bits", [])[:1]:
            expect(conn, name + ": erase before the code: 6982", erase_bit(bit), 0x6982, [])
        expect(conn, name + ": a refused write leaves the bytes", read(at, 2), 0x9000, kept)
    if code is not None:
        p2, wrong, wrong_sw, right = code
        expect(conn, name + ": VERIFY with a wrong code: %04X" % wrong_sw, verify(p2, wrong),
               wrong_sw, [])
        expect(conn, name + ": VERIFY with the right code", verify(p2, right), 0x9000, [])
        for apdu in f.get("also", []):
            expect(conn, name + ": VERIFY P2 %02X" % apdu[3], apdu, 0x9000, [])
    for bit in f.get("erase_bits", []):
        expect(conn, name + ": erase the byte of bit %d" % bit, erase_bit(bit), 0x9000, [])
    if f.get("erase_bits"):
        expect(conn, name + ": the bytes read FF", read(at, 2), 0x9000, [0xFF, 0xFF])
    data = [0xA5, 0x3C]
    if at is not None:
        expect(conn, name + ": UPDATE BINARY", update(at, data), 0x9000, [])
        expect(conn, name + ": read back", read(at, 2), 0x9000, data)
    if "long_at" in f:
        at = f["long_at"]
        expect(conn, name + ": update at a long address", update_long(at, data), 0x9000, [])
        expect(conn, name + ": read back at the long address", read_long(at, 2), 0x9000, data)
        expect(conn, name + ": long update past the end: 6A82", update_long(size - 1, data),
               0x6A82)
    elif at is not None:
        expect(conn, name + ": UPDATE BINARY past the end: 6A82", update(size - 1, data), 0x6A82)

    if "identification" in f:
        ident = identification(f)
        expect(conn, name + ": read bits of the identification", read_bits(0, len(ident)), 0x9000,
               ident)
        expect(conn, name + ": read bits beyond the card: 6B00", read_bits(f["bits_end"], 1),
               0x6B00)
        fixed = ident.index(1)  # the identification never changes
        expect(conn, name + ": writing an identification bit to 0: 6581",
               write_bits(fixed, [0x00]), 0x6581, [])
        expect(conn, name + ": the identification is intact", read_bits(0, len(ident)), 0x9000,
               ident)
    if "user_bit" in f:
        bit = f["user_bit"]
        expect(conn, name + ": write a user bit to 0", write_bits(bit, [0x00]), 0x9000, [])
        expect(conn, name + ": the bit reads 0", read_bits(bit, 1), 0x9000, [0x00])

    if "authenticate" in f:
        wrong, right = f["authenticate"]
        random = [0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE]
        expect(conn, name + ": authenticate with a wrong seed: 63C7, 7 attempts left",
               [0xFF, 0x88, 0x00, 0x00, 0x10] + random + wrong, 0x63C7, [])
        expect(conn, name + ": authenticate with the card's seed",
               [0xFF, 0x88, 0x00, 0x00, 0x10] + random + right, 0x9000, [])

    for apdu in f["lacks"] + [GET_DATA]:
        expect(conn, name + ": %02X %02X, which the family lacks: 6A81" % (apdu[0], apdu[1]),
               apdu, 0x6A81, [])


def main():
    prefix = sys.argv[1]
    names = sys.argv[2:] or list(FAMILIES)
    for name in names:
        conn = connect("%s %s " % (prefix, name))
        if conn is None:
            continue
        try:
            run(conn, name, FAMILIES[name])
        finally:
            conn.disconnect()
    return summary("families")


if __name__ == "__main__":
    sys.exit(main())
