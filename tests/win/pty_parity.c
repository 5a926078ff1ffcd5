/* Preloaded into Wine for the Windows tests (scripts/windows-test.sh).
 *
 * The virtual reader's serial line is a Linux pseudo-terminal, whose driver
 * drops the parity-enable bit of every setting it is given; the C library
 * then reports the whole tcsetattr as invalid, so Wine's SetCommState fails
 * for any parity but none. A real port keeps the bit. This wrapper lets a
 * tcsetattr that lost nothing but that bit succeed (the settings are in
 * force by then); every other outcome is passed on as it is.
 *
 * Built for both Wine loaders (64-bit and 32-bit) without C library
 * headers, so the 32-bit build needs no 32-bit development files. */

typedef unsigned int flag_word;

/* The C library's struct termios on Linux (x86 and x86-64), with room to
 * spare. */
struct line_settings {
    flag_word iflag, oflag, cflag, lflag;
    unsigned char line;
    unsigned char cc[32];
    unsigned int ispeed, ospeed;
    unsigned int spare[8];
};

#define PARITY_ENABLE 0400u      /* PARENB */
#define INVALID_ARGUMENT 22      /* EINVAL */
#define NEXT_OBJECT ((void*)-1l) /* RTLD_NEXT */

extern void* dlsym(void* handle, const char* name);
extern int* __errno_location(void);
extern int tcgetattr(int fd, struct line_settings* settings);

typedef int set_function(int fd, int when, const struct line_settings* settings);

int tcsetattr(int fd, int when, const struct line_settings* settings) {
    static set_function* next;
    struct line_settings now;
    int result;
    if (next == 0) {
        void* found = dlsym(NEXT_OBJECT, "tcsetattr");
        __builtin_memcpy(&next, &found, sizeof next);
        if (next == 0) return -1;
    }
    result = next(fd, when, settings);
    if (result == 0 || *__errno_location() != INVALID_ARGUMENT) return result;
    if ((settings->cflag & PARITY_ENABLE) == 0) return result;
    if (tcgetattr(fd, &now) != 0) return result;
    if (((now.cflag ^ settings->cflag) & ~PARITY_ENABLE) != 0) return result;
    if (now.iflag != settings->iflag || now.lflag != settings->lflag) return result;
    return 0;
}
