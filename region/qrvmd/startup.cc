// Start-up and end steps of the console daemon.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outside/qrv0cfg/cfg_file.h"
#include "platform/clock/clock.h"
#include "platform/loader/loader.h"
#include "region/qrvmd/daemon.h"
#include "region/skeleton/setup.h"

namespace qrv::md {

Daemon::Daemon() {
  head_.next = nullptr;
  head_.previous = nullptr;
  std::memset(req_.bytes, 0, sizeof req_.bytes);
  std::memset(recv_buf_, 0, sizeof recv_buf_);
}

// Returns -1 both when the entry cannot be called and when it leaves the preset untouched. The
// status and detail the call puts in cfg_ say more, so callers hand the result to cfg_failed,
// which looks at those first.
int32_t Daemon::cfg_call(const char* entry) {
  int32_t rc = -1;
  if (!call_by_name(entry, &rc, &cfg_).ok()) return -1;
  return rc;
}

// A configuration call's failure: SI1840 and the status report, or the block as it stands.
bool Daemon::cfg_failed(int32_t rc) {
  // The letters go to SI for message 1840 only. They are back at CD before the report, because
  // config_status_report restores whatever letters it finds, and later daemon messages need CD.
  if (cfg_.status != 0 || cfg_.detail != 0) {
    msg_.set_letters("SI");
    show(1840, {});
    msg_.set_letters("CD");
    skel::config_status_report(msg_, cfg_.status, cfg_.detail, "SI", 1842);
    return true;
  }
  if (rc != 0) {
    msg_.show();
    return true;
  }
  return false;
}

// The signature must be tested before api_of takes the entry points out of the block. bound_ stays
// true when a later step fails, so end_steps also needs a non-zero server_ before it closes
// anything.
bool Daemon::bind_qkn() {
  int32_t rc = -1;
  std::memset(&block_, 0, sizeof block_);
  LoadStatus s = call_by_name("QKNNAMP", &rc, &block_);
  if (!s.ok()) {
    show(8, {skel::Messages::four_digits(s.code), "    "});
    return false;
  }
  bound_ = qkn::has_signature(block_);
  if (!bound_) {
    show(8, {skel::Messages::four_digits(qkn::kBadSignature), "    "});
    return false;
  }
  api_ = qkn::api_of(block_);
  int32_t r = check(rc);
  if (r == 0) {
    // A key already in the record is kept. Otherwise the local time makes one, 14:05 giving 1405,
    // and it stays in the record until step 9 of startup writes it out with the process id.
    if (record_->msgq_key == 0) {
      LocalTime t = local_now();
      record_->msgq_key = static_cast<uint32_t>(t.hour * 100 + t.minute);
    }
    // The remainder keeps the number within the eight digits of the name: key 1405 gives
    // "00001405.zjcd".
    std::snprintf(service_, sizeof service_, "%08u.zjcd", record_->msgq_key % 100000000u);
    r = check(api_.open_server(service_, &server_, 0));
  }
  if (r != 0) {
    show(8, {skel::Messages::four_digits(r), "    "});
    return false;
  }
  return true;
}

// Keeps one earlier log: the old backup is removed, the last log takes its name, and the open for
// output then starts an empty file.
bool Daemon::open_console_log() {
  std::string dir = cfg::get_text(record_->log_dir, 256);
  log_name_ = dir + "/console.log";
  std::string backup = dir + "/console.bak";
  ::unlink(backup.c_str());
  ::rename(log_name_.c_str(), backup.c_str());
  log_cb_ = rfh::ControlBlock{};
  log_cb_.organisation = rfh::kLineSequential;
  rfh::set_name(&log_cb_, log_name_.c_str(), log_name_.size());
  rfh::set_min_length(&log_cb_, 1);
  rfh::set_max_length(&log_cb_, 36 + kDataSize);
  rfh::call(rfh::kOpenOutput, &log_cb_);
  if (rfh::status_is(log_cb_, rfh::kOk)) {
    log_open_ = true;
    return true;
  }
  char s0 = log_cb_.status[0], s1 = log_cb_.status[1];
  std::string one = std::string("000") + s0;
  // After a first character '9' the second status byte is a binary number, so byte 65 shows as
  // 0065. Other statuses are two digits, and "35" shows as 0003 and 0005.
  std::string two = s0 == '9' ? skel::Messages::four_digits(static_cast<uint8_t>(s1))
                              : std::string("000") + s1;
  show(11, {one, two});
  return false;
}

bool Daemon::startup() {
  // Children read nothing from the daemon's standard input.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // If descriptor 0 was closed beforehand, open returns 0 itself, and closing it would undo the
  // redirection.
  if (null >= 0) {
    ::dup2(null, 0);
    if (null != 0) ::close(null);
  }
  ::unsetenv("ZJSIGNON");

  // 1. Environment, modules.
  int32_t setup = skel::startup_setup();
  error_ = setup != 0;
  zjdir_ = skel::setup_zjdir();
  ::setenv("ZJREGN", " ", 1);
  void* sigh = nullptr;
  (void)loader().bind("QRV0SIGH", &sigh);
  msg_.load();
  int32_t rc = -1;
  (void)call_by_name(cfg::kQrv0Cfg, &rc, &cfg_);
  record_ = cfg_.record;
  // Later steps use record_ without testing it, so they must stay behind the error_ test.
  if (record_ == nullptr) error_ = true;

  // 2. Message file.
  msg_.open();

  // 3. Global configuration.
  if (!error_ && cfg_failed(cfg_call(cfg::kCfgCreateG))) error_ = true;

  // 4. Region environment of the default region; inherited by every child.
  if (record_ != nullptr) (void)skel::region_environment_setup(record_);

  // 5. Own process id.
  pid_ = static_cast<uint32_t>(::getpid());

  // 6. Lock file: held open while the daemon runs.
  if (!error_) {
    lock_name_ = zjdir_ + "/qrvcd.lck";
    lock_cb_ = rfh::ControlBlock{};
    lock_cb_.organisation = rfh::kRecordSequential;
    // The exclusive open is what keeps a second daemon out: it gets kLocked here and ends with
    // message 13.
    lock_cb_.exclusive = 1;
    rfh::set_name(&lock_cb_, lock_name_.c_str(), lock_name_.size());
    rfh::set_min_length(&lock_cb_, 1);
    rfh::set_max_length(&lock_cb_, 1);
    rfh::call(rfh::kOpenOutput, &lock_cb_);
    if (rfh::status_is(lock_cb_, rfh::kOk)) {
      lock_open_ = true;
    } else if (rfh::status_is(lock_cb_, rfh::kLocked)) {
      show(13, {});
      error_ = true;
    }
  }

  // 7. QKN binding.
  if (!error_ && !bind_qkn()) error_ = true;
  if (!error_) reap_switch_ = '\0';

  // 8. Console log.
  if (!error_ && !open_console_log()) error_ = true;

  // 9. Publish the process id and the key.
  if (!error_) {
    // Published only now, when the server is open, so a program that reads the new key from the
    // configuration finds the service already there.
    record_->daemon_pid = pid_;
    if (cfg_failed(cfg_call(cfg::kCfgPutG))) error_ = true;
  }

  // 10. Children start in ZJDIR/lib.
  if (!zjdir_.empty()) (void)::chdir((zjdir_ + "/lib").c_str());

  // 11. The APPC attach manager of an installation that has APPC partners.
  if (!error_) start_attach_manager();
  return !error_;
}

// Also runs after a failed start-up, so the server, log and lock steps each test whether their
// resource was opened. The lock goes last: until then another daemon cannot pass step 6.
void Daemon::end_steps() {
  if (bound_ && server_ != 0) check(api_.close_server(server_));
  if (log_open_) {
    rfh::call(rfh::kClose, &log_cb_);
    log_open_ = false;
  }
  msg_.close();
  final_wait_and_kill();
  stop_attach_manager();
  if (lock_open_) {
    rfh::call(rfh::kClose, &lock_cb_);
    lock_open_ = false;
  }
}

int Daemon::run() {
  if (startup()) {
    msg_.set(100, {});
    // text(true) shows message 100 on the console and returns the same text for the console log,
    // which startup has opened by now.
    write_log(msg_.text(true), nullptr);
    while (run_) cycle();
    finish_conversations();
    log_message(101, {});
  } else {
    startup_failed_ = true;
    show(102, {});
  }
  end_steps();
  return startup_failed_ ? 1 : 0;
}

}  // namespace qrv::md
