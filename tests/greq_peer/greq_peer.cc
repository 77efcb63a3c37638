// A region process for the global request tests: loads the API forwarding library and
// qrvgreq by name, attaches to the region whose key is its first argument, plays the role
// its command line names through the anchor's service pointers, and prints each response
// and the bytes it received as "name=value" lines (bytes in hex).
//
//   greq_peer KEY terminal TEXT [REPLY]     request 4 with TEXT; with REPLY, request 5
//   greq_peer KEY task [REPLY] END          request 3; with REPLY, request 5; request 6 END
//   greq_peer KEY enqueue NAME OP [MS]      function 9 operation OP, hold MS, give back
//   greq_peer KEY session KEY8 [MS]         function 12 operation 5, hold MS, give back
//   greq_peer KEY participant ANSWER        take one participant copy and answer it
//   greq_peer KEY gateway CONN NUMBER KIND TEXT
//                                           sub-code 6 on connection CONN; wait for a
//                                           message (request 9, 3); route TEXT with request
//                                           15 to session NUMBER as kind KIND (the record
//                                           is its 2-byte length and TEXT)
//   greq_peer KEY sender TPN8 TEXT          a task's KJ_XPORT send on session TPN8, then
//                                           its receive
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global/records/anchor.h"
#include "global/records/tmp_records.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"
#include "global/records/conversation_block.h"
#include "global/records/terminal_block.h"

using namespace qrv;

namespace {

GlobalRequestAnchor g_anchor{};
uint32_t g_rc_area = 0;

void out(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
  std::fflush(stdout);
}
void out(const char* name, uint64_t value) { out(name, std::to_string(value)); }
std::string hex(const void* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
    s += b;
  }
  return s;
}

struct Requester {
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
  std::vector<std::vector<uint8_t>> keep;
  Requester() { rb.terminal = &tb; }
  uint8_t call(uint8_t request, uint8_t subcode = 0) {
    rb.request = request;
    rb.subcode = subcode;
    g_anchor.kj_greq(&rb);
    return rb.response;
  }
  // The outbound stream: task storage through the service (a KJ_SCPGET block would not be
  // on the requester's chain), so it is built in a buffer the services take over.
  void stream(const std::string& text) {
    keep.emplace_back(text.begin(), text.end());
    tb.request = keep.back().data();
    tb.request_length = static_cast<uint32_t>(text.size());
  }
  void print(const char* prefix) {
    out((std::string(prefix) + "_response").c_str(), rb.response);
    out((std::string(prefix) + "_state").c_str(), rb.state);
    out((std::string(prefix) + "_length").c_str(), tb.request_length);
    if (tb.request != nullptr && tb.request_length != 0) {
      out((std::string(prefix) + "_bytes").c_str(), hex(tb.request, tb.request_length));
    }
  }
};

uint8_t tmp(TmpRequest* r) {
  g_anchor.kj_tmp(r);
  return r->result;
}

int usage() {
  std::fprintf(stderr, "usage: greq_peer KEY ROLE [ARGS]\n");
  return 8;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  auto arg = [&](size_t i) { return i + 2 < args.size() ? args[i + 2] : std::string(); };
  if (!loader().load(utl::kUtlWithoutAppc).ok()) return 10;
  g_anchor.key = static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 0));
  g_anchor.rc_area = &g_rc_area;
  int32_t rc = -1;
  if (!call_by_name("QRVGREQ", &rc, &g_anchor).ok() || rc != 0) {
    out("attach", static_cast<uint64_t>(static_cast<uint32_t>(rc)));
    return 11;
  }
  out("pid", static_cast<uint64_t>(getpid()));
  const std::string role = args[1];
  Requester r;
  if (role == "terminal") {
    out("connect", r.call(0));
    r.stream(arg(0));
    r.call(4);
    r.print("first");
    if (!arg(1).empty()) {
      r.stream(arg(1));
      r.call(5);
      r.print("second");
    }
    out("disconnect", r.call(2));
  } else if (role == "task") {
    out("connect", r.call(1));
    r.call(3);
    r.print("work");
    size_t next = 0;
    if (args.size() > 3) {
      r.stream(arg(next++));
      r.call(5);
      r.print("answer");
    }
    r.stream(arg(next));
    out("end", r.call(6));
    out("end_state", r.rb.state);
    out("disconnect", r.call(2));
  } else if (role == "enqueue") {
    out("connect", r.call(1));
    std::string name = arg(0);
    TmpRequest t{};
    t.function = kTmpEnqueue;
    t.operation = static_cast<uint8_t>(std::strtoul(arg(1).c_str(), nullptr, 0));
    t.entry = name.data();
    t.key_class = static_cast<uint8_t>(name.size());
    out("enqueue", tmp(&t));
    if (t.result == 0) {
      usleep(static_cast<useconds_t>(std::atoi(arg(2).c_str())) * 1000);
      TmpRequest d{};
      d.function = kTmpEnqueue;
      d.operation = t.operation == kOpEnqUowWait || t.operation == kOpEnqUow ? kOpDeqUow : kOpDeqTask;
      d.entry = name.data();
      d.key_class = static_cast<uint8_t>(name.size());
      out("dequeue", tmp(&d));
    }
    out("disconnect", r.call(2));
  } else if (role == "session") {
    out("connect", r.call(1));
    TmpRequest t{};
    std::memcpy(t.key, (arg(0) + "        ").data(), 8);
    t.function = kTmpSessions;
    t.operation = kOpSpecial;
    out("session", tmp(&t));
    if (t.result == 0) {
      out("session_id", std::string(static_cast<SessionEntry*>(t.entry)->id, 4));
      usleep(static_cast<useconds_t>(std::atoi(arg(1).c_str())) * 1000);
      TmpRequest back{};
      back.function = kTmpSessions;
      back.operation = kOpGiveBack;
      back.entry = t.entry;
      out("given_back", tmp(&back));
    }
    out("disconnect", r.call(2));
  } else if (role == "participant") {
    out("connect", r.call(1));
    out("ready", 1);
    TmpRequest t{};
    for (int i = 0; i < 2000; ++i) {
      t = TmpRequest{};
      t.function = kTmpParticipants;
      t.operation = kOpPartTake;
      if (tmp(&t) == 0) break;
      usleep(5000);
    }
    out("taken", t.result);
    if (t.result == 0) {
      auto* copy = static_cast<uint8_t*>(t.entry);
      out("copy", hex(copy + 8, 8));
      copy[kParticipantAnswer] = static_cast<uint8_t>(std::atoi(arg(0).c_str()));
      TmpRequest a{};
      a.function = kTmpParticipants;
      a.operation = kOpPartAnswer;
      a.entry = copy;
      out("answered", tmp(&a));
    }
    out("disconnect", r.call(2));
  } else if (role == "gateway") {
    TmpRequest t{};
    std::memcpy(t.key, arg(0).data(), std::min<size_t>(arg(0).size(), 4));
    t.function = kTmpTerminals;
    t.operation = kOpFind;
    if (tmp(&t) != 0) return 12;
    r.rb.pcb = static_cast<Pcb*>(t.entry);
    out("connect", r.call(0, 6));
    out("class", r.rb.requester_class);
    int polls = 0;
    while (r.call(9) != 0 && polls++ < 2000) usleep(5000);
    out("poll", r.rb.response);
    out("take", r.call(3));
    if (auto* image = static_cast<uint8_t*>(r.tb.pending_element)) {
      const uint32_t length = (uint32_t{image[1]} << 16) | (uint32_t{image[2]} << 8) | image[3];
      const uint32_t message = (uint32_t{image[8]} << 8) | image[9];
      out("message", hex(image + 8, std::min(message, length - 8)));
    }
    // The record: its 2-byte length, then TEXT.
    std::string text = std::string(2, '\0') + arg(3);
    text[0] = static_cast<char>(text.size() >> 8);
    text[1] = static_cast<char>(text.size());
    std::vector<uint8_t> e(8 + 4 + 1 + text.size());
    e[1] = static_cast<uint8_t>(e.size() >> 16);
    e[2] = static_cast<uint8_t>(e.size() >> 8);
    e[3] = static_cast<uint8_t>(e.size());
    const size_t message = 4 + 1 + text.size();
    e[8] = static_cast<uint8_t>(message >> 8);
    e[9] = static_cast<uint8_t>(message);
    e[10] = static_cast<uint8_t>(std::atoi(arg(2).c_str()));
    e[11] = static_cast<uint8_t>(std::atoi(arg(1).c_str()));
    e[12] = 1;  // an empty name field
    std::memcpy(e.data() + 13, text.data(), text.size());
    r.rb.target_kind = e[11];
    r.rb.operand.data = e.data() + 8;
    out("routed", r.call(15));
    out("disconnect", r.call(2));
  } else if (role == "sender") {
    out("connect", r.call(1));
    TmpRequest t{};
    std::memcpy(t.key, (arg(0) + "        ").data(), 8);
    t.function = kTmpSessions;
    t.operation = kOpSpecial;
    out("session", tmp(&t));
    if (t.result != 0) return 13;
    auto* conv = static_cast<ConversationBlock*>(t.extension);
    out("session_number", static_cast<SessionEntry*>(t.entry)->number);
    std::string text = arg(1);
    uint8_t name[] = {3, 'N', 'M'};
    std::vector<uint8_t> record(2 + text.size());
    record[0] = static_cast<uint8_t>(record.size() >> 8);
    record[1] = static_cast<uint8_t>(record.size());
    std::memcpy(record.data() + 2, text.data(), text.size());
    conv->name_field = name;
    conv->xport_data = record.data();
    conv->xport_length = static_cast<uint32_t>(record.size());
    conv->xport_kind = 1;
    conv->xport_function = kXportSendData;
    g_anchor.kj_xport(conv);
    out("sent", conv->xport_rc);
    uint8_t area[256] = {};
    conv->xport_data = area;
    conv->receive_length = sizeof area;
    conv->xport_function = kXportReceive;
    g_anchor.kj_xport(conv);
    out("received", conv->xport_rc);
    out("received_bytes", hex(area, conv->xport_rc == kXportKind12 ? conv->xport_length : 0));
    TmpRequest back{};
    back.function = kTmpSessions;
    back.operation = kOpGiveBack;
    back.entry = t.entry;
    tmp(&back);
    out("disconnect", r.call(2));
  } else {
    return usage();
  }
  return 0;
}
