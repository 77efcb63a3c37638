/*
 * Fills EIB fields in the forms application programs read: packed decimal numbers, and character
 * fields in the program's own code set. Nothing here records which code set the EIB is in, so the
 * caller must pair the conversions; two in the same direction garble the fields.
 */
#include "task/records/eib_fields.h"

#include <cstring>

#include "platform/codeset/codeset.h"

namespace qrv {

void set_eib_task_number(vosk_eib* eib, uint32_t task_number) {
  // Four packed bytes hold seven digits and a sign, so higher digits are dropped: 12345678 is
  // stored as 2345678.
  vosk_set_packed(eib->eibtaskn, 4, task_number % 10000000);
}

void set_eib_date_time(vosk_eib* eib, const LocalTime& t) {
  // 0CYYDDD: C counts the centuries since 1900 (0 for 19YY, 1 for 20YY), as ask-time gives it.
  const int32_t century = t.year < 1900 ? 0 : (t.year - 1900) / 100 % 10;
  // yearday counts from 0, hence the 1 added: 29 February 2024 (yearday 59) gives 124060, packed
  // as 01 24 06 0C.
  const uint32_t date = static_cast<uint32_t>(century) * 100000 +
                        static_cast<uint32_t>(t.year % 100) * 1000 +
                        static_cast<uint32_t>(t.yearday + 1);
  const uint32_t time = static_cast<uint32_t>(t.hour) * 10000 +
                        static_cast<uint32_t>(t.minute) * 100 + static_cast<uint32_t>(t.second);
  vosk_set_packed(eib->eibdate, 4, date);
  vosk_set_packed(eib->eibtime, 4, time);
}

void convert_eib_characters(vosk_eib* eib, bool to_ebcdic) {
  uint8_t unit[kEibCharacterBytes];
  uint8_t* p = unit;
  *p++ = eib->eibaid;
  std::memcpy(p, eib->eibds, 8), p += 8;
  std::memcpy(p, eib->eibrsrce, 8), p += 8;
  std::memcpy(p, eib->eibtrmid, 4), p += 4;
  std::memcpy(p, eib->eibtrnid, 4);
  if (to_ebcdic) {
    latin1_to_ebcdic(unit, unit, sizeof unit);
  } else {
    ebcdic_to_latin1(unit, unit, sizeof unit);
  }
  // The fields must be copied back in the order and widths they were gathered in: 1 + 8 + 8 + 4 +
  // 4 = 25 bytes.
  p = unit;
  eib->eibaid = *p++;
  std::memcpy(eib->eibds, p, 8), p += 8;
  std::memcpy(eib->eibrsrce, p, 8), p += 8;
  std::memcpy(eib->eibtrmid, p, 4), p += 4;
  std::memcpy(eib->eibtrnid, p, 4);
}

}  // namespace qrv
