// The console log, the four ways the daemon routes its messages, and the QKN result check.
#include <cstdio>
#include <cstring>

#include "platform/clock/clock.h"
#include "region/qrvmd/daemon.h"

namespace qrv::md {

// Puts message text into fixed-column records, writes them to the open log, echoes them to
// standard output and, for a client, also sends the text as a reply. intermediate() builds on
// log_message(), which builds on write_log(), while show() makes no record here. They share msg_,
// so the number and inserts are set before its text is taken or shown. check() turns QKN results
// into messages and connection state that the request loop then acts on.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string console_record(const std::string& text, const DaemonRequest* from, int year,
                           int month, int day, uint32_t hhmmsshh) {
  // Cutting to 256 characters before the 36-character prefix is added bounds the record at 292.
  std::string body = printable(text.substr(0, kDataSize));
  std::string rec(36, ' ');
  char head[32];
  std::snprintf(head, sizeof head, "%02d%02d%02d %08u", year % 100, month, day, hhmmsshh);
  std::memcpy(rec.data(), head, 15);
  if (from != nullptr) {
    char pid[16];
    // Ten places hold the largest 32-bit pid, so the region column never shifts.
    std::snprintf(pid, sizeof pid, "%10u", from->pid());
    std::memcpy(rec.data() + 16, pid, 10);
    std::string region = printable(std::string(from->region(), 8));
    std::memcpy(rec.data() + 27, region.data(), 8);
  }
  return rec + body;
}

std::string console_echo(const std::string& record) {
  std::string prefix = record.substr(16, 20);
  std::string text = record.size() > 36 ? record.substr(36) : "";
  std::string out;
  size_t at = 0;
  // The body runs once even for empty text, giving one blank line. 59 characters give one line, 60
  // give two.
  do {
    std::string part = text.substr(at, 59);
    part.resize(59, ' ');
    out += (at == 0 ? prefix : std::string(20, ' ')) + part + "\n";
    at += 59;
  } while (at < text.size());
  return out;
}

void Daemon::write_log(const std::string& text, const DaemonRequest* from) {
  LocalTime t = local_now();
  std::string rec = console_record(text, from, t.year, t.month, t.day, time_of_day_hhmmsshh(t));
  if (log_open_) {
    rfh::set_current_length(&log_cb_, static_cast<uint16_t>(rec.size()));
    // The control block only borrows the local buffer, so the pointer is cleared again before rec
    // goes away.
    log_cb_.record_area = reinterpret_cast<uint8_t*>(rec.data());
    rfh::call(rfh::kWrite, &log_cb_);  // the status is kept, not tested
    log_cb_.record_area = nullptr;
  }
  // Until the configuration record exists, the echo goes out regardless.
  if (record_ == nullptr || record_->console_redirect == 0) {
    std::string echo = console_echo(rec);
    std::fwrite(echo.data(), 1, echo.size(), stdout);
    std::fflush(stdout);
  }
}

std::string Daemon::log_message(int number, std::initializer_list<std::string> inserts) {
  msg_.set(number, inserts);
  std::string text = msg_.text(false);
  write_log(text, nullptr);
  return text;
}

// Console log, then the text as an intermediate reply (code 12) on the current conversation;
// the client acknowledges it before the next message goes out (see say()).
void Daemon::intermediate(int number, std::initializer_list<std::string> inserts) {
  std::string text = log_message(number, inserts);
  if (!conn_open_) return;
  // Leaves room for CR and LF in the 256 data bytes. The reply overwrites the request's data in
  // req_, so callers must take what they need from it first.
  if (text.size() > kDataSize - 2) text.resize(kDataSize - 2);
  std::memset(req_.data(), ' ', kDataSize);
  std::memcpy(req_.data(), text.data(), text.size());
  req_.data()[text.size()] = '\r';
  req_.data()[text.size() + 1] = '\n';
  req_.set_data_length(static_cast<uint16_t>(text.size() + 2));
  req_.set_code(kReplyIntermediate);
  say(kHeaderSize + text.size() + 2, false);
}

void Daemon::show(int number, std::initializer_list<std::string> inserts) {
  msg_.set(number, inserts);
  msg_.show();
}

// Returns 0, -1 and 1 silently; 4 is reported but returned as 0, so callers carry on.
// get_request() reads -1 as a receive still pending.
int32_t Daemon::check(int32_t r) {
  r = qkn::fold_result(r);
  switch (r) {
    case 0:
    case -1:
    case 1:
      return r;
    case 4:
      msg_.set(158, {"04"});
      msg_.show_and_log();
      return 0;
    case 8:
      msg_.set(158, {"08"});
      msg_.show_and_log();
      if (conn_ != 0) api_.drop(conn_);  // often gone already; the result does not matter
      conn_open_ = false;
      // Makes get_request() post a new receive; the cleared conn_open_ stops reply() from sending
      // on the dropped connection.
      recv_state_ = 'd';
      return 8;
    case 9: {
      char text[64];
      uint32_t length = 0;
      api_.error_text(text, sizeof text, &length);
      if (length >= sizeof text) length = sizeof text - 1;
      text[length] = '\0';
      msg_.set(157, {text});
      msg_.show_and_log();
      msg_.set(158, {"09"});
      msg_.show_and_log();
      return 9;
    }
    default: {
      char two[8];
      // Widened before negation because the lowest 32-bit value has no positive counterpart. Only
      // the last two digits are shown: -123 gives "23".
      int64_t a = r < 0 ? -int64_t{r} : int64_t{r};
      std::snprintf(two, sizeof two, "%02d", static_cast<int>(a % 100));
      msg_.set(158, {two});
      msg_.show_and_log();
      return r;
    }
  }
}

}  // namespace qrv::md
