/*
 * Hands a conversation from the attach manager to the process that asked for it, over a local
 * stream socket. claim() connects, checks the user at the other end, sends the program name and
 * the wait, then reads a Grant whose message may carry a descriptor; send_grant() is the answering
 * half. The remaining functions serve both ends or turn a program name into text. A descriptor
 * that arrives is either given to the caller or closed.
 */
#include "platform/appc/appc_handover.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/codeset/codeset.h"
#include "platform/common/installation_dir.h"
#include "platform/tlspsk/tls_psk.h"

namespace qrv::appc {

std::string handover_path(std::string* why) {
  return installation_dir("/run/appc.sock", why);
}

// A stream socket may take fewer bytes than offered, so the loop sends the remainder until `n` is
// zero.
bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// SO_PEERCRED is filled in by the kernel, not by what the peer sends.
bool same_user_peer(int fd) {
  ucred c{};
  socklen_t n = sizeof c;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) == 0 && c.uid == ::geteuid();
}

namespace {

// `timeout_ms` bounds each wait for more bytes, not the whole read. On false, errno tells the
// cause, and `*fd_out` may already hold a descriptor that the caller must close.
bool read_exact(int fd, void* into, size_t n, int timeout_ms, int* fd_out) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    int r = ::poll(&pf, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      errno = r == 0 ? ETIMEDOUT : errno;
      return false;
    }
    iovec io{p, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      errno = got == 0 ? ECONNRESET : errno;
      return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        // Only the first descriptor is kept; a further one is closed here, since nobody else would
        // know of it.
        if (fd_out != nullptr && *fd_out < 0) *fd_out = passed;
        else ::close(passed);
      }
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int claim(const std::string& tp_name, int wait_ms, Grant* grant, int* fd, std::string* why) {
  *fd = -1;
  std::string path = handover_path(why);
  if (path.empty()) return EINVAL;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves room for the terminating zero that
  // `a{}` supplies.
  if (path.size() >= sizeof a.sun_path) {
    *why = "socket path too long";
    return ENAMETOOLONG;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before close(), which may change errno.
    int e = errno;
    if (s >= 0) ::close(s);
    *why = "attach manager not reachable: " + std::string(std::strerror(e));
    return e;
  }
  if (!same_user_peer(s)) {
    ::close(s);
    *why = "attach manager runs as another user";
    return EPERM;
  }
  Claim c{};
  std::memset(c.tp_name, ' ', sizeof c.tp_name);
  std::memcpy(c.tp_name, tp_name.data(), std::min(tp_name.size(), sizeof c.tp_name));
  uint32_t w = static_cast<uint32_t>(wait_ms);
  // High byte first: 30000 ms is 0x7530 and goes as 00 00 75 30.
  for (int i = 0; i < 4; ++i) c.wait_ms[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
  if (::send(s, &c, sizeof c, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof c)) {
    ::close(s);
    *why = "claim not sent";
    return EIO;
  }
  int passed = -1;
  // Five seconds more than the manager was given, so 30000 becomes 35000 and its own "nothing
  // came" can still arrive.
  bool ok = read_exact(s, grant, sizeof *grant, wait_ms + 5000, &passed);
  int e = errno;
  ::close(s);
  if (!ok) {
    if (passed >= 0) ::close(passed);
    *why = "no answer from the attach manager";
    return e == ETIMEDOUT ? ETIMEDOUT : EIO;
  }
  // A granted status without a descriptor is of no use to the caller and counts as nothing
  // received.
  if (grant->status != kGranted || passed < 0) {
    if (passed >= 0) ::close(passed);
    return ETIMEDOUT;
  }
  *fd = passed;
  return 0;
}

bool send_grant(int socket, const Grant& grant, int fd) {
  iovec io{const_cast<Grant*>(&grant), sizeof grant};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  // Without a descriptor the control fields stay null and only the 36 bytes of the Grant go out.
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = ::sendmsg(socket, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof grant);
  }
}

std::string tp_name_text(const uint8_t* name64) {
  std::string s(64, ' ');
  for (size_t i = 0; i < 64; ++i) {
    uint8_t b = name64[i];
    // X'40' is the EBCDIC blank; bytes from X'80' up are EBCDIC letters and digits; a
    // caller's ASCII name keeps its bytes.
    s[i] = b == 0x40 || b == 0 ? ' ' : b >= 0x80 ? static_cast<char>(ebcdic_to_latin1(b))
                                                 : static_cast<char>(b);
  }
  // An all-blank field gives the empty string, which RECEIVE_ALLOCATE refuses. D4 C9 D9 D9
  // followed by blanks gives "MIRR".
  size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

}  // namespace qrv::appc
