#!/usr/bin/env python3
"""Rewrites the guarded zones of AT88SC102/1604-class cards through pcscd with
pyscard, in one card session: after the code and the erase key (or the zone's
codes) the zone is rewritten; without the key the card refuses and keeps its
old data; a wrong key or code after the right one is refused.

usage: at88_cards.py READER_PREFIX KIND   (KIND: at88sc102 or at88sc1604)
Exits 0 when every check holds; prints each check.
"""
import sys

from pcsc_check import check, connect, hexs, summary

SECURITY = {"at88sc102": [0x12, 0x34], "at88sc1604": [0x12, 0x30]}
KEY1 = [0x11, 0x22, 0x33, 0x44, 0x55, 0x66]
WRONG_KEY1 = [0x11, 0x22, 0x33, 0x44, 0x55, 0x00]


def verify(p2, code):
    return [0xFF, 0x20, 0x00, p2, len(code)] + code


def update(address, data):
    return [0xFF, 0xD6, address >> 8, address & 0xFF, len(data)] + data


def read(address, n):
    return [0xFF, 0xB0, address >> 8, address & 0xFF, n]


# Byte 40 of the AT88SC102-class card is in the zone that erase key 1
# guards; byte 30 of the AT88SC1604-class card in zone 1, which its codes 1
# (write) and 2 (erase) guard. The first write programs zeros into a blank
# zone, which needs no key; the rewrite needs the erase. Each step: what,
# the APDU, the status expected and the data expected (None: not looked at).
STEPS = {
    "at88sc102": [
        ("the security code", verify(0x00, SECURITY["at88sc102"]), 0x9000, None),
        ("a first write into the blank zone", update(40, [0xAB, 0xCD]), 0x9000, None),
        ("a rewrite without the erase key is refused", update(40, [0x12, 0x34]), 0x6581, None),
        ("the old data are intact", read(40, 2), 0x9000, [0xAB, 0xCD]),
        ("the erase key, accepted", verify(0x16, KEY1), 0x9000, []),
        ("the rewrite after the code and the key", update(40, [0x12, 0x34]), 0x9000, None),
        ("read back", read(40, 2), 0x9000, [0x12, 0x34]),
        ("the erase key again", verify(0x16, KEY1), 0x9000, []),
        ("a wrong key after the right one is refused", verify(0x16, WRONG_KEY1), 0x6300, []),
        ("a rewrite after it is refused", update(40, [0x56, 0x78]), 0x6581, None),
        ("the data are intact", read(40, 2), 0x9000, [0x12, 0x34]),
    ],
    "at88sc1604": [
        ("the security code", verify(0x00, SECURITY["at88sc1604"]), 0x9000, None),
        ("zone 1's write code", verify(0x12, [0x12, 0x31]), 0x9000, None),
        ("a first write into the blank zone", update(30, [0xAB, 0xCD]), 0x9000, None),
        ("a rewrite without the erase code is refused", update(30, [0x12, 0x34]), 0x6581, None),
        ("the old data are intact", read(30, 2), 0x9000, [0xAB, 0xCD]),
        ("zone 1's erase code", verify(0x22, [0x12, 0x32]), 0x9000, None),
        ("a wrong erase code after the right one is refused", verify(0x22, [0x12, 0x3F]),
         0x63C7, None),
        ("the rewrite after the codes", update(30, [0x12, 0x34]), 0x9000, None),
        ("read back", read(30, 2), 0x9000, [0x12, 0x34]),
    ],
}




def main():
    prefix, kind = sys.argv[1], sys.argv[2]
    conn = connect(prefix)
    if conn is None:
        return 1
    for what, apdu, status, expected in STEPS[kind]:
        data, sw1, sw2 = conn.transmit(apdu)
        sw = (sw1 << 8) | sw2
        ok = sw == status and (expected is None or data == expected)
        check(what, ok, "%04X %s" % (sw, hexs(data)))
    conn.disconnect()
    return summary(kind)


if __name__ == "__main__":
    sys.exit(main())
