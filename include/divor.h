/*
 * divor - contact smart-card reader library, public C interface.
 *
 * Every function here is exported by name (see src/exports/divor.def) and
 * uses the calling convention DIVOR_CALL: __stdcall on 32-bit Windows, so
 * that string-only callers can reach it, the platform default elsewhere.
 *
 * Conventions
 *  - Card functions return a 16-bit status word (SW1 * 256 + SW2) in a
 *    32-bit integer. 0x9000 is success. 0xFFFF means an invalid handle, a
 *    null pointer where a buffer is required, or a link failure (no answer,
 *    damaged block). 0x6FF0 is a busy answer that outlived the resends, the
 *    general failure of a memory-card operation, or an operation the card
 *    type does not have. Values 0x0000 to 0x00FF come from a serial answer
 *    block without a status word (its PCB byte).
 *  - A handle comes from CT_open. The values 0 and -1 are never handles; a
 *    closed or unknown handle is refused the same way, without any traffic.
 *  - Functions ending in VB take and return hexadecimal text: two characters
 *    per byte, upper or lower case on input, upper case on output, lengths in
 *    characters without the terminating NUL.
 *  - Calls on different handles may run at the same time on different
 *    threads. Calls on one handle from several threads run one at a time,
 *    each whole, in turn: the exchanges of one memory-card operation are
 *    never interleaved with other traffic to the same reader.
 *  - No exported function throws, and none writes outside the buffers its
 *    contract names.
 */
#ifndef DIVOR_H
#define DIVOR_H

#include <stdint.h>

/* The version of this header and of the library it comes with. */
#define DIVOR_VERSION_MAJOR 1
#define DIVOR_VERSION_MINOR 0
#define DIVOR_VERSION_PATCH 0
#define DIVOR_VERSION_STRING "1.0.0"
/* One number that grows with every release: 10000 for 1.0.0. */
#define DIVOR_VERSION_NUMBER \
  (DIVOR_VERSION_MAJOR * 10000 + DIVOR_VERSION_MINOR * 100 + DIVOR_VERSION_PATCH)

#if defined(_WIN32)
#  if defined(DIVOR_BUILDING)
#    define DIVOR_API __declspec(dllexport)
#  elif defined(DIVOR_STATIC)
#    define DIVOR_API
#  else
#    define DIVOR_API __declspec(dllimport)
#  endif
#  if defined(_M_IX86) || defined(__i386__)
#    define DIVOR_CALL __stdcall
#  else
#    define DIVOR_CALL
#  endif
#else
#  if defined(DIVOR_BUILDING)
#    define DIVOR_API __attribute__((visibility("default")))
#  else
#    define DIVOR_API
#  endif
#  define DIVOR_CALL
#endif

/* Status words that callers test. */
#define DIVOR_SW_OK 0x9000           /* success */
#define DIVOR_SW_OK_UNCHANGED 0x9001 /* authentication passed, card value unchanged */
#define DIVOR_SW_LINK_FAILURE 0xFFFF /* bad handle, null buffer, no or a damaged answer */
#define DIVOR_SW_FAILED 0x6FF0       /* no or a wrong answer; operation the type lacks */
#define DIVOR_SW_NO_CARD_TYPE 0x6F00 /* detection found no known card */
#define DIVOR_SW_BAD_ADDRESS 0x6B00  /* start address outside the memory */
#define DIVOR_SW_BAD_LENGTH 0x6A86   /* length out of range; also a wrong code selector */
#define DIVOR_SW_BAD_SELECTOR 0x6A86
#define DIVOR_SW_LENGTH_TOO_LONG 0x6A84  /* two-wire EEPROM 8 KiB: write length */
#define DIVOR_SW_PAST_END 0x6282         /* address + length beyond the end */
#define DIVOR_SW_PART_READ 0x6281        /* a read stopped inside a segment */
#define DIVOR_SW_NOT_ACKNOWLEDGED 0x6200 /* the card did not acknowledge its address */
#define DIVOR_SW_NOT_WRITTEN 0x6581      /* the card did not take what was written */
#define DIVOR_SW_WRITE_REFUSED 0x6500    /* a write the card refused */
#define DIVOR_SW_WRONG_CODE 0x63C0       /* plus the attempts left, 0 to 15 */
#define DIVOR_SW_NO_ATTEMPTS 0x6983      /* the code is blocked */
#define DIVOR_SW_CODE_NOT_COUNTED 0x6300 /* the card did not count the attempt of a code */
#define DIVOR_SW_IS_WRONG_CODE(sw) (((sw)&0xFFF0) == DIVOR_SW_WRONG_CODE)
#define DIVOR_SW_ATTEMPTS_LEFT(sw) ((sw)&0x000F)
/* An answer block without a status word: the word is the reader's block
 * control byte (for a contact script, the level of the I/O contact). */
#define DIVOR_SW_LEVEL_MAX 0x00FF
#define DIVOR_SW_IS_LEVEL(sw) ((sw) <= DIVOR_SW_LEVEL_MAX)
/* Second names of the words above, for what they mean where they are
 * returned. */
#define DIVOR_SW_BUSY DIVOR_SW_FAILED /* the reader stayed busy on the card */
/* The card answered a command without its acknowledge. */
#define DIVOR_SW_COMMAND_NOT_ACKNOWLEDGED DIVOR_SW_NO_CARD_TYPE
/* A bit write that starts outside the card. */
#define DIVOR_SW_WRITE_OUTSIDE DIVOR_SW_NOT_ACKNOWLEDGED

/* clang-format off */
/* Memory-card type codes, as MEM_GetType reports them and MEM_SetType takes
 * them, with each type's areas (sizes; byte and bit addresses start at 0;
 * "chip": as the chip found, 196 bytes and 1568 bits for an AT88SC102, 2048
 * bytes and 16384 bits for an AT88SC1604; "-": none) and the operations it
 * has (every other operation answers 0x6FF0 without traffic). The codes
 * each type's verify and change_pin take are in the table at ICC_verify.
 *
 *  Type  Name                                              Bytes  Protected   Bits
 *  8     two-wire EEPROM 2 KiB                              2048          -      -
 *  9     SLE4428-class                                      1024       1024      -
 *  10    SLE4442-class                                       256         32      -
 *  11    bit-addressed 416-bit card                           52          -    416
 *  12    counter-addressed 128-bit card                       16          -    128
 *  13    counter-addressed 128-bit card                       16          -    128
 *  14    AT88SC102/1604-family card, word writes            chip          -   chip
 *  15    AT88SC102-class                                     196          -   1568
 *  16    AT88SC102/1604-family card, word writes            chip          -   chip
 *  17    AT88SC102/1604-family card, bits and codes only       -          -   chip
 *  18    AT88SC1604-class                                   2048          -  16384
 *  19    two-wire EEPROM 8 KiB                              8192          -      -
 *  20    serial flash 528 KiB (2048 pages of 264)         540672          -      -
 *  21    AT88SC1608-class (8 zones of 256, then 128 of      2176          -      -
 *        configuration)
 *  255   none determined                                       -          -      -
 *
 *  Type  Operations
 *  8     read_bin write_bin
 *  9     read_bin write_bin read_bin_p write_bin_p verify change_pin
 *  10    read_bin write_bin read_bin_p write_bin_p verify change_pin
 *  11    read_bin write_bin read_bit write_bit erase_bit verify change_pin
 *  12    read_bin read_bit write_bit erase_bit
 *  13    read_bin read_bit write_bit erase_bit
 *  14    read_bin write_bin write_bin_p read_bit write_bit erase_bit verify change_pin
 *  15    read_bin write_bin write_bin_p read_bit write_bit erase_bit verify change_pin
 *  16    read_bin write_bin write_bin_p read_bit write_bit erase_bit verify change_pin
 *  17    write_bin_p read_bit write_bit erase_bit verify change_pin
 *  18    read_bin write_bin write_bin_p read_bit write_bit erase_bit verify change_pin
 *  19    read_bin write_bin
 *  20    read_bin write_bin
 *  21    read_bin write_bin write_bin_p (the control byte) verify
 *  255   none
 */
/* clang-format on */
#define DIVOR_CARD_EEPROM_2K 8
#define DIVOR_CARD_SLE4428 9
#define DIVOR_CARD_SLE4442 10
#define DIVOR_CARD_BITS_416 11
#define DIVOR_CARD_COUNTER_128 12
#define DIVOR_CARD_COUNTER_128_B 13
#define DIVOR_CARD_AT88_FIRST 14
#define DIVOR_CARD_AT88_BITS_ONLY 17
#define DIVOR_CARD_AT88SC1604 18
#define DIVOR_CARD_EEPROM_8K 19
#define DIVOR_CARD_SERIAL_FLASH 20
#define DIVOR_CARD_AT88SC1608 21
#define DIVOR_CARD_NONE 255

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ link */

/* Opens a reader. port: "usbN" (any letter case, N = 0..9) opens USB reader
 * device N, param 1 sharing it with other openers that share it too, any
 * other value opening it exclusively (refused while anyone has it open, and
 * refusing everyone while open); the device must answer the version command.
 * A USB answer is waited for up to 60 seconds, the answer to a command the
 * reader answers itself (the version command, presence, the reader's
 * registers) up to 1.5 seconds; one that comes later is dropped, never given
 * to a later command. Any other name is a serial port
 * (COMn, a device name or a path), param is the baud rate (8 data bits, even
 * parity, one stop bit, one-second byte timeout). Returns a handle, or -1 on
 * any failure (nothing stays open or locked then). */
DIVOR_API int32_t DIVOR_CALL CT_open(const char* port, int32_t param);

/* Closes a reader. The handle stops working at once: the call running on it
 * from another thread is waited for (it ends within the link's timeouts),
 * calls still waiting for their turn end at once with their failure value,
 * and the port or device is closed before CT_close returns, so it can be
 * opened again straight away. Returns 0 when it was closed, -1 when
 * closing failed or the handle is not an open handle. */
DIVOR_API int32_t DIVOR_CALL CT_close(int32_t handle);

/* ------------------------------------------------------- reader commands */

/* Sends one reader or card command (CLA INS P1 P2 Lc data; only the low
 * byte of len counts, so at most 255 bytes) and returns the status word.
 * *resp_len receives the number of answer bytes without the status word (0
 * with 0xFFFF); resp needs room for 255 bytes and may be cmd itself. */
DIVOR_API int32_t DIVOR_CALL ICC_tsi_api(int32_t handle, int32_t len, const uint8_t* cmd,
                                         uint8_t* resp_len, uint8_t* resp);

/* Resets the card (00 12 00 00 00); resp receives its answer to reset
 * (room for 255 bytes). Returns the status word. */
DIVOR_API int32_t DIVOR_CALL ICC_reset(int32_t handle, uint8_t* resp_len, uint8_t* resp);

/* Reads the reader version (80 19 00 00 00). On the serial link a successful
 * answer is this library's 34-character version banner; on the USB link it
 * is the reader's own answer. resp needs room for 255 bytes. */
DIVOR_API int32_t DIVOR_CALL CT_version(int32_t handle, uint8_t* resp_len, uint8_t* resp);

/* Asks for card presence (80 17 01 01 00, sent with node address 0x12; the
 * handle's node address is put back). 0x9000 means a card is present. The
 * detected memory-card type is forgotten. */
DIVOR_API int32_t DIVOR_CALL ICC_present(int32_t handle);

/* Sets the node address byte put at the head of every block. Does nothing
 * for an invalid handle. */
DIVOR_API void DIVOR_CALL ICC_set_NAD(int32_t handle, uint8_t nad);

/* T=0 exchange of commands up to 505 bytes and answers up to 256 bytes.
 * len must be 1 to 505 (else 0xFFFF, nothing sent); resp needs room for
 * 256 bytes and may be cmd itself. Returns the card's status word. */
DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiT0(int32_t handle, int32_t len, const uint8_t* cmd,
                                           int32_t* resp_len, uint8_t* resp);

/* Text form of ICC_tsi_apiT0: cmd is hexadecimal text of at most 1000
 * characters (else 0xFFFF, empty answer, nothing sent); resp needs room for
 * 513 characters; with 0xFFFF the answer text is empty and *resp_len 0.
 * unused has no effect. */
DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiT0VB(int32_t handle, int32_t unused, const char* cmd,
                                             int32_t* resp_len, char* resp);

/* ------------------------------------------------------ text conversion */

/* Converts count hexadecimal characters into (count + 1) / 2 bytes. With an
 * odd count the last byte takes its low half from the character after the
 * counted ones (the NUL of a whole text gives 9). Nothing past the text's
 * NUL is read: with a count beyond the text, the bytes it does not cover are
 * left unchanged. Characters are not checked. Returns out. */
DIVOR_API uint8_t* DIVOR_CALL CHexToBin(uint8_t* out, const char* in, int32_t count);

/* Writes 2 * count capital hexadecimal characters and a NUL. Returns out. */
DIVOR_API char* DIVOR_CALL BinToCHex(char* out, const uint8_t* in, int32_t count);

/* Text form of ICC_tsi_api: cmd is hexadecimal text; only whole pairs are
 * sent. A text of more than 255 bytes' worth (more than 511 characters) does
 * not fit one exchange: it gives 0xFFFF and nothing is sent. resp needs room
 * for 511 characters; with 0xFFFF the answer text is empty and *resp_len 0.
 * unused has no effect. */
DIVOR_API int32_t DIVOR_CALL ICC_tsi_apiVB(int32_t handle, int32_t unused, const char* cmd,
                                           int32_t* resp_len, char* resp);

/* Text form of ICC_reset. The answer to reset is cut at 52 bytes, so resp
 * needs room for 105 characters. */
DIVOR_API int32_t DIVOR_CALL ICC_resetVB(int32_t handle, int32_t* resp_len, char* resp);

/* ---------------------------------------------------------- memory cards */

/* Detects the synchronous memory card in the reader. *type receives the card
 * type code (8 to 21; 255 when none matches). Returns 0x9000, 0x6F00 (no
 * type matches), 0x6FF0 (an expected answer did not come) or 0xFFFF. Leaves
 * the node address at 0x12. */
DIVOR_API int32_t DIVOR_CALL MEM_GetType(int32_t handle, uint8_t* type);

/* Sets the memory-card type code of the handle without any check. 0x9000.
 * The same type again, or a type where the handle has none (after CT_open or
 * ICC_present), keeps what the library knows of an AT88SC102/1604-family
 * card's address counter; another type forgets it. */
DIVOR_API int32_t DIVOR_CALL MEM_SetType(int32_t handle, uint8_t type);

/* Detects and resets the memory card; resp (4 bytes) receives its answer to
 * reset. Returns 0x9000 or 0x6FF0 (0xFFFF for an invalid handle). */
DIVOR_API int32_t DIVOR_CALL MEM_Reset(int32_t handle, uint8_t* resp_len, uint8_t* resp);

/* Memory-card operations, dispatched by the handle's card type. Types that
 * lack an operation answer 0x6FF0 without traffic. Common results: 0x6B00
 * start address out of range, 0x6A86 bad length, 0x6282 range runs past the
 * end, 0x6581 the card did not take what was written, 0x6FF0 no or a wrong
 * answer from the card. */

/* Reads len bytes from addr into buf. */
DIVOR_API int32_t DIVOR_CALL ICC_read_bin(int32_t handle, int32_t addr, int32_t len, uint8_t* buf);
/* Writes len bytes from data at addr and reads them back. */
DIVOR_API int32_t DIVOR_CALL ICC_write_bin(int32_t handle, int32_t addr, int32_t len,
                                           const uint8_t* data);
/* Reads len bytes with their protection flags: buf receives 2 * len bytes,
 * data byte then flag (SLE4442-class: 1 writable, 0 protected; SLE4428-class
 * the same). */
DIVOR_API int32_t DIVOR_CALL ICC_read_bin_p(int32_t handle, int32_t addr, int32_t len,
                                            uint8_t* buf);
/* Writes len bytes given as 2 * len bytes of data byte and flag; a flag 0
 * protects the byte. */
DIVOR_API int32_t DIVOR_CALL ICC_write_bin_p(int32_t handle, int32_t addr, int32_t len,
                                             const uint8_t* data);
/* Presents a code. selector names the code; code holds it, and the call
 * reads exactly as many bytes of it as the table below gives for the type
 * and selector (a selector the type does not have reads none). On 0x9000
 * the first byte of code is replaced by the attempts left (0 for the erase
 * keys, which have no counter). 0x63Cn: wrong code, n attempts left. 0x6983:
 * no attempt left.
 *
 *   type      bytes read  selector   what
 *   9         2           2          the code (8 attempts)
 *   10        3           3          the code (3 attempts)
 *   11        2           2          the 16-bit code (4 attempts)
 *   11        4           20         the 32-bit code (64 attempts; 0x63Cn tells at
 *                                    most 15; 0x6581: attempt not counted)
 *   14 to 17  2           2          the security code (8 attempts)
 *   14 to 17  6           22         erase key 1
 *   14 to 17  4           36         erase key 2
 *   14 to 17  4           52         erase key 2, counted: 0x6FF0 once presented,
 *                                    as the card gives no verdict (or when an
 *                                    answer was wrong); 0x6983: no counter bit
 *                                    left; 0xFFFF: the link failed
 *   18        2           2          the security code (8 attempts)
 *   18        2           18, 34, 50, 66, 82, 98, 114, 130
 *                                    the zone codes (8 attempts each)
 *   21        3           0xN3       password N, N = 0 to 15 (8 attempts)
 *
 * An 8-byte buffer is enough for every row. */
DIVOR_API int32_t DIVOR_CALL ICC_verify(int32_t handle, uint8_t selector, uint8_t* code);
/* Presents old_code and, when it is right, writes new_code. selector is the
 * type's one code that can be changed: 2 for types 9, 11 (the 16-bit code)
 * and 14 to 18, 3 for type 10 (another selector: 0x6A86, nothing read).
 * Each buffer is read for the length the ICC_verify table gives that
 * selector: 2 bytes, or 3 for type 10. */
DIVOR_API int32_t DIVOR_CALL ICC_change_pin(int32_t handle, uint8_t selector,
                                            const uint8_t* old_code, const uint8_t* new_code);
/* Bit-addressed cards: reads count bits from bit_addr, one byte per bit.
 * Types 12 and 13 take only the low byte of bit_addr. */
DIVOR_API int32_t DIVOR_CALL ICC_read_bit(int32_t handle, int32_t bit_addr, int32_t count,
                                          uint8_t* buf);
/* Bit-addressed cards: writes count bits, one byte per bit. Types 11 to 13
 * only clear bits: a 1 over a 0 bit gives 0x6581. Types 12 and 13: a bit
 * address past the card gives 0x6200. */
DIVOR_API int32_t DIVOR_CALL ICC_write_bit(int32_t handle, int32_t bit_addr, int32_t count,
                                           const uint8_t* data);
/* Bit-addressed cards: erases the bit (or word) at bit_addr. Type 11:
 * 0x9000 when the byte holding the bit then reads all ones (the card erases
 * as its codes allow). Types 12 and 13: the bit is written to 0 and the whole
 * following byte set to ones; a bit of the last byte gives 0x6B00. */
DIVOR_API int32_t DIVOR_CALL ICC_erase_bit(int32_t handle, int32_t bit_addr);
/* AT88SC102/1604-family cards (types 14 to 18): the level of the fuse
 * contact in every following card script, for all handles of the process; a
 * non-zero low byte of on sets it high (the initial state), a zero low byte
 * low. Sends nothing; returns 0x9000. */
DIVOR_API int32_t DIVOR_CALL AT88_SetFusepin(int32_t on);
/* AT88SC1608-class cards: authenticates host and card with the card's
 * cipher. random is the host random (8 bytes, sent to the card), seed the
 * secret seed shared with the card (8 bytes, never sent). The card type of
 * the handle is not looked at. Returns 0x9000 when the card took the host
 * answer, its authentication attempts counter is full and its card value
 * became the one expected; 0x9001 when only the card value differs; 0x63Cn
 * when the counter is not full (n attempts left); 0x6F00 when the card did
 * not acknowledge the host answer or the counter read; 0x6FF0 for no or a
 * wrong answer, and for an unknown or closed handle (without traffic);
 * 0xFFFF for a null random or seed. The seed and everything computed from it
 * are wiped before the call returns. */
DIVOR_API int32_t DIVOR_CALL AT1608_Auth(int32_t handle, const uint8_t* random,
                                         const uint8_t* seed);

/* ---------------------------------------------------------------- crypto */

/* Expands an 8-byte DES key into the 768-byte key schedule: subkeys K1 to
 * K16, 48 bytes each, one bit (0 or 1) per byte. Parity bits are ignored. */
DIVOR_API void DIVOR_CALL DESsubkey(uint8_t* schedule, const uint8_t* key);
/* Enciphers one 8-byte block under a schedule; out may equal in. */
DIVOR_API void DIVOR_CALL DEScrypt(const uint8_t* schedule, uint8_t* out, const uint8_t* in);
/* Deciphers one 8-byte block under a schedule; out may equal in. */
DIVOR_API void DIVOR_CALL DESdecrypt(const uint8_t* schedule, uint8_t* out, const uint8_t* in);

/* DES in ECB mode. Only the low byte of mode counts: 1 enciphers (so does
 * 0x101), any other byte deciphers. A length that is not a multiple of 8 is
 * padded in data with 80 00 .. up to the next multiple of 8, so data and out
 * need room for that. Returns the processed length in bytes (0 when the
 * padded length would not fit in 32 bits). */
DIVOR_API uint32_t DIVOR_CALL SingleDES(int32_t mode, const uint8_t* key, uint32_t len,
                                        uint8_t* data, uint8_t* out);
/* Two-key triple DES (K1, K2, K1; key is 16 bytes), otherwise as SingleDES.
 * Returns the processed length in bytes (low 16 bits). */
DIVOR_API uint32_t DIVOR_CALL TripleDES(int32_t mode, const uint8_t* key, uint32_t len,
                                        uint8_t* data, uint8_t* out);
/* CBC-MAC (ISO/IEC 9797-1 algorithm 1, padding method 2) from the initial
 * vector iv. Padding is always written into data (up to 8 bytes behind
 * len). mac receives 8 bytes. Returns 8. */
DIVOR_API uint32_t DIVOR_CALL SingleMAC(const uint8_t* key, const uint8_t* iv, uint32_t len,
                                        uint8_t* data, uint8_t* mac);
/* Retail MAC (ISO/IEC 9797-1 algorithm 3, padding method 2) with a 16-byte
 * key. Returns 8. */
DIVOR_API uint32_t DIVOR_CALL TripleMAC(const uint8_t* key, const uint8_t* iv, uint32_t len,
                                        uint8_t* data, uint8_t* mac);
/* Text form of SingleDES: key 16 characters, at most 2000 data characters
 * (longer: result 0 and the empty text). Returns the processed length in
 * bytes; out receives twice as many characters and a NUL. */
DIVOR_API int32_t DIVOR_CALL SingleDESVB(int32_t mode, const char* key, int32_t text_len,
                                         const char* data, char* out);
/* Text form of TripleDES: key 32 characters, at most 400 data characters.
 * Returns the processed length in characters. */
DIVOR_API int32_t DIVOR_CALL TripleDESVB(int32_t mode, const char* key, int32_t text_len,
                                         const char* data, char* out);
/* Text form of SingleMAC: key and iv 16 characters, at most 1998 data
 * characters. mac receives 16 characters and a NUL. Returns 16. */
DIVOR_API int32_t DIVOR_CALL SingleMACVB(const char* key, const char* iv, int32_t text_len,
                                         const char* data, char* mac);
/* Text form of TripleMAC: key 32 characters, iv 16, at most 1998 data
 * characters. mac receives 16 characters and a NUL. Returns 16. */
DIVOR_API int32_t DIVOR_CALL TripleMACVB(const char* key, const char* iv, int32_t text_len,
                                         const char* data, char* mac);
/* SHA-1 of len bytes (0 or more); digest receives 20 bytes. */
DIVOR_API void DIVOR_CALL SHA1M(const uint8_t* msg, int32_t len, uint8_t* digest);
/* SHA-1 of the bytes a hexadecimal text stands for (an odd last character
 * is ignored). digest receives 40 characters and a NUL. Returns 1, or 0 for
 * a text of fewer than two characters (digest left alone). */
DIVOR_API int32_t DIVOR_CALL SHA1MVB(const char* text, int32_t unused, char* digest);

#ifdef __cplusplus
}
#endif

#endif /* DIVOR_H */
