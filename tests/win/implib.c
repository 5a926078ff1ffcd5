/* Built against include/divor.h and the import library of divor.dll: the
 * loader resolves the names at start-up. Prints "N passed, N failed". */
#include <stdio.h>
#include <string.h>

#include "divor.h"

int main(void) {
    static const uint8_t want[4] = {0xA9, 0x99, 0x3E, 0x36}; /* SHA-1 of "abc" */
    uint8_t digest[20], len = 0, resp[256];
    char hex[8];
    int passed = 0, failed = 0;

    memset(digest, 0, sizeof digest);
    SHA1M((const uint8_t*)"abc", 3, digest);
    if (memcmp(digest, want, sizeof want) == 0)
        ++passed;
    else {
        ++failed;
        puts("FAIL SHA1M");
    }

    if (strcmp(BinToCHex(hex, want, 2), "A999") == 0)
        ++passed;
    else {
        ++failed;
        puts("FAIL BinToCHex");
    }

    if (CT_version(-1, &len, resp) == 0xFFFF && CT_close(0) == -1 && CT_open("usb", 1) == -1) {
        ++passed;
    } else {
        ++failed;
        puts("FAIL handles");
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
