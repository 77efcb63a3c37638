/*
 * Runs servers, connections and posted operations over the transport t_, moving them on only while
 * a caller is inside one of these methods. A call given a token leaves an Op in ops_; progress(),
 * which nearly every entry point runs first, tries each unfinished one through advance() until it
 * holds a result for test() to collect. A call without a token goes through blocking(), which
 * keeps the other operations moving too. Data moves only after settle() has finished the
 * connection's handshake. A failing step can erase its connection, so code here looks handles up
 * again instead of keeping iterators across such steps.
 */
#include "outside/qkn/qkn_core.h"
#include "platform/common/installation_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

namespace qrv::qkn {

namespace {

// Monotonic, so setting the system clock neither stretches nor cuts a deadline or an accept pause.
// 5 s and 250000000 ns give 5250.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

// The identification is cut or blank padded to 14 bytes and gets no NUL. Only the vector's address
// is stored, so the slot table must outlive the block.
void fill_block(QknBlock* block, const char* ident, void* const* vector) {
  std::memcpy(block->signature, kSignature, 6);
  std::memset(block->ident, ' ', sizeof block->ident);
  std::memcpy(block->ident, ident, std::min(std::strlen(ident), sizeof block->ident));
  block->vector = vector;
}

std::string installation_dir(const char* sub, std::string* text) {
  return qrv::installation_dir(sub, text);
}

// Sets the text and hands the result back, so a caller can fail in one return statement. Success
// does not clear the text: error_ holds the latest failure of whichever operation had one.
int32_t QknCore::fail(int32_t result, const std::string& text) {
  error_ = text;
  return result;
}

bool QknCore::take_name(const char* raw, std::string* name) {
  name->clear();
  if (raw == nullptr) {
    fail(kErrorText, "no name given");
    return false;
  }
  // Reads no further than 64 characters, so a blank padded field without a NUL will do: "ABC  "
  // gives "ABC". What follows the first blank is not checked.
  for (int i = 0; i < 64 && raw[i] != '\0' && raw[i] != ' '; ++i) {
    if (!name_char(raw[i])) {
      fail(kErrorText, "invalid character in name");
      return false;
    }
    name->push_back(raw[i]);
  }
  if (name->empty()) {
    fail(kErrorText, "name missing");
    return false;
  }
  // Dots are allowed characters, so these two pass the loop; used as a file name, as trace() does,
  // they would mean a directory.
  if (*name == "." || *name == "..") {
    fail(kErrorText, "invalid name");
    return false;
  }
  return true;
}

// The full length is written but at most 8 data bytes, in hex: sending "HELLO" on handle 3 ends
// the line with "send 3 5 48454c4c4f". Each line is flushed, so the file is complete up to the
// last entry if the process dies.
void QknCore::trace_entry(const char* what, uint32_t handle, const void* data, size_t length) {
  if (trace_ == nullptr) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(trace_, "%ld.%03ld %s %u %zu", static_cast<long>(ts.tv_sec),
               static_cast<long>(ts.tv_nsec / 1000000), what, handle, length);
  const auto* p = static_cast<const uint8_t*>(data);
  if (p != nullptr && length > 0) {
    std::fputc(' ', trace_);
    for (size_t i = 0; i < length && i < 8; ++i) std::fprintf(trace_, "%02x", p[i]);
  }
  std::fputc('\n', trace_);
  std::fflush(trace_);
}

// True tells the accept loop to try again, false to stop for now. The message appears once per
// shortage: exhausted_ stays set until advance() accepts a connection normally.
bool QknCore::out_of_descriptors(int listen_fd, int error) {
  if (!exhausted_) {
    exhausted_ = true;
    std::fprintf(stderr, "qkn: a connection cannot be accepted (%s); new connections are refused "
                 "until a descriptor is free\n", std::strerror(error));
    trace_entry("refusing connections", 0, nullptr, 0);
  }
  // The peer waiting in the backlog is taken with the reserve descriptor and closed, so the
  // listening socket does not stay readable; the connections already open go on. Without a
  // reserve (or when even that fails) accepting pauses a little instead of spinning.
  if ((error == EMFILE || error == ENFILE) && reserve_ >= 0) {
    ::close(reserve_);
    // Stays -1 if the reopening below fails; the next shortage then goes straight to the pause.
    reserve_ = -1;
    int fd = -1;
    const int rc = t_->accept(listen_fd, &fd);
    if (rc == 0) t_->close(fd);
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (rc == 0) return true;     // more peers may wait
    if (rc == EAGAIN) return false;  // none waits (the kernel checks descriptors first)
  }
  accept_paused_until_ = now_ms() + kAcceptPauseMs;
  return false;
}

// Leaves operations posted on the handle alone: their next advance() finds the connection missing
// and ends them with kLost. An unknown handle is ignored, so closing twice does no harm.
void QknCore::close_connection(uint32_t handle) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return;
  t_->close(it->second.fd);
  connections_.erase(it);
  trace_entry("close", handle, nullptr, 0);
}

// A receive posted on one connection takes precedence over a receive_any on its server. Finished
// receives do not count, since advance() has changed their kind to kDone.
bool QknCore::pending_receive_on(uint32_t handle) const {
  for (const auto& [token, op] : ops_)
    if (op.kind == Kind::kReceive && op.target == handle) return true;
  return false;
}

// Gives 1 when data may flow, 0 while the handshake is under way, -1 when the connection is
// unknown or has just failed and been closed. While under way, `events` holds what the transport
// waits for, which blocking() and wait() poll on.
int QknCore::settle(uint32_t handle) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return -1;
  if (it->second.ready) return 1;
  int rc = t_->handshake(it->second.fd, &it->second.events);
  if (rc == EAGAIN) return 0;
  if (rc != 0) {
    std::string why = t_->reason();
    trace_entry(("refused " + why).c_str(), handle, nullptr, 0);
    close_connection(handle);
    fail(kLost, "handshake failed: " + why);
    return -1;
  }
  it->second.ready = true;
  trace_entry("ready", handle, nullptr, 0);
  return 1;
}

// One receive attempt, shared by receive and receive_any. kPending leaves the operation as it was
// for another try; the caller's length is written only on success.
int32_t QknCore::receive_on(uint32_t handle, Op* op) {
  int state = settle(handle);
  if (state < 0) return kLost;
  if (state == 0) return kPending;
  auto it = connections_.find(handle);
  size_t got = 0;
  bool longer = false;
  int rc = t_->receive(it->second.fd, op->buffer, op->size, &got, &longer);
  if (rc == EAGAIN) return kPending;
  if (rc != 0) {
    std::string why = t_->reason();
    if (!why.empty()) trace_entry(("lost " + why).c_str(), handle, nullptr, 0);
    close_connection(handle);
    fail(kLost, why.empty() ? "connection lost" : "connection lost: " + why);
    return kLost;
  }
  trace_entry("recv", handle, op->buffer, got);
  if (longer) {
    close_connection(handle);
    fail(kFailed, "message longer than the buffer");
    return kFailed;
  }
  if (op->length) *op->length = static_cast<uint32_t>(got);
  if (op->connection) *op->connection = handle;
  return kOk;
}

// Tries one step without waiting. False keeps the operation's kind, so the next pass repeats the
// step; true means the kind is kDone and the result is final.
bool QknCore::advance(Op* op) {
  switch (op->kind) {
    case Kind::kDone:
      return true;
    case Kind::kConnect: {
      int state = settle(op->target);
      if (state == 0) return false;
      op->result = state > 0 ? kOk : kLost;
      break;
    }
    case Kind::kSend: {
      int state = settle(op->target);
      if (state == 0) return false;
      // A failed handshake has already erased the connection, so this lookup also covers a
      // negative state.
      auto it = connections_.find(op->target);
      if (it == connections_.end()) {
        op->result = kLost;
        break;
      }
      // Each try offers the whole message again, so the operation's data must stay unchanged until
      // the send is through.
      int rc = t_->send(it->second.fd, op->data.data(), op->data.size());
      if (rc == EAGAIN) return false;
      if (rc != 0) {
        close_connection(op->target);
        op->result = kLost;
        break;
      }
      trace_entry("send", op->target, op->data.data(), op->data.size());
      op->result = kOk;
      break;
    }
    case Kind::kReceive: {
      int32_t r = receive_on(op->target, op);
      if (r == kPending) return false;
      op->result = r;
      break;
    }
    case Kind::kReceiveAny: {
      auto s = servers_.find(op->target);
      if (s == servers_.end()) {
        op->result = fail(kErrorText, "server closed");
        break;
      }
      while (now_ms() >= accept_paused_until_) {  // take every waiting connection
        int fd = -1;
        int rc = t_->accept(s->second.fd, &fd);
        if (rc == EAGAIN) break;
        if (rc == EACCES || rc == EPERM || rc == ECONNABORTED || rc == EPROTO || rc == EINTR) {
          continue;  // a refused or vanished peer: closed by the transport
        }
        if (rc != 0) {
          if (out_of_descriptors(s->second.fd, rc)) continue;
          break;
        }
        if (exhausted_) {
          exhausted_ = false;
          trace_entry("descriptors free again", 0, nullptr, 0);
        }
        uint32_t h = ++next_handle_;
        connections_[h] = Connection{fd, op->target};
        trace_entry("accept", h, nullptr, 0);
      }
      // The handles are collected first because settle() and receive_on() may erase entries of
      // connections_, which would break a loop over it.
      std::vector<uint32_t> mine;
      for (const auto& [h, c] : connections_)
        if (c.server == op->target && !pending_receive_on(h)) mine.push_back(h);
      for (uint32_t h : mine) {
        if (settle(h) <= 0) continue;  // a peer that fails its handshake is never delivered
        int32_t r = receive_on(h, op);
        if (r == kPending) continue;
        // receive_on() names the connection only on success, but the caller must also learn which
        // one was lost: when the peer on handle 7 goes away, the operation ends with 7 here and
        // result 8.
        if (op->connection) *op->connection = h;
        op->result = r;
        op->kind = Kind::kDone;
        return true;
      }
      return false;
    }
  }
  op->kind = Kind::kDone;
  return true;
}

// advance() neither adds nor removes entries of ops_, which keeps this loop valid, also when
// blocking() runs it from within end()'s own loop.
void QknCore::progress() {
  for (auto& [token, op] : ops_)
    if (op.kind != Kind::kDone) advance(&op);
}

int32_t QknCore::open_server(const char* raw, uint32_t* server) {
  progress();
  std::string name;
  if (!take_name(raw, &name)) return kErrorText;
  for (const auto& [h, s] : servers_)
    if (s.name == name) return fail(kErrorText, "server already running: " + name);
  // Opened with the first server, as only accepting needs it. A failure is tolerated and tried
  // again at the next open.
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = -1;
  std::string text;
  int32_t r = t_->open_server(name, &fd, &text);
  if (r != kOk) return fail(r, text);
  // Servers and connections draw from one counter, so a handle can never mean both; close_server()
  // relies on this when it compares operation targets with connection handles.
  uint32_t h = ++next_handle_;
  servers_[h] = Server{fd, name};
  if (server) *server = h;
  trace_entry("server", h, nullptr, 0);
  return kOk;
}

int32_t QknCore::close_server(uint32_t server) {
  auto it = servers_.find(server);
  if (it == servers_.end()) return fail(kErrorText, "no such server");
  std::vector<uint32_t> conns;
  for (const auto& [h, c] : connections_)
    if (c.server == server) conns.push_back(h);
  // What is still posted on the server or its connections ends now, without touching its
  // buffer again.
  for (auto& [token, op] : ops_) {
    // A finished operation keeps its own result, which test() has yet to hand out.
    if (op.kind == Kind::kDone) continue;
    if (op.kind == Kind::kReceiveAny && op.target == server) {
      op.kind = Kind::kDone;
      op.result = kErrorText;
    } else if (std::find(conns.begin(), conns.end(), op.target) != conns.end()) {
      op.kind = Kind::kDone;
      op.result = kLost;
    }
  }
  for (uint32_t h : conns) close_connection(h);
  t_->close_server(it->second.name, it->second.fd);
  servers_.erase(it);
  return kOk;
}

int32_t QknCore::connect(const char* raw, const char* host, uint32_t* connection,
                         uint32_t* token) {
  progress();
  std::string name;
  if (!take_name(raw, &name)) return kErrorText;
  int fd = -1;
  std::string text;
  int32_t r = t_->connect(name, host == nullptr ? "" : host, &fd, &text);
  if (r != kOk) return fail(r, text);
  uint32_t h = ++next_handle_;
  // Server 0 marks an outgoing connection. Handles are non-zero, so no receive_any or
  // close_server() picks it up.
  connections_[h] = Connection{fd, 0};
  // Stored before the connect is settled: if that fails later, the caller holds a handle that is
  // already gone.
  if (connection) *connection = h;
  trace_entry("connect", h, nullptr, 0);
  Op op;
  op.kind = Kind::kConnect;
  op.target = h;
  if (token == nullptr) {
    int32_t r = blocking(h, true, &op);
    return r == kOk ? kOk : fail(r, error_);
  }
  uint32_t t = ++next_token_;
  advance(&op);
  ops_[t] = op;
  *token = t;
  return kOk;
}

// Posted operations get one last try from progress(); those still unfinished end with kLost. end()
// is the call that lets posted sends go out first.
int32_t QknCore::drop(uint32_t connection) {
  progress();
  if (connections_.count(connection) == 0) return fail(kErrorText, "no such connection");
  close_connection(connection);
  return kOk;
}

int32_t QknCore::end(uint32_t connection) {
  progress();
  if (connections_.count(connection) == 0) return fail(kErrorText, "no such connection");
  // Sends still posted on it go out first (each within the blocking bound); what was handed
  // over stays deliverable after the close.
  for (auto& [token, op] : ops_)
    if (op.kind == Kind::kSend && op.target == connection) {
      op.result = blocking(connection, true, &op);
      // Set by hand because blocking() can also return on its timeout, without advance() having
      // marked the operation.
      op.kind = Kind::kDone;
    }
  if (connections_.count(connection) != 0) close_connection(connection);
  return kOk;
}

// Runs `op` to completion, waiting for the connection up to the blocking timeout.
int32_t QknCore::blocking(uint32_t handle, bool out, Op* op) {
  const int64_t deadline = now_ms() + kBlockingTimeoutMs;
  for (;;) {
    if (advance(op)) return op->result;
    auto it = connections_.find(handle);
    if (it == connections_.end()) return kLost;
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      // Closing the connection keeps a late answer from being taken by a later receive.
      close_connection(handle);
      return fail(kLost, "no answer within 30 seconds");
    }
    // During the handshake the transport's wish decides what to wait for, not the direction of the
    // operation.
    short events = it->second.ready ? static_cast<short>(out ? POLLOUT : POLLIN) : it->second.events;
    pollfd p{it->second.fd, events, 0};
    // In slices, moving the other posted operations on: the peer may be served by this
    // same process (its own server).
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 10)));
    progress();
  }
}

int32_t QknCore::send(uint32_t connection, const void* data, uint32_t length, uint32_t* token) {
  progress();
  if (connections_.count(connection) == 0) return fail(kLost, "no such connection");
  if (data == nullptr || length == 0) return fail(kFailed, "empty message");
  Op op;
  op.kind = Kind::kSend;
  op.target = connection;
  // The message is copied, so the caller may reuse its buffer as soon as this returns.
  op.data.assign(static_cast<const char*>(data), length);
  if (token == nullptr) return blocking(connection, true, &op);
  uint32_t t = ++next_token_;
  advance(&op);
  ops_[t] = std::move(op);
  *token = t;
  return kOk;
}

int32_t QknCore::receive(uint32_t connection, void* buffer, uint32_t size, uint32_t* length,
                         uint32_t* token) {
  progress();
  if (connections_.count(connection) == 0) return fail(kLost, "no such connection");
  if (buffer == nullptr || size == 0) return fail(kFailed, "no buffer");
  Op op;
  op.kind = Kind::kReceive;
  op.target = connection;
  // Only pointers are kept: a later call that runs progress() may fill the buffer and length, so
  // both must stay valid until test() gives something other than -1.
  op.buffer = buffer;
  op.size = size;
  op.length = length;
  if (token == nullptr) return blocking(connection, false, &op);
  uint32_t t = ++next_token_;
  // Stored before the first try, so that pending_receive_on() already sees it and a receive_any
  // leaves this connection's messages to it.
  ops_[t] = op;
  *token = t;
  progress();
  return kOk;
}

// Each call yields one message or one lost connection, so the caller posts again for the next. New
// connections are accepted only while such an operation is posted.
int32_t QknCore::receive_any(uint32_t server, uint32_t* connection, void* buffer, uint32_t size,
                             uint32_t* length, uint32_t* token) {
  progress();
  if (servers_.count(server) == 0) return fail(kErrorText, "no such server");
  if (buffer == nullptr || size == 0 || token == nullptr) return fail(kFailed, "no buffer or token");
  Op op;
  op.kind = Kind::kReceiveAny;
  op.target = server;
  op.buffer = buffer;
  op.size = size;
  op.length = length;
  op.connection = connection;
  uint32_t t = ++next_token_;
  ops_[t] = op;
  *token = t;
  progress();
  return kOk;
}

int32_t QknCore::test(uint32_t token) {
  progress();
  auto it = ops_.find(token);
  if (it == ops_.end()) return fail(kErrorText, "no such token");
  if (it->second.kind != Kind::kDone) return kPending;
  int32_t r = it->second.result;
  // The result is given once; testing the same token again gives 9.
  ops_.erase(it);
  return r;
}

int32_t QknCore::wait(uint32_t ms) {
  progress();
  std::vector<pollfd> fds;
  for (const auto& [token, op] : ops_) {
    // A finished operation that nobody has tested makes every wait return at once, so callers must
    // collect their tokens before they wait again.
    if (op.kind == Kind::kDone) return kOk;
    if (op.kind == Kind::kReceiveAny) {
      auto s = servers_.find(op.target);
      // During an accept pause the listener is left out: a waiting peer keeps it readable and poll
      // would return immediately.
      if (s != servers_.end() && now_ms() >= accept_paused_until_) {
        fds.push_back({s->second.fd, POLLIN, 0});
      }
      for (const auto& [h, c] : connections_)
        if (c.server == op.target) fds.push_back({c.fd, c.ready ? short{POLLIN} : c.events, 0});
    } else {
      auto c = connections_.find(op.target);
      if (c == connections_.end()) continue;
      short events = op.kind == Kind::kSend ? POLLOUT : POLLIN;
      if (!c->second.ready) events = c->second.events;
      fds.push_back({c->second.fd, events, 0});
    }
  }
  // poll takes an int and waits without end on a negative one; 4294967295 would turn into -1, so
  // it is held at 2147483647.
  int timeout = static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms);
  const int64_t paused = accept_paused_until_ - now_ms();
  // Wakes when the pause ends so that accepting resumes: with 5000 ms asked and 200 ms of pause
  // left, it waits 200.
  if (paused > 0 && paused < timeout) timeout = static_cast<int>(paused);
  int n = ::poll(fds.data(), fds.size(), timeout);
  progress();
  for (const auto& [token, op] : ops_)
    if (op.kind == Kind::kDone) return kOk;
  // Activity without a finished operation, such as one handshake step, also gives 0, so 0 does not
  // promise that a token is done.
  return n > 0 ? kOk : kPending;
}

int32_t QknCore::peer_name(uint32_t connection, char* buffer, uint32_t size, uint32_t* length) {
  progress();
  int state = settle(connection);
  if (state < 0) return fail(kLost, "no such connection");
  if (state == 0) return kPending;
  if (buffer == nullptr || size == 0) return fail(kFailed, "no buffer");
  // settle() gave 1, so the entry exists and the subscript cannot insert an empty one.
  std::string name = t_->peer_name(connections_[connection].fd);
  // Leaves room for the NUL: a 10 character name in a buffer of 8 gives 7 characters and length 7.
  size_t n = std::min<size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  if (length) *length = static_cast<uint32_t>(n);
  return kOk;
}

// Runs neither progress() nor fail(), since either could replace the text being asked for.
int32_t QknCore::error_text(char* buffer, uint32_t size, uint32_t* length) {
  if (buffer == nullptr || size == 0) return kFailed;
  size_t n = std::min<size_t>(error_.size(), size - 1);
  std::memcpy(buffer, error_.data(), n);
  buffer[n] = '\0';
  if (length) *length = static_cast<uint32_t>(n);
  return kOk;
}

// An open trace is closed first whatever is asked, so switching on again changes files, and a bad
// name leaves tracing off.
int32_t QknCore::trace(uint32_t on, const void* area) {
  if (trace_ != nullptr) {
    std::fclose(trace_);
    trace_ = nullptr;
  }
  if (on == 0) return kOk;
  if (area == nullptr) return fail(kErrorText, "no trace file name");
  // The 14th byte stays NUL, so the 13 bytes of the area need no terminator.
  char raw[14] = {};
  std::memcpy(raw, area, 13);
  std::string name;
  if (!take_name(raw, &name)) return kErrorText;
  // Appends to a file in the current directory, as a checked name holds no slash; "e" keeps the
  // descriptor from programs started by exec.
  trace_ = std::fopen(name.c_str(), "ae");
  if (trace_ == nullptr) return fail(kErrorText, "cannot open trace file " + name);
  return kOk;
}

}  // namespace qrv::qkn
