/* The data conversion request: the character fields of a record converted between ASCII and
 * EBCDIC as a conversion template describes, by the module QRVECNV (called by name:
 * int32_t QRVECNV(vosk_convert_request *request)). Lengths are big-endian.
 *
 * Template records follow one another, each a type byte and a 16-bit big-endian length L
 * (the header included):
 *   selector (type 1): +3 position in the data (2, 1-based), +5 1 = the key as it stands
 *     (else, converting from EBCDIC, the key is given in ASCII), +6 the key (L - 6 bytes);
 *     L = 3: no key, always matches. A selector that matches applies the field list after it.
 *   field list (type 2): from +3, (L - 3) / 6 entries: position (2, 1-based; 0 ends the
 *     list), field length (2), +4 0 = convert, else leave alone, +5 unused.
 * Any other type, or a record that does not fit, ends the template. */
#ifndef QRV_API_VOSK_CONVERT_H
#define QRV_API_VOSK_CONVERT_H

#include "api/vosk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vosk_convert_request {
  void *data;                        /* +0x00 the record, converted in place */
  unsigned char data_length[4];      /* +0x08 */
  unsigned char reserved_0c[4];      /* +0x0c */
  const void *template_area;         /* +0x10 */
  unsigned char template_length[4];  /* +0x18 the template area's length */
  unsigned char addressing;          /* +0x1c 2: the first record at +8 + the 16-bit value at
                                        +8; otherwise at +0x0a */
  unsigned char direction;           /* +0x1d 1 ASCII to EBCDIC; otherwise EBCDIC to ASCII */
  unsigned char reserved_1e[2];
} vosk_convert_request;
VOSK_STATIC_ASSERT(sizeof(vosk_convert_request) == 32, "conversion request");
VOSK_STATIC_ASSERT(offsetof(vosk_convert_request, template_area) == 0x10, "template address");
VOSK_STATIC_ASSERT(offsetof(vosk_convert_request, addressing) == 0x1c, "addressing");

#ifdef __cplusplus
}
#endif

#endif /* QRV_API_VOSK_CONVERT_H */
