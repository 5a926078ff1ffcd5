#!/usr/bin/env python3
"""Waits until pcscd reports a reader's slot in the state wanted.

usage: reader_state.py READER_PREFIX (present ATR_HEX | no-card) SECONDS

"present": a card with that answer to reset is in the reader; "no-card":
pcscd reports no card there (the reader empty, unavailable or in an
unknown state). Prints each state seen and how long it took; exits 0 when
the state came within SECONDS, 1 otherwise.
"""
import sys
import time

from smartcard.scard import (SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_STATE_EMPTY,
                             SCARD_STATE_MUTE, SCARD_STATE_PRESENT, SCARD_STATE_UNAVAILABLE,
                             SCARD_STATE_UNAWARE, SCARD_STATE_UNKNOWN, SCardEstablishContext,
                             SCardGetStatusChange, SCardListReaders, SCardReleaseContext)


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    prefix, want = sys.argv[1], sys.argv[2]
    atr = bytes.fromhex(sys.argv[3]) if want == "present" else None
    limit = float(sys.argv[-1])
    rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    if rv != SCARD_S_SUCCESS:
        print("no context: %x" % rv)
        return 1
    start = time.monotonic()
    last = None
    try:
        while time.monotonic() - start < limit:
            rv, names = SCardListReaders(ctx, [])
            name = next((n for n in names if n.startswith(prefix)), None) if rv == 0 else None
            if name is None:
                state, card = "reader not listed", None
                if want == "no-card":
                    print("%.1f s: %s" % (time.monotonic() - start, state))
                    return 0
            else:
                rv, states = SCardGetStatusChange(ctx, 0, [(name, SCARD_STATE_UNAWARE)])
                event, card = (states[0][1], bytes(states[0][2])) if rv == 0 else (0, None)
                present = bool(event & SCARD_STATE_PRESENT) and not event & SCARD_STATE_MUTE
                state = "0x%x%s" % (event, " card " + card.hex() if present else "")
                if want == "present" and present and card == atr:
                    print("%.1f s: %s" % (time.monotonic() - start, state))
                    return 0
                no_card = event & (SCARD_STATE_EMPTY | SCARD_STATE_UNAVAILABLE |
                                   SCARD_STATE_UNKNOWN | SCARD_STATE_MUTE) or not present
                if want == "no-card" and no_card:
                    print("%.1f s: %s" % (time.monotonic() - start, state))
                    return 0
            if state != last:
                print("%.1f s: %s" % (time.monotonic() - start, state))
                last = state
            time.sleep(0.1)
    finally:
        SCardReleaseContext(ctx)
    print("not %s within %s s" % (want, limit))
    return 1


if __name__ == "__main__":
    sys.exit(main())
