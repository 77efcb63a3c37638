// EIB fields the task processor fills: the packed task number, date and time, the response
// words, and the 25 character bytes switched between ASCII and EBCDIC as one unit when a
// program of the other form is entered or left.
#pragma once

#include <cstdint>

#include "api/vosk.h"
#include "platform/clock/clock.h"

namespace qrv {

inline constexpr std::size_t kEibCharacterBytes = 25;

// Task number: 7 packed digits, sign X'C' (1234567 gives 12 34 56 7C).
void set_eib_task_number(vosk_eib* eib, uint32_t task_number);
// Date 0CYYDDD (C the century since 1900) and time 0HHMMSS, packed, from a local time.
void set_eib_date_time(vosk_eib* eib, const LocalTime& t);

inline uint32_t eib_resp(const vosk_eib* eib) { return vosk_be32(eib->eibresp); }
inline void set_eib_resp(vosk_eib* eib, uint32_t r) { vosk_set_be32(eib->eibresp, r); }
inline uint16_t eib_calen(const vosk_eib* eib) { return vosk_be16(eib->eibcalen); }
inline void set_eib_calen(vosk_eib* eib, uint16_t n) { vosk_set_be16(eib->eibcalen, n); }

// The attention byte, data-set name, resource name, terminal id and transaction id,
// converted together: to EBCDIC when `to_ebcdic`, else from EBCDIC.
void convert_eib_characters(vosk_eib* eib, bool to_ebcdic);

}  // namespace qrv
