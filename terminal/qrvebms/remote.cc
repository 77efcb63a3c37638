// KJX62SRV: a task whose principal facility is a conversation. Kinds 1 and 3 (a task started
// by an inbound conversation) accept it through the first or the second command module and
// receive its first record, which becomes the task's terminal input (terminal state 4); the
// task runs with the security keys of the attach's user when this region defines that user.
// Terminal requests of such a task go over the conversation, and at the task's end the
// conversation is ended and its session given back.
//
// Kind 2 routes a transaction defined in another region: it is attached there over a new
// conversation and this task serves the remote task's terminal requests on the local terminal
// until the remote task ends. An inbound conversation that carries a routed attach gives the
// task the routing region's terminal as its principal facility (terminal state 5): a remote
// terminal entry installed from the terminal's description, and every terminal request
// shipped back over the conversation.
#include <cstdio>
#include <cstring>

#include "global/calls/rd_client.h"
#include "global/records/conversation_block.h"
#include "global/storage.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "platform/bytes/bytes.h"
#include "task/records/task_services.h"
#include "platform/codeset/codeset.h"
#include "terminal/qrvebms/bms.h"
#include "terminal/remote/remote_records.h"
#include "terminal/qrvebms/terminal_rules.h"

namespace qrv::bms {
namespace {

constexpr uint32_t kRespRefused = 9999;
constexpr uint8_t kClassConversation = 0xA1;
constexpr uint8_t kStateConversation = 4;
constexpr uint8_t kKindAccept = 1, kKindAcceptSecond = 3;

void set_resp(vosk_eib* e, uint32_t r) { store_be32(e->eibresp, r); }

void trace62(const Frame& f, uint8_t point, uint8_t kind, const uint8_t ab[8]) {
  if (f.area == nullptr || f.area->intercomm_trace != 1 || f.anchor->kj_trace == nullptr) return;
  TraceEntry e = make_trace(kTraceBms, point, kind, ab);
  f.anchor->kj_trace(&e);
}

void give_back_session(const Frame& f, ConversationBlock* b) {
  if (b->session == nullptr || f.anchor->kj_tmp == nullptr) return;
  TmpRequest r{};
  r.entry = b->session;
  r.operation = kOpGiveBack;
  r.function = kTmpSessions;
  f.anchor->kj_tmp(&r);
}

// A refused accept: the reason, the abend code (the response detail as four digits unless
// given) and the session's system id in the condition name; the conversation ended (function
// 7 while it is not over), its session and storage given back; EIBRESP 9999.
void refuse(const Frame& f, ConversationBlock* b, uint16_t reason, const char* code = nullptr) {
  ExecVector& v = *f.v;
  v.abend_message = reason;
  char digits[8];
  if (code == nullptr && b != nullptr) {
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(b->detail % 10000));
    code = digits;
  }
  if (code != nullptr) std::memcpy(v.abend_code, code, 4);
  std::memset(v.condition_name, ' ', sizeof v.condition_name);
  if (b != nullptr) {
    if (b->session != nullptr) std::memcpy(v.condition_name, b->session->system, 4);
    conversation_end(f.anchor, b, false);
    give_back_session(f, b);
    if (f.v->services != nullptr) f.v->services->storage_free(reinterpret_cast<uint8_t*>(b) + sizeof(ElementHeader));
  }
  f.tb->conversation = nullptr;
  set_resp(f.eib, kRespRefused);
}

// The received record becomes the task's terminal input (a plain conversation).
bool take_input(const Frame& f, ConversationBlock* b) {
  const uint32_t n = b->data_length;
  uint8_t* data = nullptr;
  if (n > 0) {
    data = f.v->services != nullptr ? static_cast<uint8_t*>(f.v->services->storage_get(n, kClassRequest)) : nullptr;
    if (data == nullptr) return false;
    std::memcpy(data, b->buffer + 8, n);
  }
  f.tb->request = data;
  f.tb->request_length = n;
  return true;
}

// The attach's user (the command module put it at +0x0c): a user defined in this region
// gives the task that user's security keys; any other leaves no user and no keys, so the task
// runs with the default of a terminal (key 1).
void attach_user(const Frame& f) {
  uint8_t* img = f.tb->image;
  constexpr size_t kUser = TerminalBlock::kName, kKeys = 0x54;
  std::memset(img + kKeys, 0, 8);
  if (!f.tb->signed_on()) {
    std::memset(img + kUser, 0, 8);
    return;
  }
  rd::RdClient rd;
  rd::RdKey key = rd::make_key("", rd::kUser, std::string_view(reinterpret_cast<const char*>(img + kUser), 8));
  std::memset(key.bytes, 0, 8);
  if (rd.call(rd::kOpenRead) == rd::kDone && rd.call(rd::kReadKey, key) == rd::kDone) {
    std::memcpy(img + kKeys, rd::as<rd::UserRec>(rd.area()).security_keys, 8);
  } else {
    std::memset(img + kUser, 0, 8);
  }
  std::memset(rd.area(), 0, rd::kRdArea);
  rd.finish();
}

// Task storage of the task for what the items build.
class TaskItemStorage : public remote::Storage {
 public:
  explicit TaskItemStorage(ExecVector* v) : v_(v) {}
  void* get(uint8_t cls, size_t n) override {
    return v_->services != nullptr ? v_->services->storage_get(static_cast<uint32_t>(n), cls) : nullptr;
  }
  void free(void* data) override {
    if (data != nullptr && v_->services != nullptr) v_->services->storage_free(data);
  }
  size_t limit() const override { return 32767; }

 private:
  ExecVector* v_;
};

// What the items of a record are built from and applied to: the task's terminal block and
// EIB, the conversation, the task's storage.
remote::ItemContext item_context(const Frame& f, ConversationBlock* b, remote::Storage* storage) {
  remote::ItemContext ctx;
  ctx.tb = f.tb;
  ctx.eib = f.eib;
  ctx.conversation = b;
  ctx.storage = storage;
  return ctx;
}

constexpr size_t kRoutingState = 0x50;

// The terminal block from a remote terminal entry (+0x50 holds its +0x0c to +0x4b; +0x90 the
// extra data length) and the other way round.
constexpr size_t kEntryImage = 0x50, kEntryExtra = 0x90;
constexpr size_t kImageFrom = 0x0c, kImageBytes = 0x40;
constexpr uint8_t kTermStateRemoteEntry = 4, kStateRemoteTerminal = 5;

void terminal_from_entry(TerminalBlock* tb, const uint8_t* e) {
  std::memcpy(tb->image, e + 8, 4);
  std::memcpy(tb->image + kImageFrom, e + kEntryImage, kImageBytes);
  tb->extra_length = load_be16(e + kEntryExtra);
}

// Asks the routing region for its terminal's description, fills the terminal block from it and
// installs the remote terminal entry. False after a refusal.
bool describe_and_install(const Frame& f, ConversationBlock* b) {
  TerminalBlock* tb = f.tb;
  const uint32_t room = record_room(b->buffer);
  remote::RecordWriter ask(b->buffer + 8, room);
  ask.attach_header("\0\0\0\0", "        ", "    ");
  ask.message_header(remote::kAskDescription);
  b->data_length = static_cast<uint32_t>(ask.finish());
  b->response = 0;
  conversation_step(f.anchor, b, kConvSendReceive);
  if (b->response != 0) {
    refuse(f, b, 1007, "    ");
    std::memcpy(f.v->condition_name, f.v->routed_system, 4);
    return false;
  }
  size_t n = 0;
  const uint8_t* body = remote::record_body(b->buffer + 8, b->data_length, &n);
  remote::TerminalDescription d{};
  if (body == nullptr || n < remote::kMessageHeaderSize ||
      std::memcmp(body, remote::kDescription, remote::kMessageHeaderSize) != 0 ||
      !remote::read_description(body + remote::kMessageHeaderSize, n - remote::kMessageHeaderSize, &d)) {
    refuse(f, b, 1010, "    ");
    return false;
  }
  tb->set_terminal_id(d.terminal_id);
  tb->image[0x2f] = d.byte_2f;
  tb->image[0x2e] = static_cast<uint8_t>(d.value_2e);
  tb->set_rows(d.rows);
  tb->set_columns(d.columns);
  store_be16(tb->image + TerminalBlock::kAlternateRows, static_cast<uint16_t>(d.rows32));
  store_be16(tb->image + TerminalBlock::kAlternateColumns, static_cast<uint16_t>(d.columns32));
  tb->extra_length = static_cast<uint16_t>(d.extra_length);
  tb->set_state(kStateRemoteTerminal);
  uint8_t entry[kBoundEntryLength] = {};
  auto* te = reinterpret_cast<TerminalEntry*>(entry);
  te->header.type = kTypeTerminalPcb;
  te->header.length.set(kBoundEntryLength);  // the whole image is taken, its remote part too
  std::memcpy(entry + 8, d.terminal_id, 4);
  entry[0x2f] = kTermStateRemoteEntry;
  te->connection_link.set(reinterpret_cast<TerminalEntry*>(b->session));
  std::memcpy(entry + kEntryImage, tb->image + kImageFrom, kImageBytes);
  store_be16(entry + kEntryExtra, tb->extra_length);
  TmpRequest r{};
  r.entry = entry;
  r.operation = kOpAdd;
  r.function = kTmpTerminals;
  if (f.anchor->kj_tmp != nullptr) f.anchor->kj_tmp(&r);
  if (f.anchor->kj_tmp == nullptr || r.result != kTmpDone) {
    refuse(f, b, 1008, d.terminal_id);
    return false;
  }
  return true;
}

// A routed attach: the routing region's terminal becomes the task's principal facility.
void accept_routed(const Frame& f, ConversationBlock* b, const uint8_t* body, size_t n) {
  ExecVector& v = *f.v;
  TerminalBlock* tb = f.tb;
  char transaction[4], terminal[4];
  remote::read_attach_header(body, transaction, terminal);
  std::memcpy(v.remote_transaction, transaction, 4);
  TaskItemStorage storage(f.v);
  remote::ItemContext ctx = item_context(f, b, &storage);
  const uint8_t* items = body + remote::kAttachHeaderSize + remote::kMessageHeaderSize;
  const size_t items_length = n - remote::kAttachHeaderSize - remote::kMessageHeaderSize;
  TmpRequest find{};
  std::memcpy(find.key, terminal, 4);
  find.operation = kOpFind;
  find.function = kTmpTerminals;
  if (f.anchor->kj_tmp != nullptr) f.anchor->kj_tmp(&find);
  auto* e = find.result == kTmpDone ? static_cast<uint8_t*>(find.entry) : nullptr;
  if (e != nullptr) {
    const auto* te = reinterpret_cast<const TerminalEntry*>(e);
    if (te->state != kTermStateRemoteEntry ||
        te->connection_link.get() != reinterpret_cast<const TerminalEntry*>(b->session)) {
      refuse(f, b, 1003, terminal);
      if (b->session != nullptr) std::memcpy(v.condition_name, b->session->system, 4);
      return;
    }
    terminal_from_entry(tb, e);
    remote::read_items(items, items_length, ctx);
  } else {
    tb->extra_length = 255;
    remote::read_items(items, items_length, ctx);
    const bool received = ctx.request_received;
    if (!describe_and_install(f, b)) return;
    ctx.request_received = received;
  }
  tb->set_state(kStateRemoteTerminal);
  std::memcpy(v.pc.start_code, ctx.flags.start_code_s() ? "S " : "TD", 2);
  if (!ctx.request_received) {
    auto* req = v.services != nullptr ? static_cast<uint8_t*>(v.services->storage_get(3, kClassRequest)) : nullptr;
    if (req == nullptr) return refuse(f, b, 1004);
    req[0] = f.eib->eibaid;
    std::memcpy(req + 1, f.eib->eibcposn, 2);
    tb->request = req;
    tb->request_length = 3;
  }
  std::memcpy(tb->image + TerminalBlock::kPendingTransaction, v.remote_transaction, 4);
  set_resp(f.eib, 0);
}

void accept(const Frame& f, uint8_t kind) {
  ExecVector& v = *f.v;
  TerminalBlock* tb = f.tb;
  clear_for_new_conversation(tb);
  tb->set_state(kStateConversation);
  const uint32_t size = sizeof(ConversationBlock) - sizeof(ElementHeader);
  void* data = v.services != nullptr ? v.services->storage_get(size, kClassConversation) : nullptr;
  if (data == nullptr) return refuse(f, nullptr, 1001, "    ");
  std::memset(data, 0, size);
  auto* b = reinterpret_cast<ConversationBlock*>(task_header(data));
  std::memcpy(b->partner_transaction, v.remote_transaction, 4);
  std::memcpy(b->partner_id, v.partner, 8);
  b->module = kind == kKindAccept ? f.anchor->command_module1 : f.anchor->command_module2;
  b->caller_context = tb;
  b->buffer = static_cast<uint8_t*>(f.anchor->intersystem_buffer);
  conversation_step(f.anchor, b, kConvAccept);
  if (b->response != 0) return refuse(f, b, 1002);
  attach_user(f);
  tb->conversation = b;
  b->data_length = 0;
  conversation_step(f.anchor, b, kConvReceive);
  if (b->response != 0 || b->buffer == nullptr) return refuse(f, b, 1002);
  size_t n = 0;
  const uint8_t* body = remote::record_body(b->buffer + 8, b->data_length, &n);
  if (body != nullptr && n >= remote::kAttachHeaderSize + remote::kMessageHeaderSize &&
      remote::is_routed_attach(body, n)) {
    return accept_routed(f, b, body, n);
  }
  if (!take_input(f, b)) return refuse(f, b, 1004);
  tb->set_terminal_id(b->session_id);
  tb->comm_length = 0;
  tb->extra_length = 0;
  // The task runs the transaction the attach named.
  std::memcpy(tb->image + TerminalBlock::kPendingTransaction, v.remote_transaction, 4);
  set_resp(f.eib, 0);
  f.eib->eibaid = 0;
}

// A refused route: the reason, the system id as the abend code, no routing state, EIBRESP 9999.
void no_route(const Frame& f, uint16_t reason) {
  f.v->abend_message = reason;
  std::memcpy(f.v->abend_code, f.v->routed_system, 4);
  f.tb->image[kRoutingState] = 0;
  set_resp(f.eib, kRespRefused);
}

// One remote terminal request of the partner on the local terminal: its write handed over,
// a read of the terminal answered from it; the answer to send back is built into `w`.
void serve_remote_request(const Frame& f, ConversationBlock* b, remote::ItemContext& ctx) {
  TerminalBlock* tb = f.tb;
  if (ctx.flags.write_follows() && ctx.request_received && tb->request != nullptr && tb->request_length >= 3) {
    uint8_t* req = tb->request;
    if (!ctx.flags.own_wcc()) req[1] = ' ';
    req[0] = ctx.flags.erase_first() ? '5' : '1';
    tb->output_accumulated = 1;
    hand_over(f, ctx.flags.no_wait() ? 6 : 5);
  }
  if (b->state != 2) return;
  if (ctx.flags.read_terminal()) {
    auto* req = f.v->services != nullptr ? static_cast<uint8_t*>(f.v->services->storage_get(3, kClassRequest)) : nullptr;
    if (req == nullptr) return;
    req[0] = ctx.flags.read_buffer() ? '2' : '6';
    req[1] = 0;
    req[2] = 0;
    tb->request = req;
    tb->request_length = 3;
    hand_over(f, 5);
    if (tb->request != nullptr && tb->request_length >= 3) {
      f.eib->eibaid = tb->request[0];
      std::memcpy(f.eib->eibcposn, tb->request + 1, 2);
    }
  } else if (ctx.flags.no_read()) {
    f.eib->eibaid = 'C';
    tb->request = nullptr;
    tb->request_length = 0;
  }
}

// A failed step of the routing loop: reason 1012, the response detail as the abend code, the
// system id in the condition name; the conversation ended after an error.
void refuse_route_step(const Frame& f, ConversationBlock* b) {
  ExecVector& v = *f.v;
  v.abend_message = 1012;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(b->detail % 10000));
  std::memcpy(v.abend_code, digits, 4);
  std::memset(v.condition_name, ' ', sizeof v.condition_name);
  std::memcpy(v.condition_name, v.routed_system, 4);
  conversation_end(f.anchor, b, false);
  set_resp(f.eib, kRespRefused);
}

void route(const Frame& f) {
  ExecVector& v = *f.v;
  TerminalBlock* tb = f.tb;
  if (f.anchor->intersystem_buffer == nullptr) return no_route(f, 1011);
  TmpRequest r{};
  std::memcpy(r.key, v.routed_system, 4);
  std::memcpy(r.key + 4, v.remote_transaction, 4);
  r.operation = kOpSpecial;
  r.function = kTmpSessions;
  if (f.anchor->kj_tmp != nullptr) f.anchor->kj_tmp(&r);
  auto* b = static_cast<ConversationBlock*>(r.extension);
  if (f.anchor->kj_tmp == nullptr || r.result != kTmpDone || b == nullptr) {
    return no_route(f, r.result == 20 ? 1014 : r.result == 21 ? 1015 : r.result == 22 ? 1016 : 1013);
  }
  if (b->buffer == nullptr) b->buffer = static_cast<uint8_t*>(f.anchor->intersystem_buffer);
  const uint32_t room = record_room(b->buffer);
  char tran[4];
  std::memcpy(tran, v.remote_transaction, 4);
  if (tb->image[kRoutingState] != 0) {
    std::memcpy(tran, "CRTE", 4);
    if (tb->image[kRoutingState] == 1) tb->image[kRoutingState] = 2;
  }
  latin1_to_ebcdic(tran, b->partner_transaction, 4);
  char name[8];
  std::memset(name, ' ', 8);
  if (b->connection != nullptr) std::memcpy(name, b->connection->base.netname, 8);
  TaskItemStorage storage(f.v);
  remote::ItemContext ctx = item_context(f, b, &storage);
  remote::RecordWriter first(b->buffer + 8, room);
  first.attach_header(tran, name, reinterpret_cast<const char*>(tb->image));
  first.message_header(remote::kTerminalRequest);
  first.items(remote::kFirstRecordItems, sizeof remote::kFirstRecordItems, ctx);
  b->data_length = static_cast<uint32_t>(first.finish());
  do {
    b->response = 0;
    conversation_step(f.anchor, b, kConvSendReceive);
    if (b->response == 9) break;
    size_t n = 0;
    const uint8_t* body = b->response == 0 ? remote::record_body(b->buffer + 8, b->data_length, &n) : nullptr;
    if (b->response == 0 && b->state == 0 && body == nullptr) break;  // the partner ended
    if (body == nullptr || n < remote::kMessageHeaderSize) {
      if (b->response == 0) b->response = 1;
      refuse_route_step(f, b);
      break;
    }
    remote::RecordWriter answer(b->buffer + 8, room);
    if (b->data_length >= 33 && remote::is_routed_attach(body, n)) {
      // The partner asks for the description of this terminal.
      uint8_t description[remote::kDescriptionSize];
      remote::build_description(description, *tb, name);
      answer.message_header(remote::kDescription);
      answer.bytes(description, sizeof description);
    } else {
      ctx.request_received = false;
      remote::read_items(body + remote::kMessageHeaderSize, n - remote::kMessageHeaderSize, ctx);
      serve_remote_request(f, b, ctx);
      answer.message_header(remote::kTerminalRequest);
      answer.items(remote::kRoutingAnswerItems, sizeof remote::kRoutingAnswerItems, ctx);
    }
    b->data_length = static_cast<uint32_t>(answer.finish());
  } while (b->state != 0);
  give_back_session(f, b);
}

void abend_atni(const Frame& f) {
  set_resp(f.eib, 1);
  f.v->abend_status = kAbendSystem;
  std::memcpy(f.v->abend_code, "ATNI", 4);
}

bool is_read(uint8_t command) { return command == '2' || command == '6'; }

}  // namespace

// A terminal request of a task whose principal facility is a conversation (terminal state 4).
bool conversation_request(const Frame& f, uint8_t request_code) {
  TerminalBlock* tb = f.tb;
  ConversationBlock* b = tb->conversation;
  f.block->request = request_code;
  uint8_t* request = tb->request;
  const uint32_t length = request != nullptr ? tb->request_length : 0;
  tb->output_accumulated = 0;
  if (length < 3) {
    // The flush at the task's end: the conversation is ended.
    if (b->state != 0 && b->state != 1) {
      conversation_step(f.anchor, b, b->state != 2 || f.v->rollback == 1 ? kConvEndError : kConvEndNormal);
    }
    return true;
  }
  auto free_request = [&] {
    if (f.v->services != nullptr) f.v->services->storage_free(tb->request);
    tb->request = nullptr;
    tb->request_length = 0;
  };
  uint8_t function = 0;
  const uint8_t command = request[0];
  if (b->state == 2 && command == '1') {
    // The orders and data go as one record; a read after the write takes the answer.
    const uint32_t n = length - 3;
    if (b->buffer == nullptr || n + 4 > 0xFFFF) {
      abend_atni(f);
      return false;
    }
    uint8_t* rec = b->buffer + 8;
    store_be16(rec, static_cast<uint16_t>(n + 4));
    store_be16(rec + 2, 0x12F2);
    std::memcpy(rec + 4, request + 3, n);
    b->data_length = n + 4;
    if (is_read(request[2])) {
      function = kConvSendReceive;
    } else {
      free_request();
      conversation_step(f.anchor, b, request_code == 6 ? kConvSend2 : kConvSend);
      if (b->response != 0) {
        abend_atni(f);
        return false;
      }
      return true;
    }
  } else if ((b->state == 2 || b->state == 3) && is_read(command)) {
    function = b->state == 2 ? kConvReceive : (b->function != 0 ? b->function : kConvReceive);
    if (function != kConvReceive && function != kConvSendReceive) function = kConvReceive;
  } else {
    abend_atni(f);
    return false;
  }
  free_request();
  b->data_length = 0;
  conversation_step(f.anchor, b, function);
  if (b->response != 0 || !take_input(f, b)) {
    abend_atni(f);
    return false;
  }
  return true;
}

// A terminal request of a task whose principal facility is a terminal of the routing region
// (terminal state 5): shipped back over the conversation with its request flags, the items of
// a no-wait request (function 4) or of one that expects input (function 2), whose answer
// becomes the task's next terminal input.
bool shipped_request(const Frame& f, uint8_t request_code) {
  TerminalBlock* tb = f.tb;
  ConversationBlock* b = tb->conversation;
  f.block->request = request_code;
  tb->output_accumulated = 0;
  if (b->state != 2 || b->buffer == nullptr) {
    abend_atni(f);
    return false;
  }
  TaskItemStorage storage(f.v);
  remote::ItemContext ctx = item_context(f, b, &storage);
  ctx.flags = remote::compose_flags(tb->request, tb->request != nullptr ? tb->request_length : 0,
                                    request_code);
  remote::RecordWriter w(b->buffer + 8, record_room(b->buffer));
  w.message_header(remote::kTerminalRequest);
  if (request_code == 6) {
    w.items(remote::kNoWaitItems, sizeof remote::kNoWaitItems, ctx);
  } else {
    w.items(remote::kExpectsInputItems, sizeof remote::kExpectsInputItems, ctx);
  }
  b->data_length = static_cast<uint32_t>(w.finish());
  if (tb->request != nullptr && f.v->services != nullptr) f.v->services->storage_free(tb->request);
  tb->request = nullptr;
  tb->request_length = 0;
  if (b->data_length == 0) {
    abend_atni(f);
    return false;
  }
  b->response = 0;
  conversation_step(f.anchor, b, request_code == 6 ? kConvSend2 : kConvSendReceive);
  if (b->response != 0) {
    abend_atni(f);
    return false;
  }
  if (request_code == 6) return true;
  size_t n = 0;
  const uint8_t* body = remote::record_body(b->buffer + 8, b->data_length, &n);
  if (body == nullptr || n < remote::kMessageHeaderSize) {
    abend_atni(f);
    return false;
  }
  ctx.request_received = false;
  remote::read_items(body + remote::kMessageHeaderSize, n - remote::kMessageHeaderSize, ctx);
  return true;
}

// Task end (KJXBMSSY): a conversation still serving the terminal is ended normally and its
// session given back.
void end_principal_conversation(const Frame& f) {
  TerminalBlock* tb = f.tb;
  if (tb->state() != 4 && tb->state() != 5) return;
  ConversationBlock* b = tb->conversation;
  if (b == nullptr) return;
  conversation_end(f.anchor, b, true);
  give_back_session(f, b);
  tb->conversation = nullptr;
}

int32_t KJX62SRV_entry() {
  const Frame f = frame();
  if (!f.ok() || f.eib == nullptr) return 0;
  ExecVector& v = *f.v;
  std::memcpy(v.abend_component, "CS", 2);
  uint8_t ab[8];
  std::memcpy(ab, v.routed_system, 4);
  std::memcpy(ab + 4, v.remote_transaction, 4);
  trace62(f, 0x50, kKindEntry, ab);
  const uint8_t kind = v.request_62;
  set_resp(f.eib, 0);
  if (kind == kKindAccept || kind == kKindAcceptSecond) {
    accept(f, kind);
  } else {
    route(f);
  }
  uint8_t x[8] = {kind, f.eib->eibresp[1], f.eib->eibresp[2], f.eib->eibresp[3],
                  static_cast<uint8_t>(v.abend_component[0]), static_cast<uint8_t>(v.abend_component[1])};
  std::memcpy(x + 6, &v.abend_message, 2);
  trace62(f, 0x5F, kKindExit, x);
  return 0;
}

}  // namespace qrv::bms
