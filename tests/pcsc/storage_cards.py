#!/usr/bin/env python3
"""Reads, writes, verifies and dumps memory cards through pcscd with pyscard,
using the storage-card commands the reader driver answers.

usage: storage_cards.py READER_PREFIX KIND   (KIND: sle4442 or sle4428)
Exits 0 when every check holds; prints each check.
"""
import sys

from pcsc_check import check, connect, hexs, summary

STORAGE_ATR_HEAD = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06]

# kind: (standard byte, memory size, code, a wrong code, attempts left after one wrong
# try, two bytes with protection flags: address and the answer expected)
CARDS = {
    "sle4442": (0x0F, 256, [0xFF, 0xFF, 0xFF], [0x01, 0x02, 0x03], 2,
                (0x00, [0xA2, 0x01, 0x13, 0x01])),
    "sle4428": (0x10, 1024, [0xFF, 0xFF], [0x12, 0x34], 7, (0x40, [0x48, 0x01, 0x65, 0x01])),
}




def send(conn, apdu):
    data, sw1, sw2 = conn.transmit(apdu)
    return data, (sw1 << 8) | sw2


def main():
    prefix, kind = sys.argv[1], sys.argv[2]
    bus, size, code, wrong, left, (flags_at, flags) = CARDS[kind]
    conn = connect(prefix)
    if conn is None:
        return 1

    atr = conn.getATR()
    tck = 0
    for b in atr[1:-1]:
        tck ^= b
    check("storage-card ATR with the bus byte %02X" % bus,
          atr[:12] == STORAGE_ATR_HEAD and len(atr) == 20 and atr[12] == bus
          and atr[13:19] == [0] * 6 and atr[19] == tck, hexs(atr))

    data, sw = send(conn, [0xFF, 0xB0, 0x00, 0x00, 0x04])
    check("read before the code", sw == 0x9000 and len(data) == 4, "%04X %s" % (sw, hexs(data)))

    data, sw = send(conn, [0xFF, 0xD6, 0x00, 0x40, 0x02, 0x11, 0x22])
    check("write before the code is refused with 6982", sw == 0x6982, "%04X" % sw)

    data, sw = send(conn, [0xFF, 0x20, 0x00, 0x00, len(wrong)] + wrong)
    check("wrong code answers 63C%d" % left, sw == 0x63C0 + left, "%04X" % sw)

    data, sw = send(conn, [0xFF, 0x20, 0x00, 0x00, len(code)] + code)
    check("right code", sw == 0x9000, "%04X" % sw)

    hello = list(b"Hello")
    data, sw = send(conn, [0xFF, 0xD6, 0x00, 0x40, len(hello)] + hello)
    check("write", sw == 0x9000, "%04X" % sw)

    data, sw = send(conn, [0xFF, 0xB0, 0x00, 0x40, len(hello)])
    check("read back", sw == 0x9000 and data == hello, "%04X %s" % (sw, hexs(data)))

    dump = []
    for address in range(0, size, 256):
        data, sw = send(conn, [0xFF, 0xB0, address >> 8, address & 0xFF, 0x00])
        if sw != 0x9000:
            break
        dump += data
    check("dump of %d bytes" % size, len(dump) == size and dump[0x40:0x45] == hello,
          "%d bytes, last status %04X" % (len(dump), sw))

    data, sw = send(conn, [0xFF, 0xB0, (size - 2) >> 8, (size - 2) & 0xFF, 0x08])
    check("read past the end: 2 bytes and 6282", sw == 0x6282 and len(data) == 2, "%04X" % sw)

    data, sw = send(conn, [0xFF, 0xB0, size >> 8, size & 0xFF, 0x01])
    check("read beyond the memory: 6B00", sw == 0x6B00, "%04X" % sw)

    data, sw = send(conn, [0xFF, 0x30, 0x00, flags_at, 0x02])
    check("bytes with protection flags", sw == 0x9000 and data == flags,
          "%04X %s" % (sw, hexs(data)))

    conn.disconnect()
    return summary(kind)


if __name__ == "__main__":
    sys.exit(main())
