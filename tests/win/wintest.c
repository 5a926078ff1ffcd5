/* Windows test program: loads divor.dll at run time, as an application
 * does, and drives its exports against virtual readers served on the Linux
 * side (tests/win/win_host.cpp):
 *
 *   COM1  sound reader, iso7816 card
 *   COM2  a reader whose answers stop after the LEN byte
 *   COM3  sle4442 card (optional: --mem COM3)
 *   usb0  sound reader on the USB link, iso7816 card; F0 53 .. unanswered
 *   --net rfc2217://HOST:PORT, socket://HOST:PORT  iso7816 card behind the
 *         virtual reader's own TCP server (Winsock)
 *
 * Usage: wintest.exe DLL [--mem PORT] [--net NAME]... [--no-readers] [--speed]
 * --speed prints the DES and triple-DES throughput of long runs instead
 * (each size's fastest of 31 slices of about 2 ms, as bench/crypto_bench
 * measures the Linux library).
 * Prints one line per failed check, a line per test, and finally
 * "N passed, N failed"; exits non-zero on any failure. */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "divor.h"

/* ------------------------------------------------------------ the library */

/* Each pointer has the type of the declaration in divor.h, calling
 * convention included, so a mismatch with the DLL shows as a failure here. */
static struct {
    __typeof__(CT_open)* CT_open;
    __typeof__(CT_close)* CT_close;
    __typeof__(CT_version)* CT_version;
    __typeof__(ICC_reset)* ICC_reset;
    __typeof__(ICC_tsi_api)* ICC_tsi_api;
    __typeof__(ICC_tsi_apiVB)* ICC_tsi_apiVB;
    __typeof__(BinToCHex)* BinToCHex;
    __typeof__(MEM_SetType)* MEM_SetType;
    __typeof__(MEM_GetType)* MEM_GetType;
    __typeof__(ICC_read_bin)* ICC_read_bin;
    __typeof__(ICC_write_bin)* ICC_write_bin;
    __typeof__(ICC_verify)* ICC_verify;
    __typeof__(SHA1M)* SHA1M;
    __typeof__(SingleDES)* SingleDES;
    __typeof__(TripleDES)* TripleDES;
} api;

static HMODULE g_dll;

static int Resolve(void* slot, size_t size, const char* name) {
    FARPROC f = GetProcAddress(g_dll, name);
    if (f == NULL) return 0;
    memcpy(slot, &f, size);
    return 1;
}

#define RESOLVE(name) ok = Resolve(&api.name, sizeof api.name, #name) && ok

/* ------------------------------------------------------------ the harness */

static int g_passed, g_failed, g_test_failures;

static void Fail(const char* test, int line, const char* what) {
    printf("  FAIL %s (line %d): %s\n", test, line, what);
    ++g_test_failures;
}

#define CHECK(cond)                                  \
  do {                                               \
    if (!(cond)) Fail(g_test_name, __LINE__, #cond); \
  } while (0)
#define CHECK_SW(got, want)                                               \
  do {                                                                    \
    long got_ = (long)(got), want_ = (long)(want);                        \
    if (got_ != want_) {                                                  \
      char msg_[96];                                                      \
      snprintf(msg_, sizeof msg_, "%s = 0x%04lX, want 0x%04lX", #got,     \
               (unsigned long)got_ & 0xFFFFFFFFul, (unsigned long)want_); \
      Fail(g_test_name, __LINE__, msg_);                                  \
    }                                                                     \
  } while (0)

static const char* g_test_name = "";

static void Run(const char* name, void (*test)(void)) {
    g_test_name = name;
    g_test_failures = 0;
    test();
    if (g_test_failures == 0) {
        ++g_passed;
        printf("ok   %s\n", name);
    } else {
        ++g_failed;
        printf("FAIL %s\n", name);
    }
    fflush(stdout);
}

static void Skip(const char* name, const char* why) {
    printf("skip %s: %s\n", name, why);
}

static const char kBanner[] = "divor reader library version 1.0.0";

/* -------------------------------------------------- no reader needed */

static void TestText(void) {
    static const uint8_t bytes[] = {0x01, 0xAB, 0xFF, 0x00};
    char out[16];
    memset(out, 'x', sizeof out);
    CHECK(api.BinToCHex(out, bytes, 4) == out);
    CHECK(strcmp(out, "01ABFF00") == 0);
}

static void TestSha1(void) {
    /* FIPS 180-2, appendix A.1: "abc" */
    static const uint8_t want[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                     0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    uint8_t digest[20];
    memset(digest, 0, sizeof digest);
    api.SHA1M((const uint8_t*)"abc", 3, digest);
    CHECK(memcmp(digest, want, sizeof want) == 0);
}

/* Long ECB runs (the path that takes 256 blocks at a time where the
 * processor allows it) against the same blocks one 8-byte call at a time,
 * with a known answer first; at odd addresses and in place. */
static void TestDesRuns(void) {
    static const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    /* FIPS 81, appendix B: "Now is t" under 0123456789ABCDEF. */
    static const uint8_t now[8] = {0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74};
    static const uint8_t want[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
    static const uint32_t blocks[] = {1, 63, 64, 255, 256, 257, 300, 512, 1000, 1024};
    static uint8_t data[8 * 1024 + 16], out[8 * 1024 + 16], place[8 * 1024 + 16], one[8], tmp[8];
    uint32_t i, k, b;
    int triple, enc, off;
    for (i = 0; i < 1024; ++i) memcpy(data + 8 * i + 3, now, 8);
    CHECK(api.SingleDES(1, key, 8 * 1024, data + 3, out + 1) == 8 * 1024);
    for (i = 0; i < 1024; ++i) CHECK(memcmp(out + 1 + 8 * i, want, 8) == 0);
    for (i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(i * 131 + (i >> 7));
    for (triple = 0; triple < 2; ++triple) {
        for (enc = 0; enc < 2; ++enc) {
            for (k = 0; k < sizeof blocks / sizeof blocks[0]; ++k) {
                for (off = 0; off < 2; ++off) {
                    const uint32_t n = blocks[k];
                    __typeof__(SingleDES)* f = triple ? api.TripleDES : api.SingleDES;
                    uint8_t* in = data + off;
                    memcpy(place + off, in, 8 * n); /* in place, on a copy */
                    f(enc, key, 8 * n, in, out + 8 + off);
                    f(enc, key, 8 * n, place + off, place + off);
                    for (b = 0; b < n; ++b) {
                        memcpy(tmp, in + 8 * b, 8);
                        f(enc, key, 8, tmp, one);
                        if (memcmp(one, out + 8 + off + 8 * b, 8) != 0 ||
                            memcmp(one, place + off + 8 * b, 8) != 0) {
                            CHECK(!"a block of a long run differs from the same block alone");
                            b = n;
                            k = sizeof blocks / sizeof blocks[0] - 1;
                        }
                    }
                }
            }
        }
    }
}

/* Seconds of the fastest of 31 slices of `calls` calls each. */
static double SliceSeconds(int triple, uint32_t len, uint8_t* in, uint8_t* out, long calls) {
    static const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    LARGE_INTEGER f, t0, t1;
    double best = 1e30;
    int round;
    long c;
    QueryPerformanceFrequency(&f);
    for (round = 0; round < 31; ++round) {
        QueryPerformanceCounter(&t0);
        for (c = 0; c < calls; ++c) {
            if (triple) {
                api.TripleDES(1, key, len, in, out);
            } else {
                api.SingleDES(1, key, len, in, out);
            }
        }
        QueryPerformanceCounter(&t1);
        {
            const double s = (double)(t1.QuadPart - t0.QuadPart) / (double)f.QuadPart;
            if (s < best) best = s;
        }
    }
    return best;
}

static int Speed(void) {
    static const uint32_t sizes[] = {8, 64, 1024, 2048, 8000, 65536, 1048576};
    uint8_t* in = (uint8_t*)malloc(1048576 + 16);
    uint8_t* out = (uint8_t*)malloc(1048576 + 16);
    int triple;
    size_t k;
    if (in == NULL || out == NULL) return 1;
    for (k = 0; k < 1048576 + 16; ++k) in[k] = (uint8_t)(k * 131 + 7);
    for (triple = 0; triple < 2; ++triple) {
        for (k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
            long calls = 1;
            double s;
            /* Calls that take about 2 ms. */
            while ((s = SliceSeconds(triple, sizes[k], in, out, calls)) < 0.0005) {
                calls *= 4;
            }
            calls = (long)((double)calls * 0.002 / s) + 1;
            s = SliceSeconds(triple, sizes[k], in, out, calls);
            printf("%-9s %8lu B %10.1f MB/s\n", triple ? "TripleDES" : "SingleDES",
                   (unsigned long)sizes[k], (double)sizes[k] * (double)calls / s / 1e6);
        }
    }
    free(in);
    free(out);
    return 0;
}

static void TestRefusedOpens(void) {
    static const struct {
        const char* port;
        int32_t param;
    } cases[] = {
        {"usb", 1},      {"usbx", 1},          {"usb-1", 1}, {"usb7", 1}, /* no device 7 */
        {"COM42", 9600}, {"NOSUCHPORT", 9600},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int32_t h = api.CT_open(cases[i].port, cases[i].param);
        if (h != -1) {
            char msg[64];
            snprintf(msg, sizeof msg, "CT_open(\"%s\") gave a handle", cases[i].port);
            Fail(g_test_name, __LINE__, msg);
            api.CT_close(h);
        }
    }
    CHECK(api.CT_open(NULL, 9600) == -1);
}

static void TestBadHandles(void) {
    static const int32_t handles[] = {-1, 0, 0x12345678};
    uint8_t len = 0, resp[256], type = 0;
    size_t i;
    for (i = 0; i < sizeof handles / sizeof handles[0]; ++i) {
        const int32_t h = handles[i];
        CHECK(api.CT_close(h) == -1);
        CHECK_SW(api.CT_version(h, &len, resp), 0xFFFF);
        CHECK_SW(api.MEM_SetType(h, 10), 0xFFFF);
        CHECK_SW(api.MEM_GetType(h, &type), 0xFFFF);
    }
}

/* ------------------------------------------------------- serial link */

static int32_t OpenOrFail(const char* port, int32_t param) {
    const int32_t h = api.CT_open(port, param);
    if (h == -1) {
        char msg[64];
        snprintf(msg, sizeof msg, "CT_open(\"%s\", %ld) failed", port, (long)param);
        Fail(g_test_name, __LINE__, msg);
    }
    return h;
}

static void TestLineSettings(void) {
    /* The reader reports what the Windows serial layer set on the line:
     * baud rate, data bits, odd parity, two stop bits, input parity check,
     * XON/XOFF out, XON/XOFF in. (Its pseudo-terminal cannot show the
     * parity-enable bit itself; checking without odd parity is even.) */
    static const int32_t rates[] = {9600, 115200, 38400};
    static const uint8_t report[] = {0xF0, 0x4C, 0x00, 0x00, 0x00};
    size_t i;
    for (i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        uint8_t len = 0, resp[256];
        uint32_t baud;
        const int32_t h = OpenOrFail("COM1", rates[i]);
        if (h == -1) continue;
        CHECK_SW(api.ICC_tsi_api(h, sizeof report, report, &len, resp), 0x9000);
        CHECK(len == 10);
        baud = (uint32_t)resp[0] << 24 | (uint32_t)resp[1] << 16 | (uint32_t)resp[2] << 8 | resp[3];
        CHECK_SW(baud, rates[i]);
        CHECK(resp[4] == 8);                 /* data bits */
        CHECK(resp[5] == 0 && resp[7] == 1); /* even parity, checked on input */
        CHECK(resp[6] == 0);                 /* one stop bit */
        CHECK(resp[8] == 0 && resp[9] == 0); /* no XON/XOFF */
        CHECK(api.CT_close(h) == 0);
    }
}

static void TestSerialSession(void) {
    static const uint8_t atr[] = {0x3B, 0x02, 0x14, 0x50};
    static const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};
    static const uint8_t read[] = {0x00, 0xB0, 0x00, 0x04, 0x08};
    uint8_t len = 0, resp[256];
    int32_t len32 = 0, i;
    char text[600];
    const int32_t h = OpenOrFail("COM1", 9600);
    if (h == -1) return;

    CHECK_SW(api.CT_version(h, &len, resp), 0x9000);
    CHECK(len == 34);
    CHECK(memcmp(resp, kBanner, 34) == 0);

    CHECK_SW(api.ICC_reset(h, &len, resp), 0x9000);
    CHECK(len == sizeof atr && memcmp(resp, atr, sizeof atr) == 0);

    CHECK_SW(api.ICC_tsi_api(h, sizeof select, select, &len, resp), 0x9000);
    CHECK_SW(api.ICC_tsi_api(h, sizeof read, read, &len, resp), 0x9000);
    CHECK(len == 8);
    for (i = 0; i < 8 && i < len; ++i) CHECK(resp[i] == 4 + i);

    /* Text form: the card echoes the data of 80 EE. */
    CHECK_SW(api.ICC_tsi_apiVB(h, 0, "80EE000003A1B2C3", &len32, text), 0x9000);
    CHECK(len32 == 6);
    CHECK(strncmp(text, "A1B2C3", 6) == 0);

    CHECK_SW(api.MEM_SetType(h, 10), 0x9000);
    CHECK(api.CT_close(h) == 0);
    /* The handle is gone after closing. */
    CHECK_SW(api.CT_version(h, &len, resp), 0xFFFF);
}

static void TestByteTimeout(void) {
    /* COM2 stops after NAD PCB LEN: the first data byte is waited for one
     * second. A command it leaves unanswered costs the three NAD attempts. */
    static const struct {
        uint8_t cmd[5];
        DWORD min_ms, max_ms;
    } cases[] = {
        {{0x80, 0x19, 0x00, 0x00, 0x00}, 800, 2000},
        {{0xF0, 0x53, 0x00, 0x00, 0x00}, 2700, 4500},
    };
    size_t i;
    const int32_t h = OpenOrFail("COM2", 9600);
    if (h == -1) return;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint8_t len = 0xAA, resp[256];
        const DWORD start = GetTickCount();
        const int32_t sw = api.ICC_tsi_api(h, 5, cases[i].cmd, &len, resp);
        const DWORD took = GetTickCount() - start;
        CHECK_SW(sw, 0xFFFF);
        CHECK(len == 0);
        if (took < cases[i].min_ms || took > cases[i].max_ms) {
            char msg[96];
            snprintf(msg, sizeof msg, "command %02X %02X took %lu ms, want %lu..%lu",
                     cases[i].cmd[0], cases[i].cmd[1], (unsigned long)took,
                     (unsigned long)cases[i].min_ms, (unsigned long)cases[i].max_ms);
            Fail(g_test_name, __LINE__, msg);
        }
    }
    CHECK(api.CT_close(h) == 0);
}

/* ---------------------------------------------------------- USB link */

static void TestUsbSession(void) {
    static const uint8_t atr[] = {0x3B, 0x02, 0x14, 0x50};
    static const uint8_t echo[] = {0x80, 0xEE, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t len = 0, resp[256];
    const int32_t h = OpenOrFail("usb0", 1);
    if (h == -1) return;

    /* On this link the reader's own version text is passed on. */
    CHECK_SW(api.CT_version(h, &len, resp), 0x9000);
    CHECK(len > 0 && !(len == 34 && memcmp(resp, kBanner, 34) == 0));

    CHECK_SW(api.ICC_reset(h, &len, resp), 0x9000);
    CHECK(len == sizeof atr && memcmp(resp, atr, sizeof atr) == 0);

    CHECK_SW(api.ICC_tsi_api(h, sizeof echo, echo, &len, resp), 0x9000);
    CHECK(len == 4 && memcmp(resp, echo + 5, 4) == 0);
    CHECK(api.CT_close(h) == 0);
}

static void TestUsbSharing(void) {
    /* Two shared openers (names in any letter case) both reach the reader;
     * an exclusive opener does once they are closed. (Wine does not hold
     * devices to their share modes, so refusals are not seen here.) */
    uint8_t len = 0, resp[256];
    int32_t a, b;
    a = OpenOrFail("USB0", 1);
    b = OpenOrFail("Usb0", 1);
    if (a != -1) CHECK_SW(api.CT_version(a, &len, resp), 0x9000);
    if (b != -1) CHECK_SW(api.CT_version(b, &len, resp), 0x9000);
    if (a != -1) CHECK(api.CT_close(a) == 0);
    if (b != -1) CHECK(api.CT_close(b) == 0);
    a = OpenOrFail("usb0", 0);
    if (a != -1) CHECK_SW(api.CT_version(a, &len, resp), 0x9000);
    if (a != -1) CHECK(api.CT_close(a) == 0);
}

static void TestUsbSilentReader(void) {
    /* A USB reader that never answers: the read waits out the link's answer
     * time (one minute, as on POSIX) and the exchange ends with 0xFFFF; it is
     * not read again a hundred times. The next command gets its own answer. */
    static const uint8_t silent[] = {0xF0, 0x53, 0x00, 0x00, 0x00};
    uint8_t len = 0xAA, resp[256];
    DWORD start, took;
    const int32_t h = OpenOrFail("usb0", 0);
    if (h == -1) return;
    start = GetTickCount();
    CHECK_SW(api.ICC_tsi_api(h, sizeof silent, silent, &len, resp), 0xFFFF);
    took = GetTickCount() - start;
    CHECK(len == 0);
    if (took < 55000 || took > 90000) {
        char msg[64];
        snprintf(msg, sizeof msg, "a silent reader took %lu ms, want 55000..90000",
                 (unsigned long)took);
        Fail(g_test_name, __LINE__, msg);
    }
    CHECK_SW(api.ICC_reset(h, &len, resp), 0x9000);
    CHECK(len == 4);
    CHECK(api.CT_close(h) == 0);
}

/* ------------------------------------------------------ memory card */

static const char* g_mem_port;

static void TestMemoryCard(void) {
    static const uint8_t data[4] = {0x5A, 0xC3, 0x00, 0xFF};
    uint8_t type = 0, code[3] = {0xFF, 0xFF, 0xFF}, back[4];
    const int32_t h = OpenOrFail(g_mem_port, 9600);
    if (h == -1) return;
    CHECK_SW(api.MEM_GetType(h, &type), 0x9000);
    CHECK(type == 10);
    CHECK_SW(api.ICC_verify(h, 3, code), 0x9000);
    CHECK_SW(api.ICC_write_bin(h, 64, 4, data), 0x9000);
    memset(back, 0, sizeof back);
    CHECK_SW(api.ICC_read_bin(h, 64, 4, back), 0x9000);
    CHECK(memcmp(back, data, sizeof data) == 0);
    CHECK(api.CT_close(h) == 0);
}

/* ------------------------------------------------------------ network */

static const char* g_net[4];
static int g_net_count;

/* Each server address opens like a serial port and carries the same
 * exchanges; 0xFF (the Telnet escape) crosses both ways unchanged. */
static void TestNetworkSession(void) {
    static const uint8_t atr[] = {0x3B, 0x02, 0x14, 0x50};
    int n;
    for (n = 0; n < g_net_count; ++n) {
        uint8_t len = 0, resp[256];
        int32_t len32 = 0;
        char text[600];
        const int32_t h = OpenOrFail(g_net[n], 9600);
        if (h == -1) continue;
        CHECK_SW(api.CT_version(h, &len, resp), 0x9000);
        CHECK(len == 34 && memcmp(resp, kBanner, 34) == 0);
        CHECK_SW(api.ICC_reset(h, &len, resp), 0x9000);
        CHECK(len == sizeof atr && memcmp(resp, atr, sizeof atr) == 0);
        CHECK_SW(api.ICC_tsi_apiVB(h, 0, "80EE000004FF00FFA5", &len32, text), 0x9000);
        CHECK(len32 == 8 && strncmp(text, "FF00FFA5", 8) == 0);
        CHECK(api.CT_close(h) == 0);
        CHECK_SW(api.CT_version(h, &len, resp), 0xFFFF);
    }
}

/* Nobody serves the port: refused at once, not after a TCP timeout. */
static void TestNetworkRefused(void) {
    static const char* const names[] = {"socket://127.0.0.1:1", "rfc2217://127.0.0.1:1",
                                        "socket://127.0.0.1", "rfc2217://[::1"};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const DWORD start = GetTickCount();
        CHECK(api.CT_open(names[i], 9600) == -1);
        CHECK(GetTickCount() - start < 1500);
    }
}

/* --------------------------------------------------------------- main */

int main(int argc, char** argv) {
    int readers = 1, speed = 0, i, ok = 1;
    if (argc < 2) {
        fprintf(stderr, "usage: %s DLL [--mem PORT] [--net NAME]... [--no-readers]\n", argv[0]);
        return 2;
    }
    for (i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--mem") == 0 && i + 1 < argc) {
            g_mem_port = argv[++i];
        } else if (strcmp(argv[i], "--net") == 0 && i + 1 < argc && g_net_count < 4) {
            g_net[g_net_count++] = argv[++i];
        } else if (strcmp(argv[i], "--no-readers") == 0) {
            readers = 0;
        } else if (strcmp(argv[i], "--speed") == 0) {
            speed = 1;
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IONBF, 0);

    g_dll = LoadLibraryA(argv[1]);
    if (g_dll == NULL) {
        printf("cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        printf("0 passed, 1 failed\n");
        return 1;
    }
    RESOLVE(CT_open);
    RESOLVE(CT_close);
    RESOLVE(CT_version);
    RESOLVE(ICC_reset);
    RESOLVE(ICC_tsi_api);
    RESOLVE(ICC_tsi_apiVB);
    RESOLVE(BinToCHex);
    RESOLVE(MEM_SetType);
    RESOLVE(MEM_GetType);
    RESOLVE(ICC_read_bin);
    RESOLVE(ICC_write_bin);
    RESOLVE(ICC_verify);
    RESOLVE(SHA1M);
    RESOLVE(SingleDES);
    RESOLVE(TripleDES);
    if (!ok) {
        printf("FAIL exports: a name is missing from %s\n", argv[1]);
        printf("0 passed, 1 failed\n");
        return 1;
    }
    if (speed) return Speed();
    ++g_passed;
    printf("ok   exports\n");

    Run("text", TestText);
    Run("sha1", TestSha1);
    Run("des runs", TestDesRuns);
    Run("refused opens", TestRefusedOpens);
    Run("bad handles", TestBadHandles);
    if (readers) {
        Run("line settings", TestLineSettings);
        Run("serial session", TestSerialSession);
        Run("byte timeout", TestByteTimeout);
        Run("usb session", TestUsbSession);
        Run("usb sharing", TestUsbSharing);
        Run("usb silent reader", TestUsbSilentReader);
        Run("network refused", TestNetworkRefused);
        if (g_net_count > 0) {
            Run("network session", TestNetworkSession);
        } else {
            Skip("network session", "no --net server given");
        }
        if (g_mem_port != NULL) {
            Run("memory card", TestMemoryCard);
        } else {
            Skip("memory card", "no sle4442 card model in the virtual reader");
        }
    }
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
