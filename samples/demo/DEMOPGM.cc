// DEMOPGM: the DEMO sample. A conversational program that shows a customer of DEMOFILE,
// lets the operator give it a new name and counts every visit.
//
//   ENTER  show the customer typed (and rename it), count the visit
//   PF5    show the last line of the visit log DEMOLOG
//   PF6    remind: 5 seconds later transaction DEMC (program DEMOREM) logs the customer shown
//   CLEAR  leave (an empty screen; typing DEMO starts it again)
//   PF3    end the terminal's session
//
// Each update also writes an audit item (customer, visits, terminal) to the transient-data
// queue DEMQ in the same unit of work; its trigger runs DEMT (program DEMOTRG), which moves
// the items into DEMOLOG.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "samples/demo/demo_screen.h"

namespace {

using namespace demo;

unsigned char ws[4096];
vosk::Program prog(ws, sizeof ws);

// Customer records of DEMOFILE: 80 bytes.
constexpr int kRecordLength = 80;
constexpr int kIdAt = 0, kIdLength = 6;
constexpr int kNameAt = 6, kNameLength = 20;
constexpr int kBalanceAt = 26, kBalanceLength = 12;
constexpr int kVisitsAt = 38, kVisitsLength = 5;

constexpr uint16_t kRead = 0x0602, kRewrite = 0x0606, kSyncpoint = 0x1602;
constexpr uint16_t kTdWrite = 0x0802, kTsRead = 0x0A04, kStart = 0x1008;
constexpr uint32_t kNotFound = 13;

// Screen positions (row * 80 + column) of the field attributes.
constexpr int kCustomerField = 2 * 80 + 11;
constexpr int kNameField = 3 * 80 + 11;

struct Screen {
  std::string customer;  // 6 digits or empty
  unsigned char record[kRecordLength];
  bool shown = false;
  std::string message;
};

Screen screen;

// Today's date in the region's form and the time, "mm/dd/yy hh:mm:ss" for example.
std::string now() {
  unsigned char abstime[8];
  char date[8], time[8];
  vosk_option list[3];
  vosk_format_entry(&list[0], VOSK_FT_DATE, date);
  vosk_format_entry(&list[1], VOSK_FT_TIME, time);
  vosk_option_end(&list[2]);
  vosk_ask_time_absolute(prog.raw(), abstime);
  vosk_format_time(prog.raw(), abstime, list, nullptr, 1, nullptr, 1, nullptr);
  return std::string(date, 8) + " " + std::string(time, 8);
}

std::string form() {
  std::string s;
  s += at(0, 24) + field(kProtected | kBright) + "DEMO - CUSTOMER VISITS";
  s += at(0, 60) + field(kProtected) + now();
  s += at(2, 1) + field(kProtected) + "Customer:";
  std::string cust = screen.customer;
  cust.resize(6, '\0');
  s += at(2, 11) + field(kNumeric | kModified) + "\x13" + cust + field(kProtected);
  s += at(3, 1) + field(kProtected) + "New name:";
  s += at(3, 11) + field(0) + std::string(20, '\0') + field(kProtected);
  std::string name, balance, visits;
  if (screen.shown) {
    name = text(screen.record + kNameAt, kNameLength);
    balance = text(screen.record + kBalanceAt, kBalanceLength);
    visits = text(screen.record + kVisitsAt, kVisitsLength);
  }
  s += at(5, 1) + field(kProtected) + "Name:    " + name;
  s += at(6, 1) + field(kProtected) + "Balance: " + balance;
  s += at(7, 1) + field(kProtected) + "Visits:  " + visits;
  s += at(9, 1) + field(kProtected | kBright) + screen.message;
  s += at(22, 1) + field(kProtected) + "ENTER show/update  PF5 log  PF6 remind  CLEAR leave  PF3 end";
  return s;
}

uint32_t resp() { return vosk::resp(prog.eib()); }

int send_form() { return send_screen(prog, form()); }

// The typed fields of an inbound stream: the customer and the new name.
void fields(const unsigned char* in, int n, std::string* customer, std::string* name) {
  for (const auto& [a, value] : typed_fields(in, n)) {
    if (a == kCustomerField + 1) *customer = value;
    if (a == kNameField + 1) *name = value;
  }
}

void show_customer(const std::string& typed, const std::string& new_name) {
  std::string digits = trim(typed);
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
    screen.message = "TYPE A CUSTOMER NUMBER";
    screen.shown = false;
    return;
  }
  screen.customer = std::string(6 - digits.size(), '0') + digits;
  char file[8];
  std::memcpy(file, "DEMOFILE", 8);
  unsigned char length[2];
  vosk::set_be16(length, kRecordLength);
  char key[kIdLength];
  std::memcpy(key, screen.customer.data(), kIdLength);
  prog.issue(VOSK_SLOT_FCPAP, kRead, {{1, file}, {2, screen.record}, {3, length}, {4, key}},
             {kResp, 0, 0, 0x04});
  if (resp() == kNotFound) {
    screen.message = "CUSTOMER " + screen.customer + " NOT FOUND";
    screen.shown = false;
    return;
  }
  if (resp() != 0) {
    screen.message = "FILE ERROR, RESPONSE " + std::to_string(resp());
    screen.shown = false;
    return;
  }
  std::string name = trim(new_name);
  if (!name.empty()) {
    name.resize(kNameLength, ' ');
    std::memcpy(screen.record + kNameAt, name.data(), kNameLength);
  }
  int visits = 0;
  for (int i = 0; i < kVisitsLength; ++i) {
    const unsigned char c = screen.record[kVisitsAt + i];
    if (c >= '0' && c <= '9') visits = visits * 10 + (c - '0');
  }
  char count[16];
  std::snprintf(count, sizeof count, "%05d", (visits + 1) % 100000);
  std::memcpy(screen.record + kVisitsAt, count, kVisitsLength);
  vosk::set_be16(length, kRecordLength);
  prog.issue(VOSK_SLOT_FCPAP, kRewrite, {{1, file}, {2, screen.record}, {3, length}}, {kResp});
  if (resp() != 0) {
    screen.message = "FILE ERROR, RESPONSE " + std::to_string(resp());
    screen.shown = false;
    return;
  }
  // The audit item: customer (6), visits (5), terminal (4).
  std::string audit = screen.customer + count + std::string(prog.eib().eibtrmid, 4);
  char queue[4];
  std::memcpy(queue, "DEMQ", 4);
  vosk::set_be16(length, static_cast<uint16_t>(audit.size()));
  prog.issue(VOSK_SLOT_TSTDC, kTdWrite, {{1, queue}, {2, audit.data()}, {3, length}}, {kResp});
  const uint32_t audited = resp();
  prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
  screen.shown = true;
  screen.message = "CUSTOMER " + screen.customer + " UPDATED";
  if (audited != 0) screen.message += ", NOT LOGGED (RESPONSE " + std::to_string(audited) + ")";
}

// The last item of DEMOLOG: the number of items comes with the first read.
void show_log() {
  char queue[8];
  std::memcpy(queue, "DEMOLOG ", 8);
  char line[80];
  unsigned char length[2], count[2], item[2];
  vosk::set_be16(item, 1);
  vosk::set_be16(length, sizeof line);
  prog.issue(VOSK_SLOT_TSTDC, kTsRead, {{1, queue}, {2, line}, {3, length}, {4, count}, {5, item}},
             {kResp, 0, 0, 0x08});
  if (resp() == 0 && vosk::be16(count) > 1) {
    std::memcpy(item, count, 2);
    vosk::set_be16(length, sizeof line);
    prog.issue(VOSK_SLOT_TSTDC, kTsRead, {{1, queue}, {2, line}, {3, length}, {5, item}},
               {kResp, 0, 0, 0x08});
  }
  const uint32_t r = resp();
  // The read rewrote the log's header in the recoverable file: commit it, so the log's
  // writer does not wait for this operator.
  prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
  if (r == 44) {
    screen.message = "LOG EMPTY";
  } else if (r != 0 && r != 22) {
    screen.message = "LOG ERROR, RESPONSE " + std::to_string(r);
  } else {
    screen.message = "LOG " + std::to_string(vosk::be16(item)) + ": " +
                     std::string(line, std::min<size_t>(vosk::be16(length), sizeof line));
  }
}

// A protected start of DEMC in 5 seconds with the customer shown: it goes with the syncpoint.
void remind() {
  if (!screen.shown) {
    screen.message = "TYPE A CUSTOMER NUMBER";
    return;
  }
  unsigned char interval[4], length[2];
  vosk_set_packed(interval, 4, 5);  // 0000005: 5 seconds from now
  vosk::set_be16(length, kIdLength);
  char transaction[4];
  std::memcpy(transaction, "DEMC", 4);
  prog.issue(VOSK_SLOT_ICPAP, kStart,
             {{1, interval}, {3, transaction}, {4, screen.customer.data()}, {5, length}},
             {kResp, 0, 0x02});
  const uint32_t started = resp();
  prog.issue(VOSK_SLOT_BSEAP, kSyncpoint, {}, {kResp});
  screen.message = started == 0 ? "REMINDER FOR " + screen.customer + " IN 5 SECONDS"
                                : "REMINDER NOT SET, RESPONSE " + std::to_string(started);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DEMOPGM(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) return 0;
  screen = Screen{};
  static unsigned char in[2000];
  for (;;) {
    if (send_form() == VOSK_RETURN) return 0;
    const int n = receive_screen(prog, in, sizeof in);
    if (n < 0) return 0;
    const unsigned char aid = prog.eib().eibaid;
    if (aid == '_') return 0;
    if (aid == '3') {
      prog.issue(VOSK_SLOT_TCPAP, kDisconnect, {}, {kResp});
      return 0;
    }
    if (aid == '5') {
      show_log();
      continue;
    }
    if (aid == '6') {
      remind();
      continue;
    }
    if (aid != '\'') {
      screen.message = "KEY NOT DEFINED";
      continue;
    }
    std::string customer = screen.customer, name;
    fields(in, n, &customer, &name);
    show_customer(customer, name);
  }
}
