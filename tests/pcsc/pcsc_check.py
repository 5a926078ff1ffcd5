"""What the pyscard programs share: checks that print themselves and count
the failures, and the connection to a reader found by the start of its
name."""
from smartcard.System import readers

_failed = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (": " + detail if detail and not ok else ""))
    if not ok:
        _failed.append(what)


def failures():
    return len(_failed)


def summary(name):
    """Prints how many checks failed; the program's exit status."""
    print("%s: %d failed" % (name, failures()))
    return 1 if failures() else 0


def hexs(data):
    return " ".join("%02X" % b for b in data)


def connect(prefix):
    """A connection to the card in the first reader whose name starts with
    `prefix`, or None (a failed check) when there is none."""
    present = [str(r) for r in readers()]
    matching = [r for r in readers() if str(r).startswith(prefix)]
    if not matching:
        check("a reader named %s*" % prefix, False, " / ".join(present))
        return None
    conn = matching[0].createConnection()
    conn.connect()
    return conn
