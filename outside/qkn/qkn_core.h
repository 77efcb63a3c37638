// The transport-independent part of a QKN protocol module: handles, tokens, progress of
// posted operations, results, the error text and the trace. A protocol module supplies a
// transport (how a name becomes a server or a connection, how one message is sent and
// received) and exports the vector QknVector<> makes over its core.
//
// Single-threaded: every call first advances the I/O of all posted operations with a poll
// of timeout 0; nothing runs between calls.
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "outside/qkn/qkn.h"

namespace qrv::qkn {

// One message transport. Descriptors are non-blocking. Results as packet_sockets.h gives them
// (0 or errno); open_server and connect give QKN results (0, 8 no server, 9 with `text`).
class QknTransport {
 public:
  virtual ~QknTransport() = default;
  virtual int32_t open_server(const std::string& name, int* fd, std::string* text) = 0;
  virtual void close_server(const std::string& name, int fd) = 0;
  virtual int32_t connect(const std::string& name, const std::string& host, int* fd,
                          std::string* text) = 0;
  virtual int accept(int listen_fd, int* fd) = 0;   // 0, EAGAIN, or a refused peer (goes on)
  virtual int send(int fd, const void* data, size_t length) = 0;  // 0, EAGAIN, else lost
  // 0, EAGAIN, ECONNRESET (peer gone) or another errno (lost).
  virtual int receive(int fd, void* buffer, size_t size, size_t* length, bool* longer) = 0;
  virtual void close(int fd) = 0;

  // A transport with a handshake (TLS) runs it on every new connection before any message
  // goes either way: 0 done, EAGAIN pending (`events` says what to poll for), else failed.
  virtual int handshake(int, short* events) {
    *events = 0;
    return 0;
  }
  // The name the handshake proved for the peer ("" when the transport proves none).
  virtual std::string peer_name(int) { return ""; }
  // Why the last handshake, send or receive failed, for the trace (no payload, no key).
  virtual std::string reason() { return ""; }

  // Writes a line to the module trace when it is on (set by the core).
  std::function<void(const std::string&)> note = [](const std::string&) {};
};

class QknCore {
 public:
  explicit QknCore(QknTransport* transport) : t_(transport) {
    t_->note = [this](const std::string& line) { trace_entry(line.c_str(), 0, nullptr, 0); };
  }

  int32_t open_server(const char* name, uint32_t* server);
  int32_t close_server(uint32_t server);
  int32_t connect(const char* name, const char* host, uint32_t* connection, uint32_t* token);
  int32_t drop(uint32_t connection);
  int32_t send(uint32_t connection, const void* data, uint32_t length, uint32_t* token);
  int32_t receive(uint32_t connection, void* buffer, uint32_t size, uint32_t* length,
                  uint32_t* token);
  int32_t receive_any(uint32_t server, uint32_t* connection, void* buffer, uint32_t size,
                      uint32_t* length, uint32_t* token);
  int32_t wait(uint32_t ms);
  int32_t test(uint32_t token);
  int32_t end(uint32_t connection);
  int32_t error_text(char* buffer, uint32_t size, uint32_t* length);
  int32_t trace(uint32_t on, const void* area);
  // Slot 9 (ours): the name the transport proved for the connection's peer, NUL-terminated
  // and cut to size - 1; -1 while its handshake runs.
  int32_t peer_name(uint32_t connection, char* buffer, uint32_t size, uint32_t* length);

  // A name up to a blank, a NUL or 64 characters; false (and the error text) when it is empty
  // or holds anything but letters, digits, ".", "-" and "_".
  bool take_name(const char* raw, std::string* name);

 private:
  struct Server {
    int fd = -1;
    std::string name;
  };
  struct Connection {
    int fd = -1;
    uint32_t server = 0;  // 0 for an outbound connection
    bool ready = false;   // its handshake is done
    short events = POLLIN | POLLOUT;  // what the handshake waits for while not ready
  };
  enum class Kind { kDone, kSend, kReceive, kReceiveAny, kConnect };
  struct Op {
    Kind kind = Kind::kDone;
    uint32_t target = 0;  // connection, or server for kReceiveAny
    std::string data;     // kSend
    void* buffer = nullptr;
    uint32_t size = 0;
    uint32_t* length = nullptr;
    uint32_t* connection = nullptr;
    int32_t result = 0;   // once done
  };

  void progress();
  int settle(uint32_t handle);  // 1 ready, 0 handshake pending, -1 failed (closed)
  bool advance(Op* op);  // true when the op is now done
  int32_t receive_on(uint32_t handle, Op* op);  // 0 done, -1 pending, 8 lost, 1 too long
  int32_t fail(int32_t result, const std::string& text);
  void close_connection(uint32_t handle);
  bool pending_receive_on(uint32_t handle) const;
  int32_t blocking(uint32_t handle, bool out, Op* op);
  void trace_entry(const char* what, uint32_t handle, const void* data, size_t length);
  // An accept failed for want of a descriptor (or memory): refuse the waiting peer through
  // the reserve descriptor, else pause accepting; said once on standard error. True when
  // a peer was refused and others may wait.
  bool out_of_descriptors(int listen_fd, int error);

  static constexpr int64_t kAcceptPauseMs = 100;

  QknTransport* t_;
  int reserve_ = -1;                 // kept free for refusing a peer when none is left
  bool exhausted_ = false;           // said until an accept succeeds again
  int64_t accept_paused_until_ = 0;  // monotonic ms
  uint32_t next_handle_ = 0;
  uint32_t next_token_ = 0;
  std::map<uint32_t, Server> servers_;
  std::map<uint32_t, Connection> connections_;
  std::map<uint32_t, Op> ops_;  // by token, in posting order
  std::string error_;
  FILE* trace_ = nullptr;
};

// The vector over the core that Get() returns, for a module to put in the block.
template <QknCore& (*Get)()>
struct QknVector {
  static int32_t open_server(const char* n, uint32_t* s, uint32_t) { return Get().open_server(n, s); }
  static int32_t close_server(uint32_t s) { return Get().close_server(s); }
  static int32_t connect(const char* n, const char* h, uint32_t* c, uint32_t* t, uint32_t) {
    return Get().connect(n, h, c, t);
  }
  static int32_t drop(uint32_t c) { return Get().drop(c); }
  static int32_t send(uint32_t c, const void* d, uint32_t l, uint32_t* t, uint32_t) {
    return Get().send(c, d, l, t);
  }
  static int32_t receive(uint32_t c, void* b, uint32_t s, uint32_t* l, uint32_t* t, uint32_t) {
    return Get().receive(c, b, s, l, t);
  }
  static int32_t receive_any(uint32_t s, uint32_t* c, void* b, uint32_t z, uint32_t* l,
                             uint32_t* t, uint32_t) {
    return Get().receive_any(s, c, b, z, l, t);
  }
  static int32_t wait(uint32_t ms) { return Get().wait(ms); }
  static int32_t unused() { return kFailed; }
  static int32_t test(uint32_t t) { return Get().test(t); }
  static int32_t end(uint32_t c) { return Get().end(c); }
  static int32_t error_text(char* b, uint32_t s, uint32_t* l) { return Get().error_text(b, s, l); }
  static int32_t trace(uint32_t on, const void* a, uint32_t) { return Get().trace(on, a); }
  static int32_t peer_name(uint32_t c, char* b, uint32_t s, uint32_t* l) {
    return Get().peer_name(c, b, s, l);
  }

  static inline void* const table[kSlots] = {
      reinterpret_cast<void*>(&open_server), reinterpret_cast<void*>(&close_server),
      reinterpret_cast<void*>(&connect),     reinterpret_cast<void*>(&drop),  // 3: abort
      reinterpret_cast<void*>(&drop),        reinterpret_cast<void*>(&send),
      reinterpret_cast<void*>(&receive),     reinterpret_cast<void*>(&receive_any),
      reinterpret_cast<void*>(&wait),        reinterpret_cast<void*>(&peer_name),
      reinterpret_cast<void*>(&unused),      reinterpret_cast<void*>(&test),
      reinterpret_cast<void*>(&unused),      reinterpret_cast<void*>(&unused),
      reinterpret_cast<void*>(&unused),      reinterpret_cast<void*>(&end),
      reinterpret_cast<void*>(&error_text),  reinterpret_cast<void*>(&trace),
  };
};

// Fills a protocol block: the signature, `ident` (14 bytes, blank-padded) and the vector.
void fill_block(QknBlock* block, const char* ident, void* const* vector);

// The module's one core, over one transport of type T.
template <typename T>
QknCore& core_over() {
  static T transport;
  static QknCore core(&transport);
  return core;
}

// A module's main entry: fills `block` with the vector over core_over<T>.
template <typename T>
int32_t fill_module_block(QknBlock* block, const char* ident) {
  if (block == nullptr) return kFailed;
  fill_block(block, ident, QknVector<core_over<T>>::table);
  return kOk;
}

// ZJDIR up to its first blank, then `sub`; "" and `text` when ZJDIR is not set.
std::string installation_dir(const char* sub, std::string* text);

}  // namespace qrv::qkn
