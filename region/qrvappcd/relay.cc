/*
 * Copies one conversation in both directions in a single thread, in pieces of up to 16384 bytes,
 * until a side ends or a write fails. It owns both ends: `local` is closed here and the link goes
 * with its pointer.
 */
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/appc/appc_handover.h"
#include "region/qrvappcd/attach_manager.h"

namespace qrv::appcd {
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void relay(std::unique_ptr<appc::Link> tls, int local, std::string first) {
  SSL* ssl = tls->ssl();
  bool open = appc::write_all(local, first.data(), first.size());
  char chunk[16384];
  while (open) {
    // OpenSSL may hold decrypted bytes the socket no longer signals, and polling then could wait
    // forever.
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{tls->fd(), POLLIN, 0}, {local, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A hangup is read too, so remaining bytes go out before read returns 0.
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::read(local, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tls::NoSigpipe guard;
        open = SSL_write(ssl, chunk, static_cast<int>(n)) == static_cast<int>(n);
        continue;
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    tls::NoSigpipe guard;
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) break;
    open = appc::write_all(local, chunk, static_cast<size_t>(n));
  }
  ::close(local);
}

}  // namespace qrv::appcd
