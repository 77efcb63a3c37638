// QKNTCP: the QKN protocol module over TCP. Every connection is TLS 1.3 authenticated by an
// external pre-shared key; inside it each message is one frame (a 4-byte big-endian length,
// then the message).
//
// Addresses come from ZJDIR/files/sys/qkntcp.cfg ("ZJ-RB = 127.0.0.1:7001"), keys from
// ZJDIR/files/sys/qkntcp.key ("ZJ-RB = <64 hex digits>", mode 0600, one key per server name).
// A client whose process serves a name (a gateway) claims that name as its identity and uses
// its key; any other client claims "ZJ-TERM" and uses the key of the server it reaches. The
// server proves the identity through the key it finds for it: slot 9 gives that name, or ""
// for a terminal client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "outside/qkn/qkn_core.h"
#include "outside/qkn/qkntcp_frames.h"
#include "platform/common/export.h"

namespace qrv::qkn {
namespace {

// Carries messages over TLS connections on non-blocking sockets and keeps one Conn per descriptor
// in conns_. Outbound sockets from connect and inbound ones from accept both pass through attach,
// which creates the SSL object and registers the Conn. The caller then repeats handshake until it
// stops returning EAGAIN, and only then exchanges frames with send and receive. During the
// handshake OpenSSL calls use_session or find_session, which choose the key and settle the
// identity that peer_name reports. close ends the TLS state together with the socket.
constexpr char kTerminalIdentity[] = "ZJ-TERM";

// Fails only if the file cannot be opened. An empty file gives true and an empty text.
bool read_text(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

using tls::NoSigpipe;
using tls::ssl_error;

// The Conn lives in conns_ from attach until close, and the SSL object points back to it. The ssl
// pointer is not freed by the struct itself; close or the Tcp destructor does that.
struct Conn {
  SSL* ssl = nullptr;
  bool connecting = false;  // TCP connect still running
  std::string server;       // the server's own name (accepted) or the name reached (outbound)
  std::string identity;     // the identity claimed (outbound) or proved (accepted)
  std::string key;          // outbound: the key the client uses
  std::string in;           // bytes read and not yet taken as frames
  std::string out;          // the frame being written
  std::string why;          // why the handshake failed, when the key callback knows
};

class Tcp : public QknTransport {
 public:
  Tcp() {
    client_ = tls::make_psk_ctx(false);
    server_ = tls::make_psk_ctx(true);
    // The client callback offers an identity and its key, the server callback looks up the key for
    // an identity offered. Both run inside SSL_do_handshake.
    SSL_CTX_set_psk_use_session_callback(client_, &Tcp::use_session);
    SSL_CTX_set_psk_find_session_callback(server_, &Tcp::find_session);
  }
  ~Tcp() override {
    for (auto& [fd, c] : conns_) SSL_free(c.ssl);
    SSL_CTX_free(client_);
    SSL_CTX_free(server_);
  }

  int32_t open_server(const std::string& name, int* fd, std::string* text) override {
    Address a;
    if (!address_of(name, &a, text)) return kErrorText;
    std::map<std::string, std::string> keys;
    // The keys are not used here. Loading them makes a missing or malformed key file fail the
    // opening instead of every later handshake, and find_session reads the file again.
    if (!load_keys(&keys, text)) return kErrorText;
    // The variable does not influence the address. At most 128 characters of its value go into the
    // note.
    if (const char* m = std::getenv("QKNTCP2"); m != nullptr)
      note(std::string("QKNTCP2 ") + std::string(m).substr(0, 128) + " (the map gives the address)");
    addrinfo* res = nullptr;
    if (!resolve(a, true, &res, text)) return kErrorText;
    int s = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Allows a restarted server to bind its port again while connections of the previous run are
    // still in TIME_WAIT.
    if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || ::bind(s, res->ai_addr, res->ai_addrlen) != 0 || ::listen(s, 64) != 0) {
      *text = "cannot listen on " + a.host + ":" + std::to_string(a.port) + ": " + std::strerror(errno);
      if (s >= 0) ::close(s);
      freeaddrinfo(res);
      return kErrorText;
    }
    freeaddrinfo(res);
    // Besides naming the server for accept, this entry lets connect claim the name as this
    // process's identity.
    listening_[s] = name;
    *fd = s;
    return kOk;
  }

  void close_server(const std::string&, int fd) override {
    listening_.erase(fd);
    ::close(fd);
  }

  int32_t connect(const std::string& name, const std::string&, int* fd,
                  std::string* text) override {
    Address a;
    if (!address_of(name, &a, text)) return kErrorText;
    std::map<std::string, std::string> keys;
    if (!load_keys(&keys, text)) return kErrorText;
    Conn c;
    c.server = name;
    c.identity = kTerminalIdentity;
    // The lowest descriptor serving a name other than the target decides the identity. A process
    // serving ZJ-RB claims ZJ-RB towards ZJ-RC, but stays a terminal client towards ZJ-RB itself,
    // because find_session refuses a peer that claims the server's own name.
    for (const auto& [lfd, own] : listening_)
      if (own != name) {
        c.identity = own;
        break;
      }
    // A terminal client looks up the target's key, a gateway its own. Reaching ZJ-RC takes the key
    // "ZJ-RC" in the first case and "ZJ-RB" for a gateway serving ZJ-RB.
    auto k = keys.find(c.identity == kTerminalIdentity ? name : c.identity);
    if (k == keys.end()) {
      *text = "no key for " + (c.identity == kTerminalIdentity ? name : c.identity) + " in qkntcp.key";
      return kErrorText;
    }
    c.key = k->second;
    addrinfo* res = nullptr;
    if (!resolve(a, false, &res, text)) return kErrorText;
    int s = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      *text = std::string("socket: ") + std::strerror(errno);
      freeaddrinfo(res);
      return kErrorText;
    }
    int rc = ::connect(s, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    // EINPROGRESS is the normal answer of a non-blocking connect; handshake picks up its outcome
    // later. The error is saved first because close may change errno.
    if (rc != 0 && errno != EINPROGRESS) {
      int e = errno;
      ::close(s);
      *text = "cannot reach " + name + ": " + std::strerror(e);
      return e == ECONNREFUSED ? kLost : kErrorText;
    }
    c.connecting = rc != 0;
    if (!attach(s, client_, &c)) {
      ::close(s);
      *text = "cannot start TLS";
      return kErrorText;
    }
    *fd = s;
    return kOk;
  }

  int accept(int listen_fd, int* fd) override {
    int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // EAGAIN means that no connection is waiting. Linux uses the same value for EWOULDBLOCK, but
    // both are folded into the one code callers test for.
    if (s < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? EAGAIN : errno;
    Conn c;
    c.server = listening_[listen_fd];
    if (!attach(s, server_, &c)) {
      ::close(s);
      return EPROTO;
    }
    *fd = s;
    return 0;
  }

  // Moves the connection forward without blocking. On EAGAIN, events names what to poll for before
  // the next call; 0 means ready for messages, and any other value is final, with the text for
  // reason() set in the failures past the lookup.
  int handshake(int fd, short* events) override {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return EBADF;
    Conn& c = it->second;
    if (c.connecting) {
      // A zero timeout only asks whether the TCP connect has finished. Writable can also mean
      // failed, so SO_ERROR has to be read before TLS starts.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 0) {
        *events = POLLOUT;
        return EAGAIN;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        why_ = std::string("connect: ") + std::strerror(err);
        return err;
      }
      c.connecting = false;
    }
    NoSigpipe guard;
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // could be taken for a failure of this one. The same clearing precedes SSL_write and SSL_read.
    ERR_clear_error();
    int rc = SSL_do_handshake(c.ssl);
    if (rc == 1) {
      // Cleared only after the handshake has proved the key, so that peer_name gives "" for a
      // terminal client.
      if (c.identity == kTerminalIdentity && SSL_is_server(c.ssl)) c.identity.clear();
      return 0;
    }
    int e = SSL_get_error(c.ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      *events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return EAGAIN;
    }
    // A text left by find_session says more than the TLS error that follows from it, so it goes
    // first.
    why_ = c.why.empty() ? "handshake: " + ssl_error() : c.why;
    ERR_clear_error();
    return EPROTO;
  }

  // For an accepted connection the answer counts only once handshake has returned 0, since
  // find_session stores the claimed identity before the proof is complete.
  std::string peer_name(int fd) override {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return "";
    return SSL_is_server(it->second.ssl) ? it->second.identity : it->second.server;
  }

  std::string reason() override { return std::move(why_); }

  int send(int fd, const void* data, size_t length) override {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return EBADF;
    Conn& c = it->second;
    // The frame is kept until it is written, because OpenSSL wants an unfinished write repeated
    // with the same data. After EAGAIN the caller must therefore send the same message again; the
    // new arguments are ignored while out is filled. A 5-byte message makes a 9-byte frame, and
    // even an empty one leaves out non-empty.
    if (c.out.empty()) c.out = make_frame(data, length);
    NoSigpipe guard;
    ERR_clear_error();
    int rc = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
    if (rc > 0) {
      c.out.clear();
      return 0;
    }
    int e = SSL_get_error(c.ssl, rc);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return EAGAIN;
    why_ = "send: " + ssl_error();
    return EPIPE;
  }

  int receive(int fd, void* buffer, size_t size, size_t* length, bool* longer) override {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return EBADF;
    Conn& c = it->second;
    for (;;) {
      // Frames already buffered are taken before reading. One SSL_read can bring several frames,
      // and polling the socket would not announce those that were already read.
      int rc = take_frame(&c.in, buffer, size, length, longer, &why_);
      if (rc != EAGAIN) return rc;
      char chunk[16384];
      NoSigpipe guard;
      ERR_clear_error();
      int n = SSL_read(c.ssl, chunk, sizeof chunk);
      if (n > 0) {
        c.in.append(chunk, static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(c.ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return EAGAIN;
      // Both the peer's orderly TLS close and a bare end of the TCP stream are reported as a lost
      // connection. An incomplete frame still in the buffer is not delivered.
      if (e == SSL_ERROR_ZERO_RETURN) return ECONNRESET;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return ECONNRESET;
      why_ = "receive: " + ssl_error();
      return EPROTO;
    }
  }

  void close(int fd) override {
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      // SSL_shutdown is only valid once the handshake is done. It is called once and the peer's
      // answer is not awaited, so closing does not block.
      if (!it->second.connecting && SSL_is_init_finished(it->second.ssl)) {
        NoSigpipe guard;
        SSL_shutdown(it->second.ssl);
      }
      SSL_free(it->second.ssl);
      conns_.erase(it);
    }
    ERR_clear_error();
    ::close(fd);
  }

 private:
  bool attach(int fd, SSL_CTX* ctx, Conn* c) {
    int one = 1;
    // Messages are usually requests awaiting an answer, so small frames should not be held back to
    // be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->ssl = SSL_new(ctx);
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
      // SSL_free accepts null, which covers a failed SSL_new. The descriptor remains the caller's
      // to close.
      SSL_free(c->ssl);
      return false;
    }
    if (ctx == server_) SSL_set_accept_state(c->ssl);
    else SSL_set_connect_state(c->ssl);
    // The Conn is moved into the map before its address is handed to OpenSSL. Map nodes do not
    // move when others are added or erased, so the pointer holds until this entry is erased.
    auto [it, fresh] = conns_.insert_or_assign(fd, std::move(*c));
    SSL_set_app_data(it->second.ssl, &it->second);
    SSL_set_ex_data(it->second.ssl, owner_index(), this);
    return true;
  }

  // The app data slot already holds the Conn, so the Tcp object gets an index of its own,
  // allocated once per process.
  static int owner_index() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  // The id handed back points into the Conn's identity, which must therefore stay unchanged during
  // the handshake. Returning 0 makes the handshake fail.
  static int use_session(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* idlen,
                         SSL_SESSION** sess) {
    auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
    *sess = tls::psk_session(ssl, c->key);
    if (*sess == nullptr) return 0;
    *id = reinterpret_cast<const unsigned char*>(c->identity.data());
    *idlen = c->identity.size();
    return 1;
  }

  static int find_session(SSL* ssl, const unsigned char* id, size_t idlen, SSL_SESSION** sess) {
    auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
    // The claimed name is not null-terminated, so it is copied by length, at most 16 bytes.
    std::string claimed(reinterpret_cast<const char*>(id), std::min<size_t>(idlen, 16));
    std::map<std::string, std::string> keys;
    std::string text;
    auto* self = static_cast<Tcp*>(SSL_get_ex_data(ssl, owner_index()));
    *sess = nullptr;
    // Reading the keys on each handshake lets a changed key file take effect without reopening the
    // server.
    if (!self->load_keys(&keys, &text)) {
      c->why = text;
      return 0;
    }
    // A terminal client holds the server's own key; a named peer its own, never the server's.
    std::string key_name = claimed == kTerminalIdentity ? c->server : claimed;
    auto k = keys.find(key_name);
    // Returning 0 aborts the handshake. Returning 1 with a null session would tell OpenSSL to
    // carry on without a pre-shared key.
    if (claimed == c->server || k == keys.end()) {
      c->why = "unknown identity " + claimed.substr(0, 11);
      return 0;
    }
    *sess = tls::psk_session(ssl, k->second);
    c->identity = claimed;
    return *sess == nullptr ? 0 : 1;
  }

  // The address map is read on every open and connect, so an edited entry counts from the next
  // call.
  bool address_of(const std::string& name, Address* a, std::string* text) {
    std::string dir = installation_dir("/files/sys", text);
    if (dir.empty()) return false;
    std::string body;
    std::map<std::string, Address> map;
    if (!read_text(dir + "/qkntcp.cfg", &body) || !parse_map(body, &map, text) ||
        map.count(name) == 0) {
      if (text->empty() || map.count(name) == 0) *text = "no address for " + name + " in qkntcp.cfg";
      return false;
    }
    *a = map[name];
    return true;
  }

  bool load_keys(std::map<std::string, std::string>* keys, std::string* text) {
    std::string dir = installation_dir("/files/sys", text);
    if (dir.empty()) return false;
    std::string body;
    if (!tls::read_private_file(dir + "/qkntcp.key", "qkntcp.key", &body, text)) return false;
    return parse_keys(body, keys, text);
  }

  // On success the caller owns the result list and must release it with freeaddrinfo. Both callers
  // use only its first entry.
  static bool resolve(const Address& a, bool passive, addrinfo** res, std::string* text) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    int rc = getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, res);
    if (rc != 0) {
      *text = "cannot resolve " + a.host + ": " + gai_strerror(rc);
      return false;
    }
    return true;
  }

  SSL_CTX* client_ = nullptr;
  SSL_CTX* server_ = nullptr;
  std::map<int, Conn> conns_;
  std::map<int, std::string> listening_;  // listening socket -> its server name
  std::string why_;
};

}  // namespace
}  // namespace qrv::qkn

QRV_EXPORT int32_t QKNTCP(qrv::qkn::QknBlock* block) {
  return qrv::qkn::fill_module_block<qrv::qkn::Tcp>(block, "TCP TLS1.3 PSK");
}
