// TLS 1.3 authenticated by an external pre-shared key (one cipher suite, no tickets, no
// session cache), and the frames carried inside it: a 4-byte big-endian length, then the
// message.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::tls {

// The longest frame a peer may announce; a longer one ends the connection.
inline constexpr uint32_t kMaxFrame = 1u << 20;

// A context for TLS 1.3 only, TLS_AES_128_GCM_SHA256, no tickets and no session cache.
SSL_CTX* make_psk_ctx(bool server);

// A session carrying `key` as the external PSK of `ssl`'s handshake (nullptr on failure).
SSL_SESSION* psk_session(SSL* ssl, const std::string& key);

// The first queued OpenSSL error as text (and the queue cleared).
std::string ssl_error();

// Blocks SIGPIPE around a TLS call (its socket writes would raise it on a closed peer) and
// takes away one it raised.
class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Takes the first whole frame off `in`: 0 and the message (at most `size` bytes copied,
// `longer` when it held more), EAGAIN while it is incomplete, EPROTO for an empty or oversized
// frame (`why` says which).
int take_frame(std::string* in, void* buffer, size_t size, size_t* length, bool* longer,
               std::string* why);

// The length of the whole frame at the start of `in` (not taken off): 0, EAGAIN while it is
// incomplete, EPROTO for an empty or oversized frame.
int frame_length(const std::string& in, size_t* length, std::string* why);

// `length` bytes of `data` as one frame.
std::string make_frame(const void* data, size_t length);

// 64 hex digits as a 32-byte key; false for anything else.
bool hex_key(const std::string& hex, std::string* key);

// `s` without leading and trailing blanks, tabs and carriage returns.
std::string trimmed(const std::string& s);

// The whole of a key file `path` (`name` in messages), which must be this user's and mode
// 0600; false and `why` otherwise.
bool read_private_file(const std::string& path, const std::string& name, std::string* body,
                       std::string* why);

struct Address {
  std::string host;
  uint16_t port = 0;
};

// "host:port" (an IPv6 host in brackets), the port 1 to 65535; false for anything else.
bool host_port(const std::string& text, Address* out);

}  // namespace qrv::tls
