// qrvtqkn: the QKN gateway. Binds one QKN protocol module (/p, QKNTCP by default), opens the
// region's server "ZJ-<region>" on it, attaches to the region as a terminal side, registers
// its process control block in the region shared area's slot of the protocol and serves
// until the region stops: then CS1108, the server closed, the slot cleared.
//
// Exit codes: 0 after /h and after serving; 7 when the configuration cannot be read; any
// other failure the code of its status.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <sched.h>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

#include "global/records/anchor.h"
#include "global/records/region_area.h"
#include "global/records/schedule_request.h"
#include "global/records/terminal_block.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "global/storage.h"
#include "intercomm/qrvtqkn/peer_message.h"
#include "outside/qrvtinit/terminal_id.h"
#include "outside/qkn/qkn.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "platform/rfh/units.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/exit_code.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"

using namespace qrv;

namespace {

constexpr int32_t kStatusParameters = 997;
constexpr int32_t kStatusSignature = 999;
constexpr int32_t kStatusNoBlock = 9091;
constexpr int32_t kStatusConnect = 9092;

const char* const kProtocols[4] = {"QKNTCP  ", "QKNNETB ", "QKNIPX  ", "QKNNAMP "};
// The region shared area's gateway slot of each protocol: TCP, NetBIOS, named pipes, IPX.
int slot_of(const char* protocol) {
  if (std::memcmp(protocol, "QKNTCP  ", 8) == 0) return 0;
  if (std::memcmp(protocol, "QKNNETB ", 8) == 0) return 1;
  if (std::memcmp(protocol, "QKNNAMP ", 8) == 0) return 2;
  if (std::memcmp(protocol, "QKNIPX  ", 8) == 0) return 3;
  return -1;
}

// The main client block: the request block, then the terminal block of the gateway itself.
struct ClientBlock {
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
};

// ---- The service loop: client blocks, peer messages and links ----

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReceiveSize = 40000;
constexpr uint8_t kRoleTerminal = 0;
constexpr uint8_t kRoleBound = 3;
constexpr uint8_t kDirInbound = 2;
constexpr uint8_t kDirLink = 3;
// Connection states of a client block.
constexpr uint8_t kIdle = 0, kAwaitOutput = 2, kSending = 3, kKeepAliveSent = 4, kAwaitPeer = 5,
                  kFailed = 6, kClosing = 7, kAccepted = 8, kRefusal = 9, kLinkConnect = 10,
                  kLinkConnecting = 11, kLinkRequestSent = 12, kLinkAwaitReply = 13, kLinkUp = 14,
                  kLinkPollSent = 15;
// KJ_GREQ responses the loop tests.
constexpr uint8_t kRespDone = 0;
constexpr uint8_t kRespNoWork = 14;
constexpr uint8_t kTypeData = 0xD8;
constexpr uint8_t kLinkKindQkn = 2;  // connection entry +0x50 of a QKN partner
constexpr uint8_t kTraceQkn = 9;
constexpr int kRetryFirstMs = 5000;
constexpr int kRetryMaxMs = 60000;
constexpr int kPollMaxMs = 1000;

using qkngw::PeerKind;

// A peer's block: the request block and terminal block of the region's side, then the
// gateway's own fields.
struct Client {
  GlobalRequestBlock rb{};
  TerminalBlock tb{};
  uint8_t role = kRoleTerminal;
  uint32_t connection = 0;
  uint32_t token = 0;
  uint8_t state = kIdle;
  uint8_t direction = 0;
  uint16_t deadline = 0;
  std::vector<uint8_t> sending;  // the message in flight
  std::vector<uint8_t> buffer;   // a link's receive buffer
  uint32_t received = 0;
  ConnectionEntry* entry = nullptr;
  Clock::time_point retry_at{};  // links: when to connect again
  int retry_ms = kRetryFirstMs;
  Clock::time_point poll_at{};   // links: the next poll of an idle link
  int poll_ms = 0;
  bool ended = false;
  bool linked = false;  // a link of this gateway to a defined partner
};

// The gateway's state area, registered on the main block's storage chain as one element of
// type X'DC' so that it shows in a dump of the process's storage: the eye-catcher, then the
// state kept current by the service loop.
constexpr uint8_t kTypeStateArea = 0xDC;
struct StateArea {
  char eye[8];          // "$-Work2-"
  char protocol[8];
  char server[12];      // "ZJ-<region>"
  uint32_t server_handle;
  uint32_t blocks;      // client and link blocks
  uint32_t refusals;    // refusal blocks waiting for their reply to go
  uint16_t tick;
  uint8_t reserved[2];
};

struct Gateway {
  skel::Messages m{"CS"};
  char protocol[8];
  char machine[128];
  GlobalRequestAnchor anchor{};
  uint32_t rc_area = 0;
  RegionArea* area = nullptr;
  qkn::QknBlock block{};
  qkn::QknApi api{};
  uint32_t server = 0;
  char server_name[12] = {};
  char trace_area[20] = {};
  ClientBlock* main = nullptr;
  Pcb* pcb = nullptr;
  uint8_t qkn_trace = 0;
  StateArea* state = nullptr;

  std::string name() const { return area::trimmed(protocol, 8); }

  // A link came up: units of work left in doubt here may wait for that partner's answer,
  // so the in-doubt resolver CVRS is started now rather than at its next round.
  void resolve_after_link_up() {
    std::vector<rfh::InDoubtUnit> units;
    uint32_t count = 0;
    if (!rfh::units_in_doubt(0, &units, &count) || count == 0 || anchor.kj_schd == nullptr) return;
    ScheduleRequest r{};
    std::memcpy(r.transaction, "CVRS", 4);
    r.kind = kScheduleStart;
    anchor.kj_schd(&r);
  }

  // ---- process-local storage on a request block's chain, in the form the request service
  // frees; traced as type X'83' while the region's storage trace switch is on ----
  bool storage_tracing() const { return area != nullptr && area->storage_trace == 1 && anchor.kj_trace != nullptr; }
  void storage_trace(uint8_t point, uint8_t kind, const void* a, const void* b) {
    TraceEntry e{};
    e.record = 2;
    e.type = 0x83;
    e.point = point;
    e.kind = kind;
    std::memcpy(e.a, a, 4);
    std::memcpy(e.b, b, 4);
    anchor.kj_trace(&e);
  }
  void storage_trace_block(uint8_t point, uint8_t kind, const void* data, const ElementHeader* header) {
    uint8_t a[4];
    store_be32(a, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
    storage_trace(point, kind, a, header);
  }
  void* local_get(GlobalRequestBlock* rb, uint32_t length, uint8_t type) {
    TaskStorage* b = push_task_storage(rb, length, type);
    if (b == nullptr) {
      if (storage_tracing()) {
        uint8_t a[4], l[4];
        store_be32(a, 8);  // refused: no memory, or a length the header cannot hold
        store_be32(l, length);
        storage_trace(1, 9, a, l);
      }
      return nullptr;
    }
    if (storage_tracing()) storage_trace_block(2, 1, b->data(), &b->header);
    return b->data();
  }
  // 0 released, 2 null or not on the chain.
  int local_release(GlobalRequestBlock* rb, void* data) {
    const bool on = storage_tracing();
    if (data == nullptr) {
      if (on) storage_trace(3, 9, "Err-", "Null");
      return 2;
    }
    for (TaskStorage** link = &rb->task_storage; *link != nullptr; link = &(*link)->next) {
      TaskStorage* b = *link;
      if (b->data() == data) {
        *link = b->next;
        if (on) storage_trace_block(4, 1, data, &b->header);
        std::free(b);
        return 0;
      }
      if (on) storage_trace_block(5, 1, b->data(), &b->header);
    }
    if (on) {
      const uint64_t address = reinterpret_cast<uintptr_t>(data);
      uint8_t a[4], b[4];
      store_be32(a, static_cast<uint32_t>(address));
      storage_trace(6, 9, "Err-", a);
      store_be32(a, static_cast<uint32_t>(address >> 32));
      store_be32(b, static_cast<uint32_t>(address));
      storage_trace(7, 9, a, b);
    }
    return 2;
  }
  void local_release_all(GlobalRequestBlock* rb) {
    while (TaskStorage* b = rb->task_storage) {
      rb->task_storage = b->next;
      std::free(b);
    }
  }

  // The state area on the main block's chain.
  void register_state() {
    state = static_cast<StateArea*>(local_get(&main->rb, sizeof(StateArea), kTypeStateArea));
    if (state == nullptr) return;
    std::memset(state, 0, sizeof *state);
    std::memcpy(state->eye, "$-Work2-", 8);
    std::memcpy(state->protocol, protocol, 8);
    std::memcpy(state->server, server_name, sizeof state->server);
    state->server_handle = server;
  }
  void update_state() {
    if (state == nullptr) return;
    state->blocks = static_cast<uint32_t>(clients.size());
    state->refusals = static_cast<uint32_t>(refusals.size());
    state->tick = tick;
  }

  void say(int number, std::initializer_list<std::string> inserts) {
    m.set(number, inserts);
    m.show_and_log();
  }

  // The result convention: 4 a warning, 9 with the module's text, -1 pending.
  int32_t judge(int32_t raw) {
    int32_t r = static_cast<int16_t>(raw & 0xFFFF);
    if (r == 0 || r == qkn::kPending) return r;
    if (r == qkn::kErrorText && api.error_text != nullptr) {
      char text[128];
      uint32_t length = 0;
      api.error_text(text, sizeof text, &length);
      text[length < sizeof text ? length : sizeof text - 1] = '\0';
      say(1101, {std::string(text).substr(0, 32)});
    }
    say(1100, {(r < 0 ? "-" : "") + skel::Messages::four_digits(r < 0 ? -r : r).substr(r < 0 ? 1 : 0)});
    return r == qkn::kWarning ? 0 : r;
  }

  // Binds the module and opens the server; the status.
  int32_t bind(const cfg::CfgRecord* record) {
    std::string base = name();
    std::memcpy(trace_area, (base + ".trc").c_str(), std::min<size_t>(base.size() + 4, 12));
    std::memcpy(trace_area + 13, "/A /D ", 6);
    int32_t rc = 0;
    if (!call_by_name(base.c_str(), &rc, &block).ok()) say(1114, {base});
    if (!qkn::has_signature(block)) {
      say(1115, {base, std::string(reinterpret_cast<const char*>(&block), 20)});
      return kStatusSignature;
    }
    api = qkn::api_of(block);
    int32_t status = judge(rc);
    say(1116, {base, std::string(reinterpret_cast<const char*>(&block), 20)});
    if (status != 0) return status;
    std::string region = area::trimmed(record->region_name, 8);
    if (region.empty()) region = "ZJVOSK";
    std::snprintf(server_name, sizeof server_name, "ZJ-%s", region.c_str());
    return judge(api.open_server(server_name, &server, 0));
  }

  // Connects the main block as the gateway's terminal side and registers it.
  int32_t connect() {
    main = new (std::nothrow) ClientBlock();
    if (main == nullptr) {
      say(1103, {});
      return kStatusNoBlock;
    }
    main->rb.terminal = &main->tb;
    main->rb.request = 0;
    main->rb.subcode = 0;
    anchor.kj_greq(&main->rb);
    if (main->rb.response != 0 || main->rb.pcb == nullptr) return kStatusConnect;
    main->rb.zero = 0;
    pcb = main->rb.pcb;
    std::memcpy(reinterpret_cast<uint8_t*>(pcb) + 0x24, protocol, 8);
    if (int s = slot_of(protocol); s >= 0) area->gateway_pcb[s].set(pcb);
    register_state();
    return 0;
  }

  // ---- the service loop ----
  std::vector<Client*> clients;
  std::vector<Client*> refusals;  // temporary refusal blocks until their reply is sent
  std::vector<Client*> kept;      // ended blocks whose disconnect was refused: never freed
  std::vector<uint8_t> rx = std::vector<uint8_t>(kReceiveSize);
  uint32_t rx_connection = 0;
  uint32_t rx_length = 0;
  uint32_t rx_token = 0;
  bool rx_posted = false;
  bool work = false;
  uint16_t tick = 0;
  int idle_ms = 0;

  bool tcp() const { return std::memcmp(protocol, "QKNTCP  ", 8) == 0; }

  void trace(uint8_t point, uint8_t kind, const void* a, const void* b) {
    if (area->intercomm_trace != 1 || anchor.kj_trace == nullptr) return;
    TraceEntry e{};
    e.record = 2;
    e.type = kTraceQkn;
    e.point = point;
    e.kind = kind;
    std::memcpy(e.a, a, 4);
    std::memcpy(e.b, b, 4);
    anchor.kj_trace(&e);
  }
  void trace32(uint8_t point, uint8_t kind, uint32_t a, uint32_t b) {
    uint8_t fa[4], fb[4];
    store_be32(fa, a);
    store_be32(fb, b);
    trace(point, kind, fa, fb);
  }
  void trace_bytes(uint8_t point, uint8_t kind, const uint8_t* m, uint32_t n) {
    uint8_t ab[8];
    std::memset(ab, ' ', 8);
    std::memcpy(ab, m, std::min<uint32_t>(n, 8));
    trace(point, kind, ab, ab + 4);
  }
  // A message for a block that takes none: traced and dropped.
  void drop_message(const void* block, const uint8_t* m, uint32_t n) {
    trace32(0x0d, 9, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), n);
    trace_bytes(0x0e, 9, m, n);
  }

  uint8_t greq(Client* c, uint8_t request, uint8_t subcode = 0) {
    c->rb.request = request;
    c->rb.subcode = subcode;
    anchor.kj_greq(&c->rb);
    return c->rb.response;
  }

  // The result handling after a protocol call on `c` (null: the main block).
  int32_t handle(Client* c, int32_t raw) {
    int32_t r = qkn::fold_result(static_cast<int16_t>(raw & 0xFFFF));
    if (r == 0 || r == qkn::kPending) return r;
    trace32(0x12, 9, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), static_cast<uint32_t>(r));
    if (r != qkn::kLost) judge(r);
    if (r == qkn::kWarning) return 0;
    if (r != qkn::kLost) return r;
    if (c == nullptr) {
      api.drop(rx_connection);
      rx_posted = false;
    } else if (c->role == kRoleBound) {
      api.abort_connection(c->connection);
      c->token = 0;
      c->sending.clear();
      lose(c);
    } else if (c->rb.state == kRequesterBusy) {
      // A task waits for this client's answer: it gets X'FF' X'00' X'00' as its input.
      c->token = 0;
      c->sending.clear();
      give_input(c, reinterpret_cast<const uint8_t*>("\xFF\x00\x00"), 3);
      c->state = kFailed;
    } else {
      c->state = kClosing;
    }
    return r;
  }

  Client* block_of(uint32_t connection) {
    for (Client* c : clients)
      if (!c->ended && c->connection == connection && c->state != kIdle) return c;
    return nullptr;
  }
  Client* block_of(ConnectionEntry* e) {
    for (Client* c : clients)
      if (!c->ended && c->entry == e) return c;
    return nullptr;
  }

  Client* new_client() {
    auto* c = new (std::nothrow) Client();
    if (c == nullptr) {
      say(1103, {});
      return nullptr;
    }
    c->rb.terminal = &c->tb;
    c->tb.set_state(1);
    return c;
  }

  // A new terminal client: a process control block of its own under a made id.
  Client* connect_terminal(uint32_t connection) {
    Client* c = new_client();
    if (c == nullptr) return nullptr;
    if (greq(c, 0, 0) != kRespDone || c->rb.pcb == nullptr) {
      delete c;
      return nullptr;
    }
    char id[4];
    install_terminal_made_id(&anchor, c->rb.pcb, id);
    c->connection = connection;
    c->state = kAwaitPeer;
    clients.push_back(c);
    return c;
  }

  // Binds a partner entry to a new block (role 3, state 10); null when refused.
  Client* bind_entry(ConnectionEntry* e) {
    Client* c = new_client();
    if (c == nullptr) return nullptr;
    c->rb.pcb = e->base.pcb();
    if (greq(c, 0, 6) != kRespDone) {
      say(1102, {area::trimmed(e->base.netname, 8)});
      delete c;
      return nullptr;
    }
    c->role = kRoleBound;
    c->state = kLinkConnect;
    c->entry = e;
    clients.push_back(c);
    return c;
  }

  // Ends the conversations on the sessions of a bound block's entry that have a live owner:
  // each gets an end record (qualifier 3), so a task waiting for the partner learns of it.
  void end_conversations(Client* c) {
    if (c->entry == nullptr || c->rb.state == kRequesterNotConnected) return;
    for (SessionEntry* s = c->entry->base.sessions.get(); s != nullptr; s = s->next.get()) {
      if (s->owner_pid.get() != 0 && !end_session(c, s->number)) return;
    }
  }
  // The end record for session `number` of a bound block's entry; false without storage.
  bool end_session(Client* c, uint8_t number) {
    uint8_t* d = static_cast<uint8_t*>(local_get(&c->rb, 9, kTypeData));
    if (d == nullptr) return false;
    static const uint8_t kEnd[9] = {0x00, 0x09, 0x03, 0x00, 0x01, 0x00, 0x04, 0x12, 0xF1};
    std::memcpy(d, kEnd, 9);
    d[3] = number;
    c->rb.operand.data = d;
    c->rb.target_kind = number;
    greq(c, 15);
    local_release(&c->rb, d);
    return true;
  }
  // While a bound block has no link, what tasks send on its sessions cannot go: each such
  // message is dropped and its session gets the end record, so that its task does not wait
  // for an answer that cannot come (it starts a new conversation once the link is up).
  void refuse_unsendable(Client* c) {
    if (c->entry == nullptr || c->rb.state == kRequesterNotConnected) return;
    while (greq(c, 9) == kRespDone && greq(c, 3) == kRespDone && c->tb.pending_element != nullptr) {
      auto* image = static_cast<uint8_t*>(c->tb.pending_element);
      const uint32_t have = reinterpret_cast<ElementHeader*>(image)->length.get();
      const uint8_t number = have >= sizeof(ElementHeader) + 4 ? image[sizeof(ElementHeader) + 3] : 0;
      c->tb.pending_element = pending_next(image);
      local_release(&c->rb, pending_storage(image));
      if (number != 0) end_session(c, number);
    }
  }

  // A bound block's connection is gone: the conversations of a link that was up end (a
  // connect that failed had none: what was sent meanwhile was refused); a link connects
  // again later.
  void lose(Client* c) {
    if (c->direction != 0) end_conversations(c);
    c->state = kIdle;
    c->direction = 0;
    c->retry_at = Clock::now() + std::chrono::milliseconds(c->retry_ms);
    c->retry_ms = std::min(c->retry_ms * 2, kRetryMaxMs);
  }

  // Ends a block: request 2, its storage released, taken off the chain.
  void end_block(Client* c) {
    uint8_t b[4] = {c->state, c->direction, static_cast<uint8_t>(c->deadline >> 8),
                    static_cast<uint8_t>(c->deadline)};
    uint8_t a[4];
    store_be32(a, c->token);
    trace(0x11, 1, a, b);
    if (c->role == kRoleBound) end_conversations(c);
    if (c->role != kRoleBound && c->rb.state == kRequesterBusy) {
      // A task waits for this terminal's answer, and the disconnect is refused while it
      // does: it gets the end of input first.
      if (auto* d = static_cast<uint8_t*>(local_get(&c->rb, 3, kTypeDataStream))) {
        std::memcpy(d, "\xFF\x00\x00", 3);
        c->tb.request = d;
        c->tb.request_length = 3;
        greq(c, 10);
      }
    }
    greq(c, 2);
    local_release_all(&c->rb);
    c->ended = true;
  }

  void disconnect(Client* c) {
    trace32(6, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), c->connection);
    api.drop(c->connection);
    c->state = kIdle;
    end_block(c);
  }

  // Sends c->sending on the block's connection.
  void send(Client* c) {
    int32_t r = qkn::fold_result(api.send(c->connection, c->sending.data(),
                                          static_cast<uint32_t>(c->sending.size()), &c->token, 0));
    if (r == 0 || r == qkn::kPending) {
      c->state = kSending;
      work = true;
      send_completion(c);
      return;
    }
    trace32(7, 9, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), c->rb.state);
    c->token = 0;
    c->sending.clear();
    handle(c, r);
    if (c->role == kRoleBound) {
      if (c->state != kIdle) lose(c);
      return;
    }
    if (c->state == kFailed) return;  // the result handling gave the waiting task its input
    if (c->rb.state == kRequesterIdle) {
      c->state = kIdle;
      end_block(c);
      return;
    }
    // The waiting task gets X'FF' X'00' X'00' as its input.
    give_input(c, reinterpret_cast<const uint8_t*>("\xFF\x00\x00"), 3);
    c->state = kFailed;
  }

  void send_message(Client* c, const uint8_t* m, uint32_t n) {
    trace_bytes(8, 1, m, n);
    c->sending.assign(m, m + n);
    send(c);
  }
  void reply(Client* c, uint8_t type) {
    const uint8_t m[3] = {0xFE, 0xFF, type};
    send_message(c, m, 3);
  }

  void send_completion(Client* c) {
    if (c->token != 0) {
      int32_t r = qkn::fold_result(api.test(c->token));
      if (r == qkn::kPending) {
        work = true;
        return;
      }
      if (r != 0) {
        c->token = 0;
        c->sending.clear();
        handle(c, r);
        if (c->role == kRoleBound && c->state != kIdle) lose(c);
        work = true;
        return;
      }
    }
    c->token = 0;
    c->sending.clear();
    if (c->direction == kDirLink) {
      start_receive(c);
    } else {
      c->state = kAwaitPeer;
    }
  }

  // Input for the region: a data element on the block's chain handed over with request 10.
  void give_input(Client* c, const uint8_t* m, uint32_t n) {
    auto* d = static_cast<uint8_t*>(local_get(&c->rb, n, kTypeDataStream));
    if (d == nullptr) return;
    std::memcpy(d, m, n);
    c->tb.request = d;
    c->tb.request_length = n;
    greq(c, 10);
    sched_yield();
    c->state = kAwaitOutput;
    work = true;
  }

  // A routed record for the region: request 15 routes it by its byte 3.
  void route(Client* c, const uint8_t* m, uint32_t n) {
    if (!qkngw::routed_record_fits(m, n)) {
      drop_message(c, m, n);
      return;
    }
    auto* d = static_cast<uint8_t*>(local_get(&c->rb, n, kTypeData));
    if (d == nullptr) return;
    std::memcpy(d, m, n);
    c->rb.operand.data = d;
    c->rb.target_kind = m[3];
    greq(c, 15);
    local_release(&c->rb, d);
    sched_yield();
    work = true;
    c->poll_ms = 0;
  }

  // Request 3 and the send of the element it took; false when nothing was taken.
  bool forward_next(Client* c) {
    if (greq(c, 3) != kRespDone || c->tb.pending_element == nullptr) return false;
    auto* image = static_cast<uint8_t*>(c->tb.pending_element);
    const uint8_t* data = image + sizeof(ElementHeader);
    const uint32_t have = reinterpret_cast<ElementHeader*>(image)->length.get();
    uint32_t n = load_be16(data);
    if (have < sizeof(ElementHeader) || n > have - sizeof(ElementHeader)) n = 0;
    c->sending.assign(data, data + n);
    c->tb.pending_element = pending_next(image);
    local_release(&c->rb, pending_storage(image));
    if (n == 0) return false;
    c->poll_ms = 0;
    work = true;
    send(c);
    return true;
  }

  // A message from the peer of a block in state 5.
  void client_message(Client* c, const uint8_t* m, uint32_t n) {
    trace32(0x0f, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), (n & ~0xFFu) | c->state);
    trace_bytes(0x10, 1, m, n);
    const bool bound = c->rb.requester_class == kClassRegionProcess;
    switch (qkngw::classify(m, n)) {
      case PeerKind::kReady:
        greq(c, 12);
        sched_yield();
        c->state = kAwaitOutput;
        work = true;
        return;
      case PeerKind::kPoll: {
        const uint8_t r = greq(c, 9);
        if (bound) {
          if (r != kRespDone || !forward_next(c)) reply(c, 0xFC);
        } else {
          reply(c, r == kRespDone ? 0xFD : 0xF0);
        }
        return;
      }
      case PeerKind::kEndOfInput:
        if (c->rb.state == kRequesterBusy) {
          c->tb.request = nullptr;
          c->tb.request_length = 0;
          greq(c, 10);
          sched_yield();
          c->state = kAwaitOutput;
          work = true;
        } else {
          reply(c, 0xF0);
          api.end(c->connection);
        }
        return;
      case PeerKind::kClose:
        reply(c, 0xF1);
        c->state = kClosing;
        return;
      case PeerKind::kDescription: {
        std::memcpy(c->tb.image, m + 3, kTerminalImageSize);
        auto* pcb = reinterpret_cast<const uint8_t*>(c->rb.pcb);
        std::memcpy(c->tb.image + TerminalBlock::kTerminalId, pcb + 0x08, 4);
        std::memcpy(c->tb.image + TerminalBlock::kExtension, pcb + 0x0c, 8);
        uint8_t out[3 + kTerminalImageSize] = {0xFE, 0xFF, 0xF0};
        std::memcpy(out + 3, c->tb.image, kTerminalImageSize);
        send_message(c, out, sizeof out);
        return;
      }
      case PeerKind::kData: break;
      default:
        drop_message(c, m, n);
        return;
    }
    if (bound) {
      route(c, m, n);
      if (greq(c, 9) != kRespDone || !forward_next(c)) reply(c, 0xFC);
      return;
    }
    give_input(c, m, n);
  }

  void dispatch(const uint8_t* m, uint32_t n) {
    Client* c = block_of(rx_connection);
    if (c == nullptr) {
      c = connect_terminal(rx_connection);
      if (c != nullptr) client_message(c, m, n);
      return;
    }
    if (c->state == kSending) send_completion(c);
    switch (c->state) {
      case kAwaitPeer: client_message(c, m, n); return;
      case kClosing: disconnect(c); return;
      default: drop_message(c, m, n); return;
    }
  }

  // The reason a connect request is refused for, 0 when it may go on.
  uint8_t check_request(const uint8_t* m) {
    if (uint8_t reason = qkngw::connect_reason(m); reason != 0) return reason;
    const int letters = qkngw::connect_name_length(m);
    if (tcp()) {
      char peer[64] = {};
      uint32_t length = 0;
      api.peer_name(rx_connection, peer, sizeof peer, &length);
      std::string want = "ZJ-" + std::string(reinterpret_cast<const char*>(m + 8), letters);
      if (std::string(peer, std::min<uint32_t>(length, sizeof peer)) != want) return 3;
    }
    return 0;
  }

  // Installs a connection entry for an unknown name under a made id; null when refused.
  ConnectionEntry* install_entry(const uint8_t* m) {
    uint8_t image[kConnectionEntryLength] = {};
    auto* e = reinterpret_cast<ConnectionEntry*>(image);
    std::memcpy(e->base.netname, m + 8, 8);
    std::memcpy(e->base.alias, m + 8, 8);
    e->base.state = kTermStateConnection;
    e->status = kLinkKindQkn;
    e->session_count = m[4];
    e->attribute_b = m[6];
    std::memcpy(e->protocol, protocol, 8);
    for (int i = 0; i < 53 * 1000; ++i) {
      next_terminal_id(area, e->base.id);
      TmpRequest add{};
      add.function = kTmpTerminals;
      add.operation = kOpAdd;
      add.entry = image;
      anchor.kj_tmp(&add);
      if (add.result == kTmpDone) return static_cast<ConnectionEntry*>(add.entry);
      if (add.result != kTmpAlreadyThere) return nullptr;
    }
    return nullptr;
  }

  // Takes block `c` for the inbound connection of the current message.
  void take_inbound(Client* c) {
    c->state = kAccepted;
    c->direction = kDirInbound;
    c->connection = rx_connection;
    c->token = 0;
    c->sending.clear();
  }

  // The connect request of a named client.
  void connect_request(const uint8_t* m, uint32_t n) {
    if (n < 16) {
      drop_message(nullptr, m, n);
      return;
    }
    uint8_t answer[16];
    std::memcpy(answer, m, 16);
    answer[2] = 0xF4;
    std::string name = area::trimmed(reinterpret_cast<const char*>(m + 8), 8);
    uint8_t reason = check_request(m);
    Client* c = nullptr;
    if (reason == 0) {
      TmpRequest find{};
      std::memcpy(find.key, m + 8, 8);
      find.function = kTmpConnectionNames;
      find.operation = kOpFind;
      anchor.kj_tmp(&find);
      auto* e = static_cast<ConnectionEntry*>(find.entry);
      if (find.result == kTmpNotFound) {
        answer[5] = m[4];
        e = install_entry(m);
        c = e != nullptr ? bind_entry(e) : nullptr;
        if (c == nullptr) reason = 3;
      } else if (find.result != kTmpDone || e == nullptr) {
        reason = 2;
      } else if (e->base.state != kTermStateConnection || e->status != kLinkKindQkn) {
        reason = 1;
      } else if ((c = block_of(e)) == nullptr) {
        c = bind_entry(e);
        if (c == nullptr) reason = 3;
      } else if (c->direction == kDirInbound && c->state != kIdle) {
        trace32(0x0c, 9, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), c->connection);
        api.drop(c->connection);
      } else if (c->direction == kDirLink || (c->linked && c->direction != kDirInbound)) {
        // This gateway's own link, up or still to be made: the region with the greater
        // system name keeps the partner's connection, the other refuses it.
        if (std::memcmp(area->region_name, m + 8, 8) <= 0) {
          reason = 4;
          c = nullptr;
        } else {
          if (c->direction == kDirLink) end_conversations(c);
          if (c->state != kIdle && c->state != kLinkConnect) api.abort_connection(c->connection);
        }
      }
    }
    if (reason != 0) {
      answer[2] = 0xF5;
      answer[7] = reason;
      say(1111, {name, skel::Messages::four_digits(reason).substr(2)});
      Client* r = new_client();
      if (r == nullptr) return;
      r->state = kRefusal;
      r->connection = rx_connection;
      refusals.push_back(r);
      r->sending.assign(answer, answer + 16);
      trace_bytes(8, 1, answer, 16);
      int32_t rc = qkn::fold_result(api.send(r->connection, r->sending.data(), 16, &r->token, 0));
      if (rc != 0 && rc != qkn::kPending) r->token = 0;
      return;
    }
    take_inbound(c);
    c->retry_ms = kRetryFirstMs;
    resolve_after_link_up();
    say(1110, {name, std::string(c->entry->base.id, 4)});
    send_message(c, answer, 16);
  }

  // The link connect request: this region's system name and the entry's attributes.
  void send_link_request(Client* c) {
    uint8_t m[16] = {0xFE, 0xFF, 0xF3, 0x0C};
    m[4] = c->entry->session_count;
    m[6] = c->entry->attribute_b;
    std::memcpy(m + 8, area->region_name, 8);
    send_message(c, m, 16);
  }

  void start_receive(Client* c) {
    c->buffer.resize(kReceiveSize);
    int32_t r = qkn::fold_result(
        api.receive(c->connection, c->buffer.data(), kReceiveSize, &c->received, &c->token, 0));
    if (r == 0 || r == qkn::kPending) {
      c->state = kLinkAwaitReply;
      return;
    }
    c->token = 0;
    handle(c, r);
    if (c->state != kIdle) lose(c);
  }

  void link_failed(Client* c, int32_t code) {
    api.abort_connection(c->connection);
    c->token = 0;
    say(1107, {area::trimmed(c->entry->base.netname, 8),
               (code < 0 ? "-" : "") + skel::Messages::four_digits(code < 0 ? -code : code).substr(code < 0 ? 1 : 0)});
    lose(c);
  }

  void link_reply(Client* c) {
    const uint8_t* m = c->buffer.data();
    const uint32_t n = c->received;
    uint8_t ab[8];
    std::memset(ab, ' ', 8);
    std::memcpy(ab, m, std::min<uint32_t>(n, 8));
    trace(3, 1, ab, ab + 4);
    std::string name = area::trimmed(c->entry->base.netname, 8);
    const PeerKind kind = qkngw::classify(m, n);
    if (c->direction != kDirLink) {
      if (kind == PeerKind::kAccepted) {
        c->state = kLinkUp;
        c->direction = kDirLink;
        c->retry_ms = kRetryFirstMs;
        c->poll_ms = 0;
        resolve_after_link_up();
        say(1109, {name, std::string(c->entry->base.id, 4)});
        work = true;
        return;
      }
      say(1112, {name, skel::Messages::four_digits(n >= 8 ? m[7] : 0).substr(2)});
      api.abort_connection(c->connection);
      c->token = 0;
      c->state = kIdle;
      c->retry_at = Clock::now() + std::chrono::milliseconds(c->retry_ms);
      c->retry_ms = std::min(c->retry_ms * 2, kRetryMaxMs);
      return;
    }
    c->state = kLinkUp;
    if (kind == PeerKind::kPoll && n == 3) {
      c->poll_ms = c->poll_ms == 0 ? 1 : std::min(c->poll_ms * 2, kPollMaxMs);
      c->poll_at = Clock::now() + std::chrono::milliseconds(c->poll_ms);
      return;
    }
    if (kind != PeerKind::kData) {
      drop_message(c, m, n);
      return;
    }
    route(c, m, n);
  }

  // One pass over a link block of state 10 to 15 (and a failed link's retry).
  void link_service(Client* c) {
    const auto now = Clock::now();
    switch (c->state) {
      case kIdle:
      case kFailed:
        refuse_unsendable(c);
        if (now >= c->retry_at) c->state = kLinkConnect;
        return;
      case kLinkConnect: {
        if (now < c->retry_at) return;
        std::string name = "ZJ-" + area::trimmed(c->entry->base.netname, 8);
        int32_t r = qkn::fold_result(api.connect(name.c_str(), "", &c->connection, &c->token, 0));
        if (r == 0 || r == qkn::kPending) {
          c->state = kLinkConnecting;
          work = true;
          return;
        }
        handle(nullptr, r == qkn::kLost ? qkn::kFailed : r);
        c->retry_at = now + std::chrono::milliseconds(c->retry_ms);
        c->retry_ms = std::min(c->retry_ms * 2, kRetryMaxMs);
        return;
      }
      case kLinkConnecting: {
        int32_t r = qkn::fold_result(api.test(c->token));
        if (r == qkn::kPending) return;
        c->token = 0;
        if (r != 0) {
          link_failed(c, r);
          return;
        }
        send_link_request(c);
        if (c->state == kAwaitPeer) {
          start_receive(c);
        } else if (c->state == kSending) {
          c->state = kLinkRequestSent;
        }
        return;
      }
      case kLinkRequestSent: {
        int32_t r = qkn::fold_result(api.test(c->token));
        if (r == qkn::kPending) {
          work = true;
          return;
        }
        c->token = 0;
        c->sending.clear();
        if (r != 0) {
          link_failed(c, r);
          return;
        }
        start_receive(c);
        return;
      }
      case kLinkAwaitReply: {
        int32_t r = qkn::fold_result(api.test(c->token));
        if (r == qkn::kPending) return;
        c->token = 0;
        if (r != 0) {
          handle(c, r);
          if (c->state != kIdle) lose(c);
          return;
        }
        link_reply(c);
        return;
      }
      case kLinkUp:
        if (greq(c, 9) == kRespDone && forward_next(c)) return;
        if (now < c->poll_at) return;
        reply(c, 0xFC);
        return;
      default: return;
    }
  }

  // One pass over a block, by its connection state.
  void serve_block(Client* c) {
    if (c->role == kRoleBound && c->direction != kDirInbound &&
        (c->state == kIdle || c->state == kFailed || c->state >= kLinkConnect)) {
      if (c->state == kIdle || c->state == kFailed) {
        if (!link_wanted(c)) return;
      }
      link_service(c);
      return;
    }
    switch (c->state) {
      case kAwaitOutput: {
        const uint8_t r = greq(c, 11);
        if (r == kRespDone) {
          c->deadline = 0;
          forward_output(c);
        } else if (r == kRespNoWork) {
          if (c->deadline == 0) {
            c->deadline = tick + 10 < tick ? 0xFFFF : static_cast<uint16_t>(tick + 10);
          } else if ((c->deadline == 0xFFFF && tick < 10) || (c->deadline != 0xFFFF && tick > c->deadline)) {
            reply(c, 0xF2);
            if (c->state == kAwaitPeer) c->state = kKeepAliveSent;
          }
        } else {
          trace32(2, 9, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), c->connection);
          c->tb.request_length = 0;
          forward_output(c);
        }
        return;
      }
      case kSending: send_completion(c); return;
      case kKeepAliveSent:
        send_completion(c);
        if (c->state == kAwaitPeer) {
          c->state = kAwaitOutput;
          c->deadline = 0;
          work = true;
        }
        return;
      case kFailed:
        // The waiting task has its end of input: the block goes (what the task sends after
        // goes with the terminal's control block).
        disconnect(c);
        return;
      case kClosing: {
        const uint8_t before = c->state;
        send_completion(c);
        if (c->state != before) disconnect(c);
        return;
      }
      default: return;
    }
  }

  // Links are made to the partners defined with this gateway's protocol; a named client's
  // block (made for an inbound connection) waits for its partner to connect again.
  bool link_wanted(const Client* c) const {
    return c->entry != nullptr && std::memcmp(c->entry->protocol, protocol, 8) == 0 && c->linked;
  }

  void forward_output(Client* c) {
    const uint32_t n = c->tb.request_length;
    if (n == 0 || c->tb.request == nullptr) {
      reply(c, c->rb.state == kRequesterIdle ? 0xF0 : 0xFF);
      return;
    }
    c->sending.assign(c->tb.request, c->tb.request + n);
    local_release(&c->rb, c->tb.request);
    c->tb.request = nullptr;
    c->tb.request_length = 0;
    if (c->rb.state == kRequesterIdle && n >= 3) c->sending[2] |= 1;
    send(c);
  }

  // Receive any on the server: posted once, tested each pass.
  void poll_server() {
    uint8_t a[4], b[4];
    store_be32(a, rx_token);
    store_be32(b, server);
    trace(9, 1, a, b);
    if (!rx_posted) {
      int32_t r = qkn::fold_result(
          api.receive_any(server, &rx_connection, rx.data(), kReceiveSize, &rx_length, &rx_token, 0));
      if (r == 0 || r == qkn::kPending) {
        rx_posted = true;
      } else {
        trace32(0x13, 9, rx_connection, rx_token);
      }
      return;
    }
    int32_t r = qkn::fold_result(api.test(rx_token));
    if (r == qkn::kPending) return;
    rx_posted = false;
    work = true;
    if (r != 0) {
      // A lost connection comes back with its handle.
      if (Client* c = r == qkn::kLost ? block_of(rx_connection) : nullptr) {
        handle(c, r);
      } else if (r != qkn::kLost) {
        handle(nullptr, r);
      }
      return;
    }
    trace32(0x0a, 1, rx_connection, rx_token);
    if (rx_connection == 0) {
      say(1113, {});
      trace32(0x0b, 9, 0, rx_token);
      std::exit(0);
    }
    const PeerKind kind = qkngw::classify(rx.data(), rx_length);
    if (kind == PeerKind::kConnect || (kind == PeerKind::kShort && rx.data()[2] == 0xF3)) {
      connect_request(rx.data(), rx_length);
    } else {
      dispatch(rx.data(), rx_length);
    }
  }

  // The link blocks: one per partner of this gateway's protocol.
  void create_links() {
    TmpRequest browse{};
    browse.function = kTmpConnections;
    browse.operation = kOpBrowse;
    for (;;) {
      anchor.kj_tmp(&browse);
      if (browse.result != kTmpDone || browse.entry == nullptr) break;
      auto* e = static_cast<ConnectionEntry*>(browse.entry);
      uint8_t status = e->status == 0 ? kLinkKindQkn : e->status;
      if (e->base.state != kTermStateConnection || status != kLinkKindQkn ||
          std::memcmp(e->protocol, protocol, 8) != 0) {
        continue;
      }
      if (Client* c = bind_entry(e)) c->linked = true;
    }
  }

  // Waits up to 1000 ms for the network, ending early when work is queued for a block.
  void idle_wait() {
    trace32(1, 1, static_cast<uint32_t>(tick) << 16 | 0x4040, 0x40404040);
    const auto start = Clock::now();
    for (;;) {
      // Slices of at most 5 ms, shorter when a link's poll falls due sooner.
      int slice = 5;
      const auto before = Clock::now();
      for (const Client* c : clients) {
        if (c->state != kLinkUp) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->poll_at - before).count();
        slice = static_cast<int>(std::clamp<int64_t>(left, 1, slice));
      }
      if (qkn::fold_result(api.wait(static_cast<uint32_t>(slice))) == 0) break;
      bool due = false;
      const auto now = Clock::now();
      for (Client* c : clients) {
        const auto* pcb = reinterpret_cast<const TerminalEntry*>(c->rb.pcb);
        if (pcb != nullptr && pcb->elements.raw() != 0 && c->state != kSending) due = true;
        if (c->state == kLinkUp && now >= c->poll_at) due = true;
        if ((c->state == kLinkConnect || c->state == kIdle) && c->linked && now >= c->retry_at) due = true;
      }
      if (due || now - start >= std::chrono::milliseconds(1000)) break;
    }
    idle_ms += static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    while (idle_ms >= 1000) {
      idle_ms -= 1000;
      tick = static_cast<uint16_t>(tick + 1);
      if (tick == 0) tick = 1;
    }
  }

  // Until the region stops.
  void serve() {
    create_links();
    while (area->region_state != kStateQuiescing2 && area->region_state != kStateEnded) {
      if (area->qkn_trace != qkn_trace) {
        qkn_trace = area->qkn_trace;
        judge(api.trace(qkn_trace == 1 ? 1 : 0, trace_area, 0));
      }
      work = false;
      for (int i = 0; i < 2 && area->region_state != kStateEnded; ++i) {
        poll_server();
        if (rx_posted) break;
      }
      for (size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i]->ended) serve_block(clients[i]);
      }
      sweep();
      update_state();
      if (!work) idle_wait();
    }
  }

  // After a block's release the main block is the current one again: request 255 on it
  // (answered 2, as no class knows it) names it to the request service.
  void main_current() {
    if (main == nullptr) return;
    main->rb.request = 255;
    anchor.kj_greq(&main->rb);
  }

  // Frees ended blocks and refusal blocks whose reply went.
  void sweep() {
    bool released = false;
    std::erase_if(clients, [&](Client* c) {
      if (!c->ended) return false;
      // A block the request service still holds on this process's chain is kept.
      if (c->rb.state != kRequesterNotConnected) kept.push_back(c);
      else delete c;
      released = true;
      return true;
    });
    if (released) main_current();
    std::erase_if(refusals, [&](Client* r) {
      if (r->token != 0 && qkn::fold_result(api.test(r->token)) == qkn::kPending) return false;
      delete r;
      return true;
    });
  }

  void end() {
    say(1108, {name()});
    judge(api.close_server(server));
    if (area->region_state != kStateEnded) {
      for (Client* c : clients)
        if (!c->ended) end_block(c);
      if (main != nullptr) {
        main->rb.request = 2;
        anchor.kj_greq(&main->rb);
      }
    }
    for (auto& slot : area->gateway_pcb)
      if (slot.get() == pcb) slot.clear();
    for (Client* c : clients) delete c;
    for (Client* r : refusals) delete r;
    clients.clear();
    refusals.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  static Gateway g;
  g.anchor.rc_area = &g.rc_area;
  if (int32_t s = skel::startup_setup(); s != 0) return skel::exit_code(s);
  g.m.load();
  cfg::CfgBlock cfgb;
  cfg::CfgRecord* record = area::load_configuration(&cfgb);
  if (record == nullptr) return 1;
  std::memcpy(g.protocol, "QKNTCP  ", 8);
  std::memset(g.machine, ' ', sizeof g.machine);
  skel::CommandReader reader({"ZJ QKN gateway.", " Optional parameters:",
                              "      /r{region-name}   ZJ region name",
                              "      /m{machine-name}  QKNTCP2 machine name",
                              "      /p{qkn-protocol}  QKN communication protocol"});
  bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    if (w.typed.size() < 2) return false;
    if (area::region_switch(w, record)) return true;
    if (skel::value_switch(w, 'M', g.machine, sizeof g.machine)) return true;
    char p[8];
    skel::Word upper = w;
    upper.typed = w.upper;
    if (skel::value_switch(upper, 'P', p, 8)) {
      for (const char* known : kProtocols)
        if (std::memcmp(p, known, 8) == 0) {
          std::memcpy(g.protocol, p, 8);
          return true;
        }
      return false;
    }
    return false;
  });
  if (!ok) {
    // After the usage text alone the gateway ends with 0, after a parameter error with 997.
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      bad = bad || !(a == "/h" || a == "/H" || a == "-h" || a == "-H");
    }
    return bad ? skel::exit_code(kStatusParameters) : 0;
  }
  int32_t rc = -1;
  (void)call_by_name(cfg::kCfgGetG, &rc, &cfgb);
  if (int32_t s = skel::region_environment_setup(record); s != 0) return skel::exit_code(s);
  (void)call_by_name(cfg::kCfgGetR, &rc, &cfgb);
  if (cfgb.status != 0 || cfgb.detail != 0) {
    g.say(1131, {});
    skel::config_status_report(g.m, cfgb.status, cfgb.detail, "CS", 1132);
    return 7;
  }
  if (int32_t s = skel::region_directory_setup(record); s != 0) return skel::exit_code(s);
  g.m.open();
  g.m.set_letters("CS");

  g.anchor.key = record->shm_key;
  int32_t attach = -1;
  LoadStatus st = call_by_name("QRVGREQ", &attach, &g.anchor);
  if (!st.ok() || attach != 0 || g.anchor.area == nullptr) {
    int32_t status = !st.ok() ? st.code : attach != 0 ? attach : 1;
    g.say(1106, {skel::Messages::four_digits(status)});
    return skel::exit_code(status);
  }
  if (!area::trimmed(g.machine, sizeof g.machine).empty()) {
    std::string machine(g.machine, sizeof g.machine);
    setenv("QKNTCP2", machine.c_str(), 1);
  }
  g.area = g.anchor.area;
  int32_t status = g.bind(record);
  if (status == 0) status = g.connect();
  if (status != 0) {
    g.say(1105, {skel::Messages::four_digits(status)});
    int32_t detach = 0;
    (void)call_by_name("QRVGREQT", &detach, &g.anchor);
    return skel::exit_code(status);
  }
  g.say(1104, {g.name()});
  g.serve();
  g.end();
  return 0;
}
