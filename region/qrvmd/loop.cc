// The request loop, the dispatch of every request code, the shutdown modes and the process
// table.
#include <chrono>
#include <iterator>
#include <new>

#include <cstring>

#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "region/qrvmd/daemon.h"

namespace qrv::md {

namespace {

constexpr uint32_t kIdleWaitMs = 2500;
constexpr uint64_t kAnswerWaitMs = 30000;  // a client's answer to an intermediate reply

uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint16_t clamped_length(const DaemonRequest& r) {
  uint16_t n = r.data_length();
  return n > kDataSize ? static_cast<uint16_t>(kDataSize) : n;
}

}  // namespace

Entry* Daemon::find_region(const char* region8) {
  for (Entry* e = head_.next; e != nullptr; e = e->next)
    if (e->is_region() && std::memcmp(e->region, region8, 8) == 0) return e;
  return nullptr;
}

Entry* Daemon::find_pid(uint32_t pid) {
  for (Entry* e = head_.next; e != nullptr; e = e->next)
    if (e->pid == pid && e->ours) return e;
  return nullptr;
}

void Daemon::insert(Entry* e) {
  e->previous = &head_;
  e->next = head_.next;
  if (head_.next != nullptr) head_.next->previous = e;
  head_.next = e;
}

void Daemon::remove(Entry* e) {
  e->previous->next = e->next;
  if (e->next != nullptr) e->next->previous = e->previous;
  delete e;
}

bool Daemon::get_request() {
  for (;;) {
    serve_waiting_conversations();
    if (reap_switch_ != '1' && reap_one()) {
      from_client_ = false;
      return true;
    }
    req_.set_code(0);
    if (recv_state_ == 'd' &&
        check(api_.receive_any(server_, &conn_, recv_buf_, sizeof recv_buf_, &received_,
                               &token_, 0)) == 0)
      recv_state_ = 'a';
    int32_t tested = recv_state_ == 'a' ? check(api_.test(token_)) : -1;
    // A receive that ended in failure has spent its token: post a new one next pass.
    if (tested != 0 && tested != -1) {
      recv_state_ = 'd';
      continue;
    }
    if (tested == 0) {
      read_request(recv_buf_, received_, &req_);
      recv_state_ = 'd';
      conn_open_ = true;
      from_client_ = true;
      return true;
    }
    if ((mode_ == 1 || mode_ == 2) && region_count_ == 0) {
      run_ = false;
      return true;
    }
    // Idle: wait for a connection or a message; a child's end (SIGCHLD) ends it early.
    api_.wait(kIdleWaitMs);
  }
}

void Daemon::cycle() {
  error_ = false;
  get_request();
  bool skip_reply = false;
  const uint16_t code = req_.code();
  dispatch(&skip_reply);
  if ((code == kReqChildEnded && !from_client_) || skip_reply) return;
  reply();
  if (mode_ == 2 && region_count_ == 0) stop();
}

void Daemon::reply() {
  if (!conn_open_) return;
  if (req_.code() == kReplyIntermediate) req_.set_code(kReplyFinal);
  uint16_t code = req_.code();
  size_t length = kHeaderSize;
  if (code == kReplyIntermediate || code == kReplyFinal) {
    uint16_t n = clamped_length(req_);
    req_.set_data_length(n);
    length += n;
  }
  say(length, true);
  conn_open_ = false;
}

// A conversation's messages go out one per acknowledgement of the client. The daemon does
// not wait for it: a conversation whose client has not answered yet keeps its next messages
// (up to the final reply, after which it is ended) and a receive for the answer, and the
// daemon serves every other connection meanwhile. A client silent for 30 s is dropped.
void Daemon::say(size_t length, bool final) {
  std::string bytes(reinterpret_cast<const char*>(req_.bytes), length);
  for (Conversation& c : waiting_) {
    if (c.conn == conn_) {
      c.queue.push_back({std::move(bytes), final});
      return;
    }
  }
  if (check(api_.send(conn_, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0)) != 0)
    return;
  if (final) {
    check(api_.end(conn_));
    return;
  }
  waiting_.emplace_back();
  Conversation& c = waiting_.back();
  c.conn = conn_;
  if (!await_answer(&c)) waiting_.pop_back();
}

bool Daemon::await_answer(Conversation* c) {
  c->deadline_ms = steady_ms() + kAnswerWaitMs;
  return qkn::fold_result(api_.receive(c->conn, c->answer, sizeof c->answer, &c->answer_length,
                                       &c->token, 0)) == 0;
}

void Daemon::serve_waiting_conversations() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Conversation& c = *it;
    const int32_t r = qkn::fold_result(api_.test(c.token));
    bool done = false;
    if (r == -1) {
      if (steady_ms() < c.deadline_ms) {
        ++it;
        continue;
      }
      api_.drop(c.conn);  // no answer within the bound
      api_.test(c.token);  // the receive ends with the connection: take its result
      done = true;
    } else if (r != 0 || c.queue.empty()) {
      if (r == 0) api_.end(c.conn);
      done = true;
    } else {
      Outgoing next = std::move(c.queue.front());
      c.queue.pop_front();
      if (qkn::fold_result(api_.send(c.conn, next.bytes.data(),
                                     static_cast<uint32_t>(next.bytes.size()), nullptr, 0)) != 0) {
        done = true;
      } else if (next.final) {
        api_.end(c.conn);
        done = true;
      } else {
        done = !await_answer(&c);
      }
    }
    it = done ? waiting_.erase(it) : std::next(it);
  }
}

void Daemon::finish_conversations() {
  while (!waiting_.empty()) {
    serve_waiting_conversations();
    if (!waiting_.empty()) api_.wait(100);
  }
}

void Daemon::dispatch(bool* skip_reply) {
  switch (req_.code()) {
    case kReqShutdown:
      shutdown_request();
      break;
    case kReqRegionUp:
    case kReqRegionDown:
      region_notice();
      break;
    case kReqTask:
    case kReqRegionGlobal:
    case kReqPrinter:
    case kReqGateway:
      start_process(req_.code());
      break;
    case kReqAck6:
    case kReqAck7:
    case kReqAck14:
      break;
    case kReqLog: {
      std::string text(reinterpret_cast<const char*>(req_.data()), clamped_length(req_));
      write_log(text, &req_);
      break;
    }
    case kReqRegionValue:
      if (Entry* e = find_region(req_.region())) e->region_value = load_le32(req_.at(kValueOffset));
      break;
    case kReqMarkDown:
      if (Entry* e = find_region(req_.region())) e->kind = kRegionGoingDown;
      break;
    case kReqChildEnded:
      // The daemon's own record of a child it reaped; from a client it is an unknown code.
      if (!from_client_) {
        child_ended();
        break;
      }
      [[fallthrough]];
    default:
      if (run_) {
        log_message(103, {skel::Messages::four_digits(req_.code())});
      } else {
        stop();
        *skip_reply = true;
      }
      break;
  }
}

void Daemon::region_notice() {
  const bool up = req_.code() == kReqRegionUp;
  Entry* e = find_region(req_.region());
  if (e == nullptr) {
    if (!up) return;
    Entry* n = new (std::nothrow) Entry;
    if (n == nullptr) return;  // no entry: the notice is lost, the daemon goes on
    n->kind = kRegionUp;
    n->origin = 1;
    std::memcpy(n->region, req_.region(), 8);
    n->pid = req_.pid();
    insert(n);
  } else if (e->origin == 1) {
    remove(e);
  } else {
    e->kind = up ? kRegionUp : kRegionGoingDown;
  }
}

void Daemon::shutdown_request() {
  // The sign-on text is taken from the request before any reply text overwrites the area.
  shutdown_req_ = req_;
  const bool immediate = std::memcmp(req_.at(kArgumentOffset), "/I  ", 4) == 0;
  const bool wait = std::memcmp(req_.at(kArgumentOffset), "/W  ", 4) == 0;
  if (mode_ == 2) {
    if (immediate) immediate_shutdown();
  } else if (mode_ == 1) {
    if (immediate) {
      intermediate(116, {});
      immediate_shutdown();
    } else {
      intermediate(115, {});
    }
  } else if (wait) {
    quiesce();
  } else if (immediate) {
    immediate_shutdown();
  } else {
    normal_shutdown();
  }
  if (!run_) intermediate(113, {});
}

void Daemon::normal_shutdown() {
  if (region_count_ >= 1) {
    intermediate(114, {skel::Messages::four_digits(region_count_)});
    return;
  }
  intermediate(110, {});
  stop();
}

void Daemon::quiesce() {
  mode_ = 1;
  intermediate(111, {skel::Messages::four_digits(region_count_)});
  reply();  // the quiesce client has its answer now
  gate_ = false;
  while (region_count_ != 0 && run_) cycle();
  if (!run_)
    immediate_shutdown();
  else
    normal_shutdown();
}

void Daemon::immediate_shutdown() {
  mode_ = 2;
  gate_ = false;
  if (shutdown_req_.data_length() == kNoSignOnLength)
    std::memset(sign_on_, 0, sizeof sign_on_);
  else
    std::memcpy(sign_on_, shutdown_req_.at(kSignOnOffset), sizeof sign_on_);
  intermediate(112, {skel::Messages::four_digits(region_count_)});
  for (Entry* e = head_.next; e != nullptr; e = e->next)
    if (e->is_region()) start_region_shutdown(*e);
}

void Daemon::stop() {
  run_ = false;
  gate_ = false;
  reap_switch_ = '1';
  if (record_ != nullptr) {
    record_->msgq_key = 0;
    (void)cfg_call(cfg::kCfgPutG);
  }
}

}  // namespace qrv::md
