/*
 * Sets up OpenSSL for TLS 1.3 with an external key, and cuts the decrypted byte stream into
 * messages. A key's text is read by read_private_file, turned into 32 bytes by hex_key and given
 * to psk_session, whose cipher has to be the one make_psk_ctx enables. Received bytes gather in a
 * string the caller owns; frame_length judges its start and take_frame removes one message at a
 * time. NoSigpipe keeps its state per object and wraps single calls.
 */
#include "platform/tlspsk/tls_psk.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qrv::tls {

SSL_CTX* make_psk_ctx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  // Lets a write that has to be retried come from another address, as when the caller's string has
  // been reallocated meanwhile.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Tickets are sent by the server, so only that side has them to turn off.
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

SSL_SESSION* psk_session(SSL* ssl, const std::string& key) {
  static const unsigned char kAes128GcmSha256[] = {0x13, 0x01};
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256);
  SSL_SESSION* s = SSL_SESSION_new();
  // A TLS 1.3 external key needs the key, the cipher and the version set together.
  // SSL_SESSION_free accepts null, so one exit serves each failure; on success the caller owns the
  // session.
  if (s == nullptr || cipher == nullptr ||
      SSL_SESSION_set1_master_key(s, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()) != 1 ||
      SSL_SESSION_set_cipher(s, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(s);
    return nullptr;
  }
  return s;
}

std::string ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failure";
  char buf[160];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

NoSigpipe::NoSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocking comes before the look at pending signals, so a SIGPIPE already waiting is told apart
  // from one raised later. The mask is the calling thread's, so the object must be destroyed on
  // the thread that made it.
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

NoSigpipe::~NoSigpipe() {
  // A signal that was pending beforehand is left for its owner. One raised since is consumed with
  // a zero timeout before the old mask returns, because unblocking first would deliver it.
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int frame_length(const std::string& in, size_t* length, std::string* why) {
  if (in.size() < 4) return EAGAIN;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if (n == 0 || n > kMaxFrame) {
    *why = n == 0 ? "empty frame" : "oversized frame of " + std::to_string(n) + " bytes";
    return EPROTO;
  }
  // The size is at least 4 here, so the subtraction cannot wrap. A header of 00 00 00 0A needs 14
  // bytes in all; with 13 the answer is EAGAIN.
  if (in.size() - 4 < n) return EAGAIN;
  *length = n;
  return 0;
}

int take_frame(std::string* in, void* buffer, size_t size, size_t* length, bool* longer,
               std::string* why) {
  size_t n = 0;
  int rc = frame_length(*in, &n, why);
  if (rc != 0) return rc;
  // The whole frame is removed even when only part fits: a 10-byte message into a 4-byte buffer
  // copies 4, sets `longer`, and erases 14 bytes.
  size_t copied = std::min<size_t>(n, size);
  std::memcpy(buffer, in->data() + 4, copied);
  *length = copied;
  *longer = n > size;
  in->erase(0, n + 4);
  return 0;
}

std::string make_frame(const void* data, size_t length) {
  std::string f(4 + length, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(length));
  std::memcpy(f.data(), &n, 4);
  if (length != 0) std::memcpy(f.data() + 4, data, length);
  return f;
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool hex_key(const std::string& v, std::string* out) {
  if (v.size() != 64) return false;
  std::string key(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    // Two digits make one byte, the high half first: "3f" gives 3 << 4 | 15, which is 63. `out` is
    // untouched unless all 64 digits are good.
    int hi = hex(v[2 * i]), lo = hex(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<char>(hi << 4 | lo);
  }
  *out = key;
  return true;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool read_private_file(const std::string& path, const std::string& name, std::string* body,
                       std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = "no " + name;
    return false;
  }
  // Any permission bit for group or others is refused, and the owner must be the effective user.
  if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
    *why = name + " must be this user's and mode 0600";
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *why = "cannot read " + name;
    return false;
  }
  std::ostringstream s;
  s << f.rdbuf();
  *body = s.str();
  return true;
}

bool host_port(const std::string& v, Address* out) {
  // The last colon splits, so "[::1]:443" gives host "::1" and port 443. The limit of five digits
  // keeps stoul within range.
  size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
  std::string port = v.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return false;
  std::string host = v.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  *out = Address{host, static_cast<uint16_t>(p)};
  return true;
}

}  // namespace qrv::tls
