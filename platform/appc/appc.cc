/*
 * Reads the partner configuration and keys, and carries framed messages between partners over TCP,
 * with TLS under pre-shared keys or without it. A Link comes from connect, accept or plain and
 * owns its socket from then on. For TLS links, a Handshake record on the caller's stack passes
 * identity and key to the OpenSSL callbacks while the handshake runs. After that, send writes one
 * frame per message, and receive collects bytes in a buffer until a whole frame is there, keeping
 * the surplus for the next call.
 */
#include "platform/appc/appc.h"
#include "platform/common/installation_dir.h"
#include "platform/appc/appc_handover.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace qrv::appc {
namespace {

using tls::trimmed;

// Accepts 1 to 8 characters from A-Z, 0-9, @, # and $; lower case is refused, not converted.
bool lu_name(const std::string& s) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '#' || c == '$'))
      return false;
  return true;
}

// Hands each "tag = value" line to take and stops at the first bad one; what earlier lines stored
// stays stored. Blank lines and lines starting with # are skipped but still counted, so the number
// in the message matches the file.
template <typename Take>
bool each_line(const std::string& text, const char* file, std::string* why, Take take) {
  std::istringstream in(text);
  std::string l;
  for (int line = 1; std::getline(in, l); ++line) {
    l = trimmed(l);
    if (l.empty() || l[0] == '#') continue;
    // Only the first equals sign divides the line: "TP.A = B=C" gives the tag TP.A and the value
    // B=C.
    size_t eq = l.find('=');
    std::string tag = eq == std::string::npos ? "" : trimmed(l.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trimmed(l.substr(eq + 1));
    if (tag.empty() || value.empty() || !take(tag, value)) {
      *why = std::string("bad line ") + std::to_string(line) + " in " + file;
      return false;
    }
  }
  return true;
}

bool seconds(const std::string& v, int* out) {
  // At most five digits, so the value cannot exceed 99999 and stoi cannot overflow or throw. Zero
  // is refused at the end.
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoi(v);
  return *out > 0;
}

bool read_text(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

std::string sys_dir(std::string* why) { return installation_dir("/files/sys", why); }

}  // namespace

// Strips trailing blanks and NULs from a fixed-width field that need not be terminated; blanks
// inside the name stay. The set is built with an explicit length of 2 because its NUL would
// otherwise end the string.
std::string trim_name(const void* field, size_t width) {
  std::string s(static_cast<const char*>(field), width);
  size_t e = s.find_last_not_of(std::string(" \0", 2));
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

// A repeated LOCALLU, LISTEN, UNCLAIMED or ALLOCWAIT replaces the earlier value, but a second
// entry for the same partner or TP makes the line bad, as does an unknown tag. On failure, out may
// be partly filled.
bool parse_config(const std::string& text, Config* out, std::string* why) {
  return each_line(text, "appc.cfg", why, [out](const std::string& tag, const std::string& v) {
    if (tag == "LOCALLU") {
      out->local_lu = v;
      return lu_name(v);
    }
    if (tag == "LISTEN") return tls::host_port(v, &out->listen);
    if (tag == "UNCLAIMED") return seconds(v, &out->unclaimed_seconds);
    if (tag == "ALLOCWAIT") return seconds(v, &out->allocwait_seconds);
    if (tag.rfind("PARTNER.", 0) == 0) {
      // 8 is the length of "PARTNER."; what follows it is the alias, which must itself be a valid
      // LU name.
      std::string alias = tag.substr(8);
      tls::Address a;
      if (!lu_name(alias) || out->partners.count(alias) || !tls::host_port(v, &a)) return false;
      out->partners[alias] = a;
      return true;
    }
    if (tag.rfind("TP.", 0) == 0) {
      std::string tp = tag.substr(3);
      if (tp.empty() || tp.size() > 64 || out->tps.count(tp) || v.size() > 8) return false;
      out->tps[tp] = v;
      return true;
    }
    return false;
  });
}

bool parse_keys(const std::string& text, std::map<std::string, std::string>* out,
                std::string* why) {
  return each_line(text, "appc.key", why, [out](const std::string& tag, const std::string& v) {
    std::string key;
    if (!lu_name(tag) || out->count(tag) || !tls::hex_key(v, &key)) return false;
    (*out)[tag] = key;
    return true;
  });
}

bool load_config(Config* out, std::string* why) {
  std::string dir = sys_dir(why), text;
  if (dir.empty()) return false;
  if (!read_text(dir + "/appc.cfg", &text)) {
    *why = "no appc.cfg";
    return false;
  }
  return parse_config(text, out, why);
}

bool load_keys(std::map<std::string, std::string>* out, std::string* why) {
  std::string dir = sys_dir(why), text;
  if (dir.empty()) return false;
  // The key file goes through read_private_file instead of read_text, which also supplies the
  // message on failure.
  if (!tls::read_private_file(dir + "/appc.key", "appc.key", &text, why)) return false;
  return parse_keys(text, out, why);
}

// ---- Link ----

namespace {

// Lives on the stack of connect or accept, so the callbacks may use it only until finish returns.
struct Handshake {
  std::string identity;  // client: claimed; server: proved
  std::string key;       // client: the key it uses
  const std::map<std::string, std::string>* keys = nullptr;  // server
};

int handshake_index() {
  // One index serves all SSL objects in the process; the static makes sure it is requested once,
  // even with several threads.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Client side: offers the claimed identity with its key. OpenSSL gets a pointer into h->identity,
// so that string must not change during the handshake.
int use_session(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* idlen,
                SSL_SESSION** sess) {
  auto* h = static_cast<Handshake*>(SSL_get_ex_data(ssl, handshake_index()));
  *sess = tls::psk_session(ssl, h->key);
  if (*sess == nullptr) return 0;
  *id = reinterpret_cast<const unsigned char*>(h->identity.data());
  *idlen = h->identity.size();
  return 1;
}

// Server side: looks up the key for the identity the client claims. Finding it proves nothing yet;
// the handshake succeeds only if the client holds the same key, and accept copies the identity
// only after that.
int find_session(SSL* ssl, const unsigned char* id, size_t idlen, SSL_SESSION** sess) {
  auto* h = static_cast<Handshake*>(SSL_get_ex_data(ssl, handshake_index()));
  std::string claimed(reinterpret_cast<const char*>(id), std::min<size_t>(idlen, 8));
  *sess = nullptr;
  auto k = h->keys->find(claimed);
  // Returning 0 ends the handshake. Returning 1 with a null session would let OpenSSL go on
  // without a pre-shared key.
  if (k == h->keys->end()) return 0;
  *sess = tls::psk_session(ssl, k->second);
  if (*sess == nullptr) return 0;
  h->identity = claimed;
  return 1;
}

SSL_CTX* context(bool server) {
  static SSL_CTX* client = nullptr;
  static SSL_CTX* srv = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    client = tls::make_psk_ctx(false);
    srv = tls::make_psk_ctx(true);
    SSL_CTX_set_psk_use_session_callback(client, use_session);
    SSL_CTX_set_psk_find_session_callback(srv, find_session);
  });
  return server ? srv : client;
}

int connect_tcp(const tls::Address& to, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(to.host.c_str(), std::to_string(to.port).c_str(), &hints, &res);
  if (rc != 0) {
    *why = "cannot resolve " + to.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in order, IPv4 or IPv6, and stops at the first that connects.
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    *why = "cannot reach " + to.host + ":" + std::to_string(to.port);
    return -1;
  }
  int one = 1;
  // Sends small frames at once instead of holding them back to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

ssize_t read_some(int fd, char* p, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Runs the handshake and takes charge of the link: on failure the link is deleted, which also
// frees ssl and closes the socket, so callers must not touch either afterwards.
Link* finish(Link* link, SSL* ssl, Handshake* h, bool server, std::string* why) {
  tls::NoSigpipe guard;
  SSL_set_ex_data(ssl, handshake_index(), h);
  int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
  // The record is on the caller's stack, so the SSL object must not keep a pointer to it.
  SSL_set_ex_data(ssl, handshake_index(), nullptr);
  if (rc != 1) {
    *why = "TLS handshake failed: " + tls::ssl_error();
    delete link;
    return nullptr;
  }
  return link;
}

}  // namespace

Link::~Link() {
  if (ssl_ != nullptr) {
    tls::NoSigpipe guard;
    // A close notice can be sent only on a finished handshake. It is sent once, without waiting
    // for the peer's answer.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  // SSL_set_fd leaves the descriptor in the caller's hands, so SSL_free does not close it.
  if (fd_ >= 0) ::close(fd_);
}

Link* Link::connect(const tls::Address& to, const std::string& identity, const std::string& key,
                    std::string* why) {
  int fd = connect_tcp(to, why);
  if (fd < 0) return nullptr;
  auto* link = new Link;
  // From here the link owns the socket, and deleting the link on a failure path closes it.
  link->fd_ = fd;
  link->ssl_ = SSL_new(context(false));
  if (link->ssl_ == nullptr || SSL_set_fd(link->ssl_, fd) != 1) {
    *why = tls::ssl_error();
    delete link;
    return nullptr;
  }
  link->identity_ = identity;
  Handshake h{identity, key, nullptr};
  return finish(link, link->ssl_, &h, false, why);
}

// Takes over fd even when it fails: the socket is closed then and the caller must not close it
// again.
Link* Link::accept(int fd, const std::map<std::string, std::string>& keys, std::string* why) {
  auto* link = new Link;
  link->fd_ = fd;
  link->ssl_ = SSL_new(context(true));
  if (link->ssl_ == nullptr || SSL_set_fd(link->ssl_, fd) != 1) {
    *why = tls::ssl_error();
    delete link;
    return nullptr;
  }
  Handshake h{"", "", &keys};
  link = finish(link, link->ssl_, &h, true, why);
  if (link != nullptr) link->identity_ = h.identity;
  return link;
}

// Makes a link without TLS under the identity the caller gives. ssl_ stays null, which makes send
// and receive use the socket directly.
Link* Link::plain(int fd, const std::string& identity) {
  auto* link = new Link;
  link->fd_ = fd;
  link->identity_ = identity;
  return link;
}

// receive reads up to 16384 bytes at a time and may already hold the start of later frames.
// Whoever goes on reading the socket elsewhere needs these bytes first.
std::string Link::take_buffered() {
  std::string rest;
  rest.swap(in_);
  return rest;
}

bool Link::send(const std::string& message) {
  tls::NoSigpipe guard;
  std::string f = tls::make_frame(message.data(), message.size());
  if (ssl_ != nullptr)
    return SSL_write(ssl_, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
  return write_all(fd_, f.data(), f.size());
}

// Returns 0 with a frame, ETIMEDOUT, ECONNRESET, EPROTO for a frame that does not decode, or
// another code from frame_length. The timeout applies to each wait for data, not to the whole
// call, and a negative one waits without limit. After a timeout the partial frame stays in in_, so
// a later call can complete it.
int Link::receive(Frame* out, int timeout_ms, std::string* why) {
  for (;;) {
    size_t length = 0;
    int rc = tls::frame_length(in_, &length, why);
    if (rc == 0) {
      bool ok = decode_frame(in_.data() + 4, length, out, why);
      // An ATTACH carries a password: its bytes do not stay behind in the buffer.
      OPENSSL_cleanse(in_.data(), length + 4);
      // Removes the 4-byte header and the body, 24 bytes for a length of 20, even if decoding
      // failed; the next frame then starts at offset 0.
      in_.erase(0, length + 4);
      return ok ? 0 : EPROTO;
    }
    if (rc != EAGAIN) return rc;
    // OpenSSL may hold decrypted bytes that poll cannot see on the socket; waiting then could time
    // out although data is there.
    if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && timeout_ms >= 0) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, timeout_ms);
      if (n == 0) return ETIMEDOUT;
    }
    char chunk[16384];
    tls::NoSigpipe guard;
    int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                            : static_cast<int>(read_some(fd_, chunk, sizeof chunk));
    // An orderly close and a read error are reported alike.
    if (n <= 0) {
      *why = "connection closed";
      return ECONNRESET;
    }
    in_.append(chunk, static_cast<size_t>(n));
    OPENSSL_cleanse(chunk, static_cast<size_t>(n));
  }
}

}  // namespace qrv::appc
