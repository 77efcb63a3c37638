// qrvmd, the console daemon: one per installation. It serves daemon requests from its QKN
// named-pipe server one conversation at a time, starts and reaps the processes of every
// region, keeps the console log, and stops on a normal, quiesce or immediate shutdown.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <initializer_list>
#include <string>

#include "outside/qkn/qkn.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/process/process.h"
#include "platform/rfh/rfh.h"
#include "region/qrvmd/daemon_request.h"
#include "region/skeleton/messages.h"

namespace qrv::md {

// One entry of the process table: a region (kinds 0 to 2) or a region process (3 to 5).
enum Kind : uint16_t {
  kRegionStarted = 0,  // region-global process started, region not yet reported up
  kRegionUp = 1,
  kRegionGoingDown = 2,
  kTaskProcess = 3,
  kGateway = 4,
  kPrinter = 5,
};

struct Entry {
  uint16_t kind = 0;
  uint16_t origin = 0;       // 1: created by the region-up notice of a region not started here
  uint16_t task_number = 0;  // region: last task started; task process: its own number
  char region[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint32_t pid = 0;
  bool ours = false;         // a child started here
  uint64_t start_time = 0;   // its start time, for the identity check of a kill
  uint32_t region_value = 0;
  Entry* next = nullptr;
  Entry* previous = nullptr;

  bool is_region() const { return kind <= kRegionGoingDown; }
};

// A conversation waiting for its client's answer to an intermediate reply: the messages
// still to send (the last one the final reply) and the receive posted for the answer.
struct Outgoing {
  std::string bytes;
  bool final = false;
};
struct Conversation {
  uint32_t conn = 0;
  uint32_t token = 0;
  uint64_t deadline_ms = 0;
  uint32_t answer_length = 0;
  uint8_t answer[kRequestSize] = {};
  std::deque<Outgoing> queue;
};

class Daemon {
 public:
  Daemon();
  // Start-up, request loop, end steps; returns the exit code.
  int run();

 private:
  // Start-up and end (startup.cc).
  bool startup();
  bool bind_qkn();
  bool open_console_log();
  void end_steps();
  int32_t cfg_call(const char* entry);
  bool cfg_failed(int32_t rc);

  // Messages and the console log (console.cc).
  void write_log(const std::string& text, const DaemonRequest* from);
  std::string log_message(int number, std::initializer_list<std::string> inserts);
  void intermediate(int number, std::initializer_list<std::string> inserts);
  void show(int number, std::initializer_list<std::string> inserts);
  int32_t check(int32_t r);

  // Request loop and table (loop.cc).
  void cycle();
  bool get_request();
  void dispatch(bool* skip_reply);
  void reply();
  void say(size_t length, bool final);
  bool await_answer(Conversation* c);
  void serve_waiting_conversations();
  void finish_conversations();
  void region_notice();
  void shutdown_request();
  void normal_shutdown();
  void quiesce();
  void immediate_shutdown();
  void stop();
  Entry* find_region(const char* region8);
  Entry* find_pid(uint32_t pid);
  void insert(Entry* e);
  void remove(Entry* e);

  // Children (children.cc).
  void start_process(uint16_t code);
  bool reap_one();
  void child_ended();
  void relay(const Entry& e);
  void start_region_shutdown(const Entry& region);
  void final_wait_and_kill();
  void start_attach_manager();
  void stop_attach_manager();

  skel::Messages msg_{"CD"};
  cfg::CfgBlock cfg_;
  cfg::CfgRecord* record_ = nullptr;

  bool error_ = false;
  bool run_ = true;
  char reap_switch_ = ' ';
  bool lock_open_ = false;
  bool log_open_ = false;
  bool bound_ = false;
  bool startup_failed_ = false;
  uint32_t pid_ = 0;
  std::string zjdir_;

  rfh::ControlBlock lock_cb_;
  rfh::ControlBlock log_cb_;
  std::string lock_name_, log_name_;

  qkn::QknBlock block_{};
  qkn::QknApi api_{};
  uint32_t server_ = 0;
  char service_[32] = {};
  uint32_t conn_ = 0;
  bool conn_open_ = false;   // the current conversation has not been ended
  bool from_client_ = false; // the request in req_ came from a connection
  std::list<Conversation> waiting_;  // stable addresses: receives are posted into them
  uint32_t token_ = 0;
  uint32_t received_ = 0;
  char recv_state_ = 'd';
  uint8_t recv_buf_[4096];

  DaemonRequest req_;
  DaemonRequest shutdown_req_{};  // the last shutdown request as it arrived
  Entry head_;
  uint16_t region_count_ = 0;
  int mode_ = 0;  // 0 none, 1 quiesce, 2 immediate
  bool gate_ = true;
  char sign_on_[kSignOnSize] = {};
  ProcessIdentity attach_manager_{};  // qrvappcd, while appc.cfg exists
};

// Console-log record columns from a text, a sender's pid and region (for log requests) and
// the local time; the record is at most 292 characters.
std::string console_record(const std::string& text, const DaemonRequest* from, int year,
                           int month, int day, uint32_t hhmmsshh);

// The console echo of a record: 79-character lines, a 20-character prefix (columns 17-36)
// and 59 characters of text each.
std::string console_echo(const std::string& record);

// The command line of a process a start request (code) asks for in region `name`.
std::string process_arguments(const DaemonRequest& r, uint16_t code, const std::string& name);

// Bytes below X'20' and X'7F' as "?".
std::string printable(const std::string& s);

}  // namespace qrv::md
