// demoload: loads the DEMO customers into DEMOFILE through the record file handler.
//   demoload FILE CUSTOMERS
// Each line of CUSTOMERS (after "#" comments) is a 6-digit id, a name of up to 20
// characters and a balance, separated by blanks; every visits count starts at 0.
// ZJDIR names the installation (its run/ directory holds the handler's registry).
// Exit codes: 0 loaded, 8 usage or a bad line (nothing written), 12 the file refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rfh/rfh.h"

namespace {

constexpr int kRecordLength = 80;

bool parse(const std::string& line, std::string* record) {
  std::istringstream in(line);
  std::string id, word, balance;
  std::vector<std::string> words;
  if (!(in >> id) || id.size() != 6 || id.find_first_not_of("0123456789") != std::string::npos) return false;
  while (in >> word) words.push_back(word);
  if (words.size() < 2) return false;
  balance = words.back();
  words.pop_back();
  std::string name;
  for (const std::string& w : words) name += (name.empty() ? "" : " ") + w;
  if (name.size() > 20 || balance.size() > 12) return false;
  record->assign(kRecordLength, ' ');
  record->replace(0, 6, id);
  record->replace(6, name.size(), name);
  record->replace(26 + 12 - balance.size(), balance.size(), balance);
  record->replace(38, 5, "00000");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-H") == 0) {
    std::fputs("usage: demoload FILE CUSTOMERS\n", argc == 3 ? stdout : stderr);
    return 8;
  }
  const char* zjdir = std::getenv("ZJDIR");
  if (zjdir == nullptr || *zjdir == '\0') {
    std::fputs("demoload: ZJDIR must name the installation\n", stderr);
    return 8;
  }
  std::ifstream text(argv[2]);
  if (!text) {
    std::fprintf(stderr, "demoload: cannot read %s\n", argv[2]);
    return 8;
  }
  std::vector<std::string> records;
  std::string line;
  for (int n = 1; std::getline(text, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::string record;
    if (!parse(line, &record)) {
      std::fprintf(stderr, "demoload: %s line %d: not \"id name balance\"\n", argv[2], n);
      return 8;
    }
    records.push_back(record);
  }
  qrv::rfh::ControlBlock cb;
  uint8_t area[kRecordLength];
  cb.record_area = area;
  qrv::rfh::set_name(&cb, argv[1], std::strlen(argv[1]));
  qrv::rfh::set_max_length(&cb, kRecordLength);
  cb.flags24 = qrv::rfh::kFlags24Open;
  cb.flags25 = qrv::rfh::kFlags25Open;
  const int32_t rc = qrv::rfh::call(qrv::rfh::kOpenInputOutput, &cb);
  if (!qrv::rfh::status_is(cb, qrv::rfh::kOk)) {
    std::fprintf(stderr, "demoload: %s: open status %.2s (%d)\n", argv[1], cb.status, rc);
    return 12;
  }
  for (const std::string& r : records) {
    std::memcpy(area, r.data(), kRecordLength);
    qrv::rfh::set_current_length(&cb, kRecordLength);
    qrv::rfh::call(qrv::rfh::kWrite, &cb);
    if (!qrv::rfh::status_is(cb, qrv::rfh::kOk)) {
      std::fprintf(stderr, "demoload: %s: write of %.6s status %.2s\n", argv[1], r.data(), cb.status);
      qrv::rfh::call(qrv::rfh::kRollback, nullptr);
      qrv::rfh::call(qrv::rfh::kClose, &cb);
      return 12;
    }
  }
  qrv::rfh::call(qrv::rfh::kCommit, nullptr);
  qrv::rfh::call(qrv::rfh::kClose, &cb);
  std::printf("demoload: %zu customers loaded into %s\n", records.size(), argv[1]);
  return 0;
}
