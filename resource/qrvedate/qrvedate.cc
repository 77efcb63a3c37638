// QRVEDATE: the date module of a task process. The main entry keeps the exec entry vector
// and registers two entries, both called by the interval-control entry inside its command
// frame with the command's argument list (it vectors the conditions afterwards):
//   +0x98 KJXASKTM  ask-time, absolute form: EIB date and time, argument 1 the absolute time
//   +0x9c KJXFORTM  format-time: argument 1 the absolute time, 2 an option list (16-byte
//                   entries, code X'FFFF' ends it), 3 the region's date form, 4 and 5 the
//                   date and time separators (option byte 4 X'01', X'02' ask for them)
#include <cstdio>
#include <cstring>

#include "api/vosk_commands.h"
#include "platform/clock/clock.h"
#include "platform/codeset/codeset.h"
#include "platform/common/export.h"
#include "resource/qrvedate/calendar.h"
#include "task/records/command_frame.h"
#include "task/records/eib_fields.h"

using namespace qrv;
using namespace qrv::date;

namespace {

constexpr uint8_t kTraceType = 0x53;
// Set by QRVEDATE and read by both entries, which return 0 without doing anything while it is
// null.
ExecVector* g_vector = nullptr;

// Writes two records, at `point` and `point + 1`. The first carries the tag, the function bytes
// and option bytes 3 to 6; the second carries option bytes 0 to 2, the EBCDIC flag and four bytes
// of the exec vector.
void entry_traces(const Command& c, const char tag[2], uint8_t point) {
  const uint8_t on = c.sw(&RegionArea::command_trace);
  uint8_t ab[8] = {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), c.a0.fn[0],
                   c.a0.fn[1]};
  std::memcpy(ab + 4, &c.a0.opt[3], 4);
  c.trace(on, kTraceType, point, kKindEntry, ab);
  uint8_t a[4] = {c.a0.opt[0], c.a0.opt[1], c.a0.opt[2], c.v->ebcdic};
  uint8_t b[4];
  std::memcpy(b, reinterpret_cast<const uint8_t*>(c.v) + 0x18, 4);
  c.trace(on, kTraceType, static_cast<uint8_t>(point + 1), kKindData, a, b);
}

// Reads the response from the EIB, so it has to run after the entry has set its outcome there. The
// two low bytes of the big-endian EIBRESP follow the tag, then four bytes of EIBRCODE.
void exit_trace(const Command& c, const char tag[2], uint8_t point) {
  uint8_t x[8] = {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), c.eib->eibresp[2],
                  c.eib->eibresp[3]};
  std::memcpy(x + 4, c.eib->eibrcode, 4);
  c.trace(c.sw(&RegionArea::command_trace), kTraceType, point, kKindExit, x);
}

// A bad absolute time: INVREQ, the response code unchanged, nothing stored.
void invalid(Command& c) { vosk_set_be32(c.eib->eibresp, kRespInvreq); }

int32_t ask_time(void** args) {
  if (g_vector == nullptr || args == nullptr || args[0] == nullptr || g_vector->eib == nullptr)
    return 0;
  Command c = command_of(g_vector, args);
  entry_traces(c, "AT", 0x01);
  // One reading of the clock serves both the EIB and argument 1, so the two cannot disagree.
  // Without argument 1 the EIB is still brought up to date.
  const LocalTime t = local_now();
  set_eib_date_time(c.eib, t);
  if (uint8_t* out = c.arg(1)) {
    store_packed(out, 8, absolute_time(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                       t.hundredths));
  }
  exit_trace(c, "AT", 0x08);
  return c.rc;
}

// Writes the two low decimal digits and no terminator: 2026 gives "26", 5 gives "05".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The text forms of one date and time, ASCII, with and without separators.
struct Texts {
  char yyddd[5], yy_ddd[6];
  char ymd[6], y_m_d[8], ydm[6], y_d_m[8], dmy[6], d_m_y[8], mdy[6], m_d_y[8];
  char hms[6], h_m_s[8];
};

// Writes the same three numbers twice: 99, 12, 31 with '/' gives "991231" in `plain` (6 bytes) and
// "99/12/31" in `sep` (8 bytes).
void three(char* plain, char* sep, int a, int b, int c, char s) {
  put2(plain, a), put2(plain + 2, b), put2(plain + 4, c);
  put2(sep, a), sep[2] = s, put2(sep + 3, b), sep[5] = s, put2(sep + 6, c);
}

Texts texts_of(const Civil& d, int h, int m, int s, char dsep, char tsep) {
  Texts t;
  const int yy = d.year % 100;
  char ddd[4];
  // The buffer holds three digits and the terminator; the copies below take just the digits.
  // 1999-12-31 gives "99365".
  std::snprintf(ddd, sizeof ddd, "%03d", d.yearday);
  put2(t.yyddd, yy), std::memcpy(t.yyddd + 2, ddd, 3);
  put2(t.yy_ddd, yy), t.yy_ddd[2] = dsep, std::memcpy(t.yy_ddd + 3, ddd, 3);
  three(t.ymd, t.y_m_d, yy, d.month, d.day, dsep);
  three(t.ydm, t.y_d_m, yy, d.day, d.month, dsep);
  three(t.dmy, t.d_m_y, d.day, d.month, yy, dsep);
  three(t.mdy, t.m_d_y, d.month, d.day, yy, dsep);
  three(t.hms, t.h_m_s, h, m, s, tsep);
  return t;
}

// An argument byte is in the program's code set and is brought to Latin-1 first, because the texts
// are built in ASCII and `to_app` is applied to them as a whole later. The region's byte is taken
// as it stands.
char separator(const Command& c, int n, uint8_t region_default) {
  if (const uint8_t* p = c.arg(n)) return static_cast<char>(c.ebcdic() ? ebcdic_to_latin1(*p) : *p);
  return static_cast<char>(region_default);
}

int32_t format_time(void** args) {
  if (g_vector == nullptr || args == nullptr || args[0] == nullptr || g_vector->eib == nullptr)
    return 0;
  Command c = command_of(g_vector, args);
  entry_traces(c, "FT", 0x11);
  const uint8_t* in = c.arg(1);
  // A missing argument 1 counts as time 0, which formats as 1900-01-01 00:00:00; a field that is
  // there but not valid packed decimal is refused below.
  const std::optional<int64_t> value = in != nullptr ? read_packed(in, 8) : std::optional<int64_t>(0);
  // Fifteen digits can exceed the last formattable time, so the upper bound needs its own test. No
  // lower one is needed, since `read_packed` accepts no negative sign. Past this point the value
  // is in range for `civil_from_days`.
  if (!value || *value > kLastAbsoluteTime) {
    invalid(c);
    exit_trace(c, "FT", 0x18);
    return c.rc;
  }
  // Drops the milliseconds; the forms below go no finer than a second. 30615 seconds into a day
  // become 8, 30 and 15.
  const int64_t s = *value / 1000;
  const int64_t days = s / 86400;
  const Civil d = civil_from_days(days);
  const uint8_t form = c.area != nullptr ? c.area->date_form : 0;
  const char dsep = separator(c, 4, c.area != nullptr ? c.area->date_separator : '/');
  const char tsep = separator(c, 5, c.area != nullptr ? c.area->time_separator : ':');
  const Texts t = texts_of(d, static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60),
                           static_cast<int>(s % 60), dsep, tsep);
  if (uint8_t* out = c.arg(3)) c.to_app(form == 1 ? "YYMMDD" : form == 3 ? "DDMMYY" : "MMDDYY", out, 6);

  const bool with_dsep = (c.opt(4) & 0x01) != 0, with_tsep = (c.opt(4) & 0x02) != 0;
  auto text = [&](uint8_t* out, const char* plain, const char* sep, std::size_t n) {
    // The two separators make the text n + 2 bytes long, so the caller's field must have 8 bytes
    // for a 6-digit date.
    if (with_dsep) c.to_app(sep, out, n + 2);
    else c.to_app(plain, out, n);
  };
  auto binary = [](uint8_t* out, int64_t v) { store_be32(out, static_cast<uint32_t>(v)); };
  const uint8_t* list = c.arg(2);
  // The list has no count: the end code alone stops the loop, so a list without it would be read
  // past its end.
  for (; list != nullptr && vosk_be16(list) != 0xFFFF; list += sizeof(vosk_option)) {
    uint8_t* out = nullptr;
    // Copied bytewise, because the list is plain bytes and the pointer in it need not be aligned.
    std::memcpy(&out, list + 8, sizeof out);
    if (out == nullptr) continue;
    const uint16_t code = vosk_be16(list);
    // Code 11 asks for the date in the region's form and becomes 2 (YMD), 4 (DMY) or 5 (MDY), in
    // step with the name stored through argument 3.
    const uint16_t date_code = code == 11 ? (form == 1 ? 2 : form == 3 ? 4 : 5) : code;
    switch (date_code) {
      case 1:
        if (with_dsep) c.to_app(t.yy_ddd, out, 6);
        else c.to_app(t.yyddd, out, 5);
        break;
      case 2: text(out, t.ymd, t.y_m_d, 6); break;
      case 3: text(out, t.ydm, t.y_d_m, 6); break;
      case 4: text(out, t.dmy, t.d_m_y, 6); break;
      case 5: text(out, t.mdy, t.m_d_y, 6); break;
      case 6: binary(out, days); break;
      case 7: binary(out, d.weekday); break;
      case 8: binary(out, d.day); break;
      case 9: binary(out, d.month); break;
      case 10: binary(out, d.year); break;
      case 12:
        if (with_tsep) c.to_app(t.h_m_s, out, 8);
        else c.to_app(t.hms, out, 6);
        break;
      // An unknown code stores nothing, and the entries after it are still served.
      default: break;
    }
  }
  exit_trace(c, "FT", 0x18);
  return c.rc;
}

}  // namespace

QRV_EXPORT int32_t KJXASKTM(void** args) { return ask_time(args); }
QRV_EXPORT int32_t KJXFORTM(void** args) { return format_time(args); }

// Keeps the vector before it fills the slots, so an entry reached through a slot finds it set. A
// null vector leaves an earlier registration as it was.
QRV_EXPORT int32_t QRVEDATE(ExecVector* v) {
  if (v == nullptr) return 0;
  g_vector = v;
  set_slot<Slot::Asktm>(*v, KJXASKTM);
  set_slot<Slot::Fortm>(*v, KJXFORTM);
  return 0;
}
