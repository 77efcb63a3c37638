// ICPROG: the program of the interval-control and message tests on a real region, its work
// chosen by its transaction:
//   ISD1  starts IRT1 with request id ICDATA01, 120 bytes of data, a passed transaction,
//         terminal and queue;       IRT1 retrieves them, then retrieves again.
//   ISD2  starts IRT2 after an interval of 5 s;    IRT2 records when it runs.
//   ISD3  a protected start of IRT3 (PROTECT1, with data), then an abend "TABN".
//   ISD4  the same start, then waits for ZJDIR/igo and takes a syncpoint.
//   IRT3  retrieves its data.
//   ICHK  the start data and element records of the request id in ZJDIR/ichk ("ID8 P", P 1
//         for a protected start): the responses of their deletes (44: there were none).
//   IABN  abends "TAB2";  IPNG  records its process;  IWAT  waits for ZJDIR/wgo.
//   IRDM  reads CSMT to its end.
// Each step is recorded (tests/region/program_log.h) with its response and, where the test
// needs it, the process id or the time in milliseconds.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api/vosk.hpp"
#include "task/records/exec_vector.h"
#include "tests/region/program_log.h"

namespace {

unsigned char ws[512];
vosk::Program prog(ws, sizeof ws);

constexpr uint16_t kStart = 0x1008, kRetrieve = 0x100A, kTdRead = 0x0804, kSyncpoint = 0x1602,
                   kAbend = 0x0E0C;
constexpr uint8_t kResp = 0x20;

std::string resp() { return "resp " + std::to_string(vosk::resp(prog.eib())); }
std::string pid() { return "pid " + std::to_string(::getpid()); }
std::string now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return "at " + std::to_string(static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

std::string data120() {
  std::string d(120, ' ');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('A' + i % 26);
  return d;
}

// START TRANSID(tran) [INTERVAL(0HHMMSS)] [REQID] [FROM LENGTH] [RTRANSID RTERMID QUEUE]
// [PROTECT], with RESP.
void start(const char* tran, uint32_t interval, const char* reqid, const std::string& data,
           bool passed, bool protect) {
  char t[4], id[8], rtran[4] = {'P', 'T', 'R', 'N'}, rterm[4] = {'P', 'T', 'R', 'M'};
  char queue[8] = {'P', 'Q', 'U', 'E', 'U', 'E', '0', '1'};
  std::memcpy(t, tran, 4);
  unsigned char time[4], length[2];
  vosk_set_packed(time, 4, interval);
  vosk::set_be16(length, static_cast<uint16_t>(data.size()));
  vosk_arglist l;
  std::memset(l, 0, sizeof l);
  l[3] = t;
  if (interval != 0) l[1] = time;
  if (reqid != nullptr) std::memcpy(id, reqid, 8), l[2] = id;
  if (!data.empty()) l[4] = const_cast<char*>(data.data()), l[5] = length;
  if (passed) l[8] = rtran, l[9] = rterm, l[10] = queue;
  vosk_arg0 a0{};
  vosk_set_be16(a0.fn, kStart);
  a0.opt[2] = kResp;
  a0.opt[4] = protect ? 0x02 : 0;
  vosk_issue(prog.raw(), VOSK_SLOT_ICPAP, &a0, l);
}

// The content of ZJDIR/NAME once it is there, the file removed ("" after a minute).
std::string wait_for(const char* name) {
  const std::string path = std::string(std::getenv("ZJDIR")) + "/" + name;
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(path);
    std::string word;
    if (std::getline(in, word) && !word.empty()) {
      ::unlink(path.c_str());
      return word;
    }
    ::usleep(10000);
  }
  return "";
}

void abend(const char* code) {
  char c[4];
  std::memcpy(c, code, 4);
  prog.issue(VOSK_SLOT_BSEAP, kAbend, {{1, c}}, {});
}

std::string retrieve_data(uint16_t room, std::string* data) {
  std::string area(room, '.');
  unsigned char length[2];
  vosk::set_be16(length, room);
  prog.issue(VOSK_SLOT_ICPAP, kRetrieve, {{4, area.data()}, {5, length}}, {kResp});
  *data = area.substr(0, std::min<uint16_t>(room, vosk::be16(length)));
  return resp() + " length " + std::to_string(vosk::be16(length));
}

// A queue-record entry of the task process called with the request id and protection flag
// in the exec entry vector; its response.
uint32_t record_entry(qrv::ExecVector* v, qrv::Slot s, const std::string& id, bool protect) {
  std::memcpy(v->request_id, id.data(), 8);
  v->protected_start = protect ? 1 : 0;
  reinterpret_cast<qrv::NoArgEntry>(v->slots[static_cast<int>(s)])();
  return vosk::resp(prog.eib());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t ICPROG(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  const std::string tran(prog.eib().eibtrnid, 4);
  if (tran == "ISD1") {
    start("IRT1", 0, "ICDATA01", data120(), true, false);
    log_line("ISD1 start " + resp());
  } else if (tran == "IRT1") {
    std::string data;
    char rtran[4], rterm[4], queue[8];
    unsigned char length[2];
    std::string area(200, '.');
    vosk::set_be16(length, 200);
    prog.issue(VOSK_SLOT_ICPAP, kRetrieve,
               {{4, area.data()}, {5, length}, {8, rtran}, {9, rterm}, {10, queue}}, {kResp});
    const uint16_t n = vosk::be16(length);
    log_line("IRT1 retrieve " + resp() + " length " + std::to_string(n) + " data " +
             (area.substr(0, n) == data120() ? "same" : "differs") + " " + std::string(rtran, 4) +
             " " + std::string(rterm, 4) + " " + std::string(queue, 8));
    log_line("IRT1 again " + retrieve_data(200, &data));
  } else if (tran == "ISD2") {
    const std::string at = now_ms();
    start("IRT2", 5, nullptr, "", false, false);
    log_line("ISD2 start " + resp() + " " + at);
  } else if (tran == "IRT2") {
    log_line("IRT2 ran " + now_ms());
  } else if (tran == "ISD3" || tran == "ISD4") {
    start("IRT3", 0, "PROTECT1", "PROTECTED DATA", false, true);
    log_line(tran + " start " + resp());
    if (tran == "ISD3") {
      abend("TABN");
    } else {
      wait_for("igo");
      prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
      log_line("ISD4 commit " + resp());
    }
  } else if (tran == "IRT3") {
    std::string data;
    const std::string r = retrieve_data(40, &data);
    log_line("IRT3 ran " + r + " " + data);
  } else if (tran == "ICHK") {
    void* address = nullptr;
    KJQRV_GET_ADDRESS(&address);
    auto* v = static_cast<qrv::ExecVector*>(address);
    const std::string asked = wait_for("ichk");
    const std::string id = (asked + "        ").substr(0, 8);
    const bool protect = asked.size() > 9 && asked[9] == '1';
    const uint32_t data = record_entry(v, qrv::Slot::Iccan, id, protect);
    const uint32_t element = record_entry(v, qrv::Slot::Icpdl, id, true);
    log_line("ICHK " + id + " data " + std::to_string(data) + " element " + std::to_string(element));
  } else if (tran == "IABN") {
    log_line("IABN " + pid());
    abend("TAB2");
  } else if (tran == "IPNG") {
    log_line("IPNG " + pid());
  } else if (tran == "IWAT") {
    log_line("IWAT waits");
    wait_for("wgo");
    log_line("IWAT done");
  } else if (tran == "IRDM") {
    for (;;) {
      char name[4] = {'C', 'S', 'M', 'T'};
      std::string area(200, ' ');
      unsigned char length[2];
      vosk::set_be16(length, 200);
      prog.issue(VOSK_SLOT_TSTDC, kTdRead, {{1, name}, {2, area.data()}, {3, length}}, {kResp});
      if (vosk::resp(prog.eib()) != 0) break;
      log_line("CSMT " + area.substr(0, vosk::be16(length)));
    }
    log_line("IRDM end " + resp());
  }
  return 0;
}
