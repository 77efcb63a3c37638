// SHIPPROG: the program of the shipping tests between two running regions. In the
// initiating region its transaction SH<case><link> ships one kind of command to the partner,
// over the QKN link (link Q: system RB01, file SHIPQ) or over APPC (link A: system RBAP,
// file SHIPA); both files are defined remote in the initiating region:
//   F  WRITE, READ, READ UPDATE + REWRITE, a second WRITE, a browse (GTEQ), DELETE, READ after it
//   L  LINK SHIPLINK with a communication area;   B  the same, SHIPLINK abends (so does the task)
//   T  WRITEQ TS and READQ TS;   D  WRITEQ TD;   S  START SHST with data
// then a syncpoint. In the partner: SHST retrieves its data; SHC<link> reads, locally, what
// the others left there. Each step is recorded (tests/region/program_log.h) as
// "TRAN step resp N [data]"; "TRAN end" closes the transaction's lines.
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "task/records/exec_vector.h"
#include "tests/region/program_log.h"

namespace {

unsigned char ws[512];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kRead = 0x0602, kWrite = 0x0604, kRewrite = 0x0606, kDelete = 0x0608,
                   kStartBrowse = 0x060C, kReadNext = 0x060E, kEndBrowse = 0x0612, kSyncpoint = 0x1602,
                   kRetrieve = 0x100A, kStart = 0x1008, kLink = 0x0E02, kTsWrite = 0x0A02, kTsRead = 0x0A04,
                   kTdWrite = 0x0802, kTdRead = 0x0804;
constexpr uint8_t kResp = 0x20, kUpdate = 0x04, kGteq = 0x20;
constexpr int kRecord = 40;

std::string tran;
std::string resp() { return "resp " + std::to_string(vosk::resp(prog.eib())); }
void step(const std::string& what, const std::string& data = "") {
  log_line(tran + " " + what + " " + resp() + (data.empty() ? "" : " " + data));
}
std::string trimmed(const char* p, size_t n) {
  std::string s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}
std::string record_of(const std::string& key, const std::string& text) {
  std::string r = key + " " + text;
  r.resize(kRecord, ' ');
  return r;
}

// File commands on `file8`, which the definitions make remote (or local in the partner).
struct File {
  char name[8];
  explicit File(const std::string& n) { std::memcpy(name, (n + "        ").data(), 8); }
  void write(const std::string& rec) {
    unsigned char len[2];
    vosk::set_be16(len, kRecord);
    std::string key = rec.substr(0, 8);
    prog.issue(VOSK_SLOT_FCPAP, kWrite, {{1, name}, {2, const_cast<char*>(rec.data())}, {3, len}, {4, key.data()}},
               {kResp});
  }
  std::string read(const std::string& key8, uint8_t options = 0) {
    char area[kRecord] = {};
    unsigned char len[2];
    vosk::set_be16(len, kRecord);
    std::string key = key8;
    prog.issue(VOSK_SLOT_FCPAP, kRead, {{1, name}, {2, area}, {3, len}, {4, key.data()}}, {kResp, 0, 0, options});
    return trimmed(area, vosk::be16(len));
  }
};

void files(File f) {
  f.write(record_of("KEY00001", "WRITTEN IN RA"));
  step("write");
  step("read", f.read("KEY00001"));
  std::string rec = f.read("KEY00001", kUpdate);
  step("read-update", rec);
  rec = record_of("KEY00001", "REWRITTEN IN RA");
  unsigned char len[2];
  vosk::set_be16(len, kRecord);
  prog.issue(VOSK_SLOT_FCPAP, kRewrite, {{1, f.name}, {2, rec.data()}, {3, len}}, {kResp});
  step("rewrite");
  f.write(record_of("KEY00002", "SECOND"));
  step("write");
  std::string rid = "KEY00000";
  unsigned char bid[2] = {0, 1};
  prog.issue(VOSK_SLOT_FCPAP, kStartBrowse, {{1, f.name}, {3, bid}, {4, rid.data()}}, {kResp, 0, kGteq});
  step("startbr-gteq");
  for (int i = 0; i < 3; ++i) {
    char area[kRecord] = {};
    vosk::set_be16(len, kRecord);
    prog.issue(VOSK_SLOT_FCPAP, kReadNext, {{1, f.name}, {2, area}, {3, len}, {4, rid.data()}, {6, bid}}, {kResp});
    step("readnext", vosk::resp(prog.eib()) == 0 ? rid : "");
  }
  prog.issue(VOSK_SLOT_FCPAP, kEndBrowse, {{1, f.name}, {3, bid}}, {kResp});
  step("endbr");
  rid = "KEY00002";
  prog.issue(VOSK_SLOT_FCPAP, kDelete, {{1, f.name}, {4, rid.data()}}, {kResp});
  step("delete");
  f.read("KEY00002");
  step("read");
}

bool link_program(const char* sysid, const char* word) {
  char name[8], area[24], sys[4];
  std::memcpy(name, "SHIPLINK", 8);
  std::memcpy(sys, sysid, 4);
  std::memset(area, ' ', sizeof area);
  std::memcpy(area, word, std::strlen(word));
  unsigned char len[2];
  vosk::set_be16(len, sizeof area);
  const int rc = prog.issue(VOSK_SLOT_KCPAP, kLink, {{1, name}, {2, len}, {3, area}, {7, sys}}, {kResp});
  if (rc == VOSK_RETURN) {
    // The task abends (a partner's abend is a system abend, which no HANDLE ABEND takes).
    void* address = nullptr;
    KJQRV_GET_ADDRESS(&address);
    const auto* v = static_cast<const qrv::ExecVector*>(address);
    log_line(tran + " link abends " + std::string(v->abend_code, 4));
    return false;
  }
  step("link", trimmed(area, sizeof area));
  return true;
}

// WRITEQ TS/TD, READQ TS/TD of queue `name` (8 or 4 characters), SYSID when given.
void write_queue(bool ts, const std::string& name, const std::string& item, char* sysid) {
  std::string q = name;
  unsigned char len[2], number[2] = {};
  vosk::set_be16(len, static_cast<uint16_t>(item.size()));
  if (ts) {
    prog.issue(VOSK_SLOT_TSTDC, kTsWrite, {{1, q.data()}, {2, const_cast<char*>(item.data())}, {3, len},
                                          {5, number}, {7, sysid}}, {kResp});
    step("writeq-ts", std::to_string(vosk::be16(number)));
  } else {
    prog.issue(VOSK_SLOT_TSTDC, kTdWrite, {{1, q.data()}, {2, const_cast<char*>(item.data())}, {3, len},
                                          {7, sysid}}, {kResp});
    step("writeq-td");
  }
}
void read_queue(bool ts, const std::string& name, char* sysid) {
  std::string q = name;
  char area[32] = {};
  unsigned char len[2], item[2] = {0, 1};
  vosk::set_be16(len, sizeof area);
  if (ts) {
    prog.issue(VOSK_SLOT_TSTDC, kTsRead, {{1, q.data()}, {2, area}, {3, len}, {5, item}, {7, sysid}},
               {kResp, 0, 0, 0x08});
  } else {
    prog.issue(VOSK_SLOT_TSTDC, kTdRead, {{1, q.data()}, {2, area}, {3, len}, {7, sysid}}, {kResp});
  }
  step(ts ? "readq-ts" : "readq-td", std::string(area, vosk::resp(prog.eib()) == 0 ? vosk::be16(len) : 0));
}

void start(char* sysid) {
  char id[4];
  std::memcpy(id, "SHST", 4);
  std::string data = "STARTED FROM RA";
  unsigned char len[2];
  vosk::set_be16(len, static_cast<uint16_t>(data.size()));
  prog.issue(VOSK_SLOT_ICPAP, kStart, {{3, id}, {4, data.data()}, {5, len}, {7, sysid}}, {kResp});
  step("start", trimmed(prog.eib().eibreqid, 8));
}

// In the partner: what the shipped commands left there, read locally.
void check(char link) {
  const std::string suffix(1, link);
  File f("SHIP" + suffix);
  step("read", f.read("KEY00001"));
  f.read("KEY00002");
  step("read");
  read_queue(true, "SHIPTSQ" + suffix, nullptr);
  read_queue(false, "SHT" + suffix, nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t SHIPPROG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  tran.assign(prog.eib().eibtrnid, 4);
  if (tran == "SHST") {
    char area[32] = {};
    unsigned char len[2];
    vosk::set_be16(len, sizeof area);
    prog.issue(VOSK_SLOT_ICPAP, kRetrieve, {{4, area}, {5, len}}, {kResp});
    step("retrieve", std::string(area, vosk::be16(len)));
  } else if (tran.rfind("SH", 0) == 0) {
    const char link = tran[3];
    char sysid[4];
    std::memcpy(sysid, link == 'Q' ? "RB01" : "RBAP", 4);
    const std::string suffix(1, link);
    switch (tran[2]) {
      case 'F': files(File("SHIP" + suffix)); break;
      case 'L': link_program(sysid, "HELLO"); break;
      case 'B':
        if (!link_program(sysid, "ABEND")) return 0;
        break;
      case 'T':
        write_queue(true, "SHIPTSQ" + suffix, "ITEM FROM RA", sysid);
        read_queue(true, "SHIPTSQ" + suffix, sysid);
        break;
      case 'D': write_queue(false, "SHT" + suffix, "TD ITEM FROM RA", sysid); break;
      case 'S': start(sysid); break;
      case 'C': check(link); break;
      default: break;
    }
    prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
    step("syncpoint");
  }
  log_line(tran + " end");
  return 0;
}
