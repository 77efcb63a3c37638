// QTWRITE: the writer of the trigger test, its work chosen by its transaction:
//   QWP1  one item to QLV3 (plain, trigger level 3);
//   QWRR  three items to QREC (recoverable, level 3), then waits for ZJDIR/qgo and takes a
//         syncpoint, or a rollback when qgo says "rollback";
//   QWNT  one item to QNOT (its trigger terminal is not installed), then reads QNOT.
// Each step is recorded with its response and response code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api/vosk.hpp"
#include "tests/region/program_log.h"

namespace {

unsigned char ws[256];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kTdWrite = 0x0802, kTdRead = 0x0804, kSyncpoint = 0x1602;
constexpr uint8_t kResp = 0x20;

std::string outcome() {
  char rcode[16];
  const auto* r = reinterpret_cast<const unsigned char*>(prog.eib().eibrcode);
  std::snprintf(rcode, sizeof rcode, "%02X", r[0]);
  std::string text = "resp " + std::to_string(vosk::resp(prog.eib())) + " rcode " + rcode;
  // The reason word of an I/O error after the code byte, when it is text.
  std::string word;
  for (int i = 1; i < 6 && r[i] >= 'A' && r[i] <= 'Z'; ++i) word += static_cast<char>(r[i]);
  if (!word.empty()) text += " " + word;
  return text;
}

std::string write(const char* queue, const std::string& item) {
  char name[4];
  std::memcpy(name, queue, 4);
  unsigned char length[2];
  vosk::set_be16(length, static_cast<uint16_t>(item.size()));
  prog.issue(VOSK_SLOT_TSTDC, kTdWrite,
             {{1, name}, {2, const_cast<char*>(item.data())}, {3, length}}, {kResp});
  return outcome();
}

// The content of ZJDIR/qgo once it is there ("" after a minute without it).
std::string wait_for_go() {
  const std::string path = std::string(std::getenv("ZJDIR")) + "/qgo";
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(path);
    std::string word;
    if (in >> word) {
      ::unlink(path.c_str());
      return word;
    }
    ::usleep(10000);
  }
  return "";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QTWRITE(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const std::string tran(prog.eib().eibtrnid, 4);
  if (tran == "QWP1") {
    log_line("QWP1 " + write("QLV3", "PLAIN"));
  } else if (tran == "QWRR") {
    std::string line = "QWRR wrote";
    for (int i = 1; i <= 3; ++i) line += " " + write("QREC", "REC" + std::to_string(i));
    log_line(line);
    const std::string go = wait_for_go();
    const bool rollback = go == "rollback";
    prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp, 0, 0, static_cast<uint8_t>(rollback ? 0x80 : 0)});
    log_line("QWRR " + std::string(rollback ? "rollback " : "commit ") + outcome());
  } else if (tran == "QWNT") {
    log_line("QWNT write " + write("QNOT", "KEPT"));
    char name[4], area[16] = {};
    std::memcpy(name, "QNOT", 4);
    unsigned char length[2];
    vosk::set_be16(length, sizeof area);
    prog.issue(VOSK_SLOT_TSTDC, kTdRead, {{1, name}, {2, area}, {3, length}}, {kResp});
    log_line("QWNT read " + outcome() + " item " + std::string(area, vosk::be16(length)));
  }
  return 0;
}
