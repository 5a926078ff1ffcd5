#!/usr/bin/env python3
"""The driver's routes beyond the storage-card basics, through pcscd with
pyscard: select card type, VERIFY with the attempts left, raised write, the
fuse contact by command and by SCardControl, the counted erase key (on an
AT88SC102-class card); the error counter, write memory card and protection
bits (on an SLE4442-class card); an extended APDU of 300 data bytes (on the
T=0 card).

usage: routes.py AT88SC102_READER SLE4442_READER T0_READER
Exits 0 when every check holds; prints each check.
"""
import sys

from pcsc_check import check, connect, summary
from smartcard.scard import SCARD_CTL_CODE

FUSE_CONTACT = SCARD_CTL_CODE(3500)



def expect(conn, what, apdu, data, sw):
    got, sw1, sw2 = conn.transmit(apdu)
    got_sw = (sw1 << 8) | sw2
    check(what, got == data and got_sw == sw,
          "%04X %s" % (got_sw, " ".join("%02X" % b for b in got)))


def at88(prefix):
    conn = connect(prefix)
    if conn is None:
        return
    expect(conn, "select card type 14", [0xFF, 0xA4, 0x00, 0x00, 0x01, 0x0E], [], 0x9000)
    expect(conn, "type 14 reads the identification", [0xFF, 0xB0, 0x00, 0x00, 0x02],
           [0xF0, 0xF0], 0x9000)
    expect(conn, "a type without a row", [0xFF, 0xA4, 0x00, 0x00, 0x01, 0x07], [], 0x6A80)
    expect(conn, "select card type 15 again", [0xFF, 0xA4, 0x00, 0x00, 0x01, 0x0F], [], 0x9000)
    expect(conn, "VERIFY with Le: 8 attempts left",
           [0xFF, 0x20, 0x00, 0x00, 0x02, 0x12, 0x34, 0x01], [0x08], 0x9000)
    expect(conn, "read error counter", [0xFF, 0xB1, 0x00, 0x00, 0x01], [0x08], 0x9000)
    expect(conn, "raised write", [0xFF, 0x3E, 0x00, 0x88], [], 0x9000)
    expect(conn, "the bit reads 0", [0xFF, 0x34, 0x00, 0x88, 0x01], [0x00], 0x9000)
    conn.control(FUSE_CONTACT, [0x00])
    expect(conn, "fuse low: the issuer area refuses", [0xFF, 0x3E, 0x00, 0x18], [], 0x6581)
    conn.control(FUSE_CONTACT, [0x01])
    expect(conn, "fuse high: it takes the write", [0xFF, 0x3E, 0x00, 0x18], [], 0x9000)
    expect(conn, "fuse contact by command", [0xFF, 0x42, 0x00, 0x01], [], 0x9000)
    expect(conn, "counted erase key: no verdict",
           [0xFF, 0x20, 0x00, 0x34, 0x04, 0xA1, 0xB2, 0xC3, 0xD4], [], 0x6300)
    conn.disconnect()


def sle4442(prefix):
    conn = connect(prefix)
    if conn is None:
        return
    expect(conn, "wrong code", [0xFF, 0x20, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03], [], 0x63C2)
    expect(conn, "error counter: 2", [0xFF, 0xB1, 0x00, 0x00, 0x01], [0x02], 0x9000)
    expect(conn, "right code with Le: 3", [0xFF, 0x20, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0x01],
           [0x03], 0x9000)
    expect(conn, "write memory card", [0xFF, 0xD0, 0x00, 0x90, 0x02, 0xAB, 0xCD], [], 0x9000)
    expect(conn, "read it", [0xFF, 0xB0, 0x00, 0x90, 0x02], [0xAB, 0xCD], 0x9000)
    expect(conn, "protection bits", [0xFF, 0xB2, 0x00, 0x00, 0x04], [0xFF] * 4, 0x9000)
    expect(conn, "GET DATA: no identifier", [0xFF, 0xCA, 0x00, 0x00, 0x00], [], 0x6A81)
    conn.disconnect()


def t0(prefix):
    conn = connect(prefix)
    if conn is None:
        return
    apdu = [0x80, 0xEA, 0x00, 0x00, 0x00, 0x01, 0x2C] + [0x01] * 300
    expect(conn, "extended APDU of 300 data bytes", apdu, [0x01, 0x2C, 0x01, 0x2C], 0x9000)
    conn.disconnect()


def main():
    at88(sys.argv[1])
    sle4442(sys.argv[2])
    t0(sys.argv[3])
    return summary("routes")


if __name__ == "__main__":
    sys.exit(main())
