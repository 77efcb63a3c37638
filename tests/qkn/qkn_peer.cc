// A task process for the linked-region tests: attaches to the region whose key is its first
// argument, connects as a task process (the first one sets the region running), runs
// QRVEQKN1 steps (QRVEAPPC ones on an APPC connection's session) in the role its command line names and prints what it got as "name=value"
// lines.
//
//   qkn_peer KEY send SYSID TRAN SIZE... [end|wait]
//       takes a session for SYSID with transaction TRAN, sends a record of each SIZE with
//       function 2 and checks that the answer is the same record; then function 8 ("end",
//       the default) or, for "wait", one more function 2 whose answer is not expected: its
//       transport code and how long it waited are printed. The session is given back.
//   qkn_peer KEY loop SYSID TRAN COUNT
//       COUNT conversations in a tight loop: a session, one 100-byte record echoed, function
//       8, the session given back.
//   qkn_peer KEY time SYSID TRAN COUNT
//       one conversation of COUNT round trips of a 100-byte record with function 2, each
//       printed as "rt_ns=N" (its time in nanoseconds); then function 8.
//   qkn_peer KEY echo [COUNT] [mute]
//       takes COUNT conversations (default 1) from the work queue: kind X'10' work, the
//       session it names accepted, every record received sent back (not with "mute") until
//       the conversation ends.
//   qkn_peer KEY ask SYSID TRAN TEXT
//       takes a session for SYSID with transaction TRAN, sends TEXT as one record (its
//       length and identifier X'12F1' ahead) with function 2, prints the answer as text
//       ("answer", bytes outside blank to '~' as '.'), its state and response; ends the
//       conversation if the partner did not, and gives the session back.
//   qkn_peer KEY sessions SYSID
//       prints each session of connection SYSID with its number and owner.
//   qkn_peer KEY polls SECONDS
//       watches the region's trace table for SECONDS and prints "polls_sent=N": the polls
//       (X'FE' X'FF' X'FC') its gateway sent, as its trace entries of sent messages give them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global/calls/qrv0utl.h"
#include "global/lock.h"
#include "global/process_state.h"
#include "global/records/anchor.h"
#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "region/area/area.h"

using namespace qrv;

namespace {

GlobalRequestAnchor g_anchor{};
uint32_t g_rc_area = 0;
GlobalRequestBlock g_rb{};
TerminalBlock g_tb{};
std::vector<uint8_t> g_buffer(kIntersystemBufferLength);

void out(const std::string& name, const std::string& value) {
  std::printf("%s=%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}
void out(const std::string& name, uint64_t value) { out(name, std::to_string(value)); }

uint8_t call(uint8_t request) {
  g_rb.request = request;
  g_rb.subcode = 0;
  g_anchor.kj_greq(&g_rb);
  return g_rb.response;
}

uint8_t tmp(TmpRequest* r) {
  g_anchor.kj_tmp(r);
  return r->result;
}

// A record of `n` bytes: its length (0 above 65,535), identifier X'12F1', a pattern.
std::vector<uint8_t> record(uint32_t n) {
  std::vector<uint8_t> r(n);
  for (uint32_t i = 4; i < n; ++i) r[i] = static_cast<uint8_t>(i * 31 + n);
  r[0] = static_cast<uint8_t>(n > 0xFFFF ? 0 : n >> 8);
  r[1] = static_cast<uint8_t>(n > 0xFFFF ? 0 : n);
  r[2] = 0x12;
  r[3] = 0xF1;
  return r;
}

int32_t step(ConversationBlock* b, uint8_t function) {
  b->response = 0;
  return conversation_step(&g_anchor, b, function);
}

// Connects as a task process; the first one moves the starting region to running.
bool connect(const std::string& key) {
  out("connect", call(1));
  if (g_rb.response == 11) {
    static GlobalRequestAnchor own{};
    static uint32_t rc = 0;
    std::string error;
    if (area::attach(static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 0)), &own, &rc,
                     platform_os_calls(), &error) != 0) {
      out("running", "attach failed: " + error);
      return false;
    }
    area::lock();
    if (own.area->region_state == kStateStarting) area::change_state(own.area, kStateRunning);
    area::unlock();
    out("running", 1);
    return true;
  }
  return g_rb.response == 0;
}

// A session for SYSID and TRAN into `b`; its entry.
SessionEntry* take_session(const std::string& sysid, const std::string& tran, ConversationBlock* b) {
  TmpRequest t{};
  std::memcpy(t.key, (sysid + "    ").data(), 4);
  std::memcpy(t.key + 4, (tran + "    ").data(), 4);
  t.function = kTmpSessions;
  t.operation = kOpSpecial;
  t.extension = b;
  out("session", tmp(&t));
  if (t.result != 0) return nullptr;
  auto* s = static_cast<SessionEntry*>(t.entry);
  latin1_to_ebcdic((tran + "    ").data(), b->partner_transaction, 4);
  return s;
}

void give_back(SessionEntry* s) {
  TmpRequest back{};
  back.function = kTmpSessions;
  back.operation = kOpGiveBack;
  back.entry = s;
  out("given_back", tmp(&back));
}

// Function 2 with a record of `n` bytes; whether the answer is the same record.
bool echoed(ConversationBlock* b, uint32_t n) {
  std::vector<uint8_t> r = record(n);
  std::memcpy(b->buffer + 8, r.data(), n);
  b->data_length = n;
  step(b, kConvSendReceive);
  if (n > 0x7FFF) {  // a record put together carries its whole length
    r[0] = static_cast<uint8_t>(n >> 8);
    r[1] = static_cast<uint8_t>(n);
  }
  return b->response == 0 && b->state == 2 && b->data_length == n &&
         std::memcmp(b->buffer + 8, r.data(), n) == 0;
}

int send_role(const std::vector<std::string>& args) {
  if (args.size() < 2) return 8;
  static ConversationBlock b{};
  SessionEntry* s = take_session(args[0], args[1], &b);
  if (s == nullptr) return 13;
  out("session_number", s->number);
  out("session_id", std::string(s->id, 4));
  std::string last = "end";
  int rc = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "end" || args[i] == "wait") {
      last = args[i];
      break;
    }
    const uint32_t n = static_cast<uint32_t>(std::strtoul(args[i].c_str(), nullptr, 10));
    const bool ok = echoed(&b, n);
    out("echo_" + args[i], ok ? "ok" : "bad response " + std::to_string(b.response) + " state " +
                                        std::to_string(b.state) + " length " + std::to_string(b.data_length));
    if (!ok) rc = 1;
  }
  if (last == "wait") {
    out("waiting", 1);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> r = record(100);
    std::memcpy(b.buffer + 8, r.data(), r.size());
    b.data_length = 100;
    step(&b, kConvSendReceive);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out("wait_rc", b.xport_rc);
    out("wait_state", b.state);
    out("wait_ms", static_cast<uint64_t>(ms.count()));
  } else if (b.state != 0) {
    step(&b, kConvEndNormal);
    out("end_state", b.state);
  }
  give_back(s);
  return rc;
}

int loop_role(const std::vector<std::string>& args) {
  if (args.size() < 3) return 8;
  const int count = std::atoi(args[2].c_str());
  int done = 0;
  for (int i = 0; i < count; ++i) {
    static ConversationBlock b;
    b = ConversationBlock{};
    SessionEntry* s = take_session(args[0], args[1], &b);
    if (s == nullptr) break;
    const bool ok = echoed(&b, 100);
    if (b.state != 0) step(&b, kConvEndNormal);
    give_back(s);
    if (!ok) {
      out("failed_at", static_cast<uint64_t>(i));
      break;
    }
    ++done;
  }
  out("completed", static_cast<uint64_t>(done));
  return done == count ? 0 : 1;
}

int time_role(const std::vector<std::string>& args) {
  if (args.size() < 3) return 8;
  const int count = std::atoi(args[2].c_str());
  static ConversationBlock b{};
  SessionEntry* s = take_session(args[0], args[1], &b);
  if (s == nullptr) return 13;
  std::vector<int64_t> times;
  times.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!echoed(&b, 100)) break;
    times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  for (int64_t t : times) out("rt_ns", static_cast<uint64_t>(t));
  if (b.state != 0) step(&b, kConvEndNormal);
  give_back(s);
  return static_cast<int>(times.size()) == count ? 0 : 1;
}

int echo_role(const std::vector<std::string>& args) {
  const int count = args.empty() ? 1 : std::atoi(args[0].c_str());
  const bool mute = args.size() > 1 && args[1] == "mute";
  for (int i = 0; i < count; ++i) {
    const uint8_t r = call(3);
    auto* image = static_cast<uint8_t*>(g_tb.pending_element);
    if (r != 10 || image == nullptr) {
      out("work", r);
      return 1;
    }
    g_tb.pending_element = pending_next(image);  // its storage goes with the disconnect
    out("kind", image[0x2c]);
    out("transaction", std::string(reinterpret_cast<char*>(image) + 8, 4));
    static ConversationBlock b;
    b = ConversationBlock{};
    std::memcpy(b.partner_id + 4, image + 0x28, 4);
    static uint8_t context[32];
    std::memset(context, ' ', sizeof context);
    b.caller_context = context;
    b.module = g_anchor.command_module2;
    step(&b, kConvAccept);
    char tpn[5] = {};
    ebcdic_to_latin1(b.partner_transaction, tpn, 4);
    out("accept_response", b.response);
    out("accept_state", b.state);
    out("accept_tpn", tpn);
    out("accept_sync", b.sync_level);
    out("accept_session", std::string(b.session_id, 4));
    if (b.response != 0 || b.session == nullptr) return 1;
    uint32_t records = 0;
    while (b.state != 0) {
      step(&b, kConvReceive);
      if (b.state == 0) break;
      ++records;
      if (b.state == 2 && !mute) step(&b, kConvSend);
    }
    out("records", records);
    out("ended_rc", b.xport_rc);
    give_back(b.session);
  }
  return 0;
}

int ask_role(const std::vector<std::string>& args) {
  if (args.size() < 3) return 8;
  static ConversationBlock b{};
  SessionEntry* s = take_session(args[0], args[1], &b);
  if (s == nullptr) return 13;
  const std::string& text = args[2];
  std::vector<uint8_t> r = record(static_cast<uint32_t>(text.size() + 4));
  std::memcpy(r.data() + 4, text.data(), text.size());
  std::memcpy(b.buffer + 8, r.data(), r.size());
  b.data_length = static_cast<uint32_t>(r.size());
  step(&b, kConvSendReceive);
  std::string answer;
  for (uint32_t i = 0; b.response == 0 && i < b.data_length; ++i) {
    const char c = static_cast<char>(b.buffer[8 + i]);
    answer += c >= ' ' && c <= '~' ? c : '.';
  }
  out("answer", answer);
  out("answer_state", b.state);
  out("answer_response", b.response);
  if (b.state != 0) step(&b, kConvEndNormal);
  give_back(s);
  return b.response == 0 ? 0 : 1;
}

int sessions_role(const std::vector<std::string>& args) {
  if (args.empty()) return 8;
  TmpRequest t{};
  std::memcpy(t.key, (args[0] + "    ").data(), 4);
  t.function = kTmpTerminals;
  t.operation = kOpFind;
  if (tmp(&t) != 0) return 12;
  auto* c = static_cast<ConnectionEntry*>(t.entry);
  for (SessionEntry* s = c->base.sessions.get(); s != nullptr; s = s->next.get())
    out("owner_" + std::to_string(s->number), s->owner_pid.get());
  return 0;
}

int polls_role(const std::string& key, const std::vector<std::string>& args) {
  if (args.empty()) return 8;
  static GlobalRequestAnchor own{};
  static uint32_t rc = 0;
  std::string error;
  if (area::attach(static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 0)), &own, &rc, platform_os_calls(),
                   &error) != 0) {
    out("polls", "attach failed: " + error);
    return 12;
  }
  const TraceTable* t = own.area->trace_table.get();
  if (t == nullptr) return 12;
  constexpr uint8_t kTraceQkn = 9, kPointSent = 8;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[0]));
  uint32_t polls = 0;
  uint16_t seen = t->next.get();  // the slot to be written next, from 1
  while (std::chrono::steady_clock::now() < until) {
    usleep(20000);
    const uint16_t next = t->next.get();
    for (; seen != next; seen = seen >= kTraceSlots ? 1 : seen + 1) {
      const TraceEntry& e = t->slots[seen - 1];
      if (e.type == kTraceQkn && e.point == kPointSent && std::memcmp(e.a, "\xFE\xFF\xFC ", 4) == 0) ++polls;
    }
  }
  out("polls_sent", polls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: qkn_peer KEY send|loop|time|echo|ask|sessions|polls [ARGS]\n");
    return 8;
  }
  if (!loader().load(utl::kUtlWithAppc).ok()) return 10;
  g_anchor.key = static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 0));
  g_anchor.rc_area = &g_rc_area;
  int32_t rc = -1;
  if (!call_by_name("QRVGREQ", &rc, &g_anchor).ok() || rc != 0) {
    out("attach", static_cast<uint64_t>(static_cast<uint32_t>(rc)));
    return 11;
  }
  out("pid", static_cast<uint64_t>(getpid()));
  static CallPin pin;
  if (!loader().enter("QRVEQKN1", &pin).ok()) return 14;
  g_anchor.command_module2 = reinterpret_cast<CommandModuleFn>(pin.address());
  static CallPin appc;  // for the sessions of an APPC connection
  if (loader().enter("QRVEAPPC", &appc).ok()) g_anchor.command_module1 = reinterpret_cast<CommandModuleFn>(appc.address());
  g_buffer[0] = kTypeIntersystemBuffer;
  g_buffer[1] = static_cast<uint8_t>(kIntersystemBufferLength >> 16);
  g_buffer[2] = static_cast<uint8_t>(kIntersystemBufferLength >> 8);
  g_buffer[3] = static_cast<uint8_t>(kIntersystemBufferLength);
  g_anchor.intersystem_buffer = g_buffer.data();
  g_rb.terminal = &g_tb;
  g_anchor.blocks = &g_rb;
  const std::string role = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  int result = 8;
  if (role == "sessions") {
    result = sessions_role(rest);
  } else if (role == "polls") {
    result = polls_role(args[0], rest);
  } else if (connect(args[0])) {
    if (role == "send") result = send_role(rest);
    else if (role == "loop") result = loop_role(rest);
    else if (role == "time") result = time_role(rest);
    else if (role == "echo") result = echo_role(rest);
    else if (role == "ask") result = ask_role(rest);
    out("disconnect", call(2));
  } else {
    result = 9;
  }
  out("result", static_cast<uint64_t>(result));
  return result;
}
