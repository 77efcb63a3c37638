// UNITPROG: one unit of work over two running regions. In RA, transaction UNWR writes
// KEY00001 to its recoverable file UNITL and to UNITR, which is RB's (defined remote), then
// takes a syncpoint; UNRD reads KEY00001 of both for update (so a record still locked shows)
// and rolls back. Each step is recorded (tests/region/program_log.h) as
// "TRAN step resp N"; "TRAN end" closes the transaction's lines.
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "tests/region/program_log.h"

namespace {

unsigned char ws[256];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kRead = 0x0602, kWrite = 0x0604, kSyncpoint = 0x1602;
constexpr uint8_t kResp = 0x20, kUpdate = 0x04;
constexpr int kRecord = 40;

std::string tran;
void step(const std::string& what) {
  log_line(tran + " " + what + " resp " + std::to_string(vosk::resp(prog.eib())));
}

void on_file(uint16_t fn, const char* file, uint8_t options) {
  char name[8], key[8], area[kRecord];
  std::memcpy(name, file, 8);
  std::memcpy(key, "KEY00001", 8);
  std::string rec = "KEY00001 ONE UNIT OVER TWO REGIONS";
  rec.resize(kRecord, ' ');
  std::memcpy(area, rec.data(), kRecord);
  unsigned char len[2];
  vosk::set_be16(len, kRecord);
  prog.issue(VOSK_SLOT_FCPAP, fn, {{1, name}, {2, area}, {3, len}, {4, key}}, {kResp, 0, 0, options});
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t UNITPROG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  tran.assign(prog.eib().eibtrnid, 4);
  if (tran == "UNWR") {
    on_file(kWrite, "UNITL   ", 0);
    step("write-local");
    on_file(kWrite, "UNITR   ", 0);
    step("write-remote");
    prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
    step("syncpoint");
  } else {
    on_file(kRead, "UNITL   ", kUpdate);
    step("read-local");
    on_file(kRead, "UNITR   ", kUpdate);
    step("read-remote");
    prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp, 0, 0, 0x80});
    step("rollback");
  }
  log_line(tran + " end");
  return 0;
}
