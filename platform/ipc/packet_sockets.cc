/*
 * Implements local message passing over non-blocking Unix-domain SEQPACKET sockets, where one send
 * arrives as one whole packet. A server listens on a path and accepts connections, a client
 * connects to that path, and both ends then use send and receive. Operations that can fail return
 * 0 or an errno value; EAGAIN from accept, send or receive means the call would have blocked.
 * Callers reach the implementation through one process-wide pointer, which can be replaced.
 */
#include "platform/ipc/packet_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrv::ipc {
namespace {

bool make_address(const std::string& path, sockaddr_un* a, std::string* text) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The size must leave room for a closing NUL, which the memset supplies: with the 108-byte
  // sun_path of Linux, 107 bytes is the longest path accepted.
  if (path.empty() || path.size() >= sizeof a->sun_path) {
    if (text) *text = "socket path too long: " + path;
    return false;
  }
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

int new_socket() {
  return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// The error number is passed in because calls made since the failure, such as close, may have
// changed errno.
void set_text(std::string* text, const std::string& what, int e) {
  if (text) *text = what + ": " + std::strerror(e);
}

class LinuxPacketSockets : public PacketSockets {
 public:
  int make_private_dir(const std::string& path, std::string* text) override {
    if (::mkdir(path.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) {
      int e = errno;
      set_text(text, "cannot create " + path, e);
      return e;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is refused here.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (text) *text = path + " is no directory";
      return EEXIST;
    }
    if (st.st_uid != ::geteuid()) {
      if (text) *text = path + " belongs to another user";
      return EPERM;
    }
    // The mask includes the setuid, setgid and sticky bits: 0755 and 02700 are both brought to
    // 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
      int e = errno;
      set_text(text, "cannot protect " + path, e);
      return e;
    }
    return 0;
  }

  int listen(const std::string& path, int* fd, std::string* text) override {
    sockaddr_un a;
    if (!make_address(path, &a, text)) return ENAMETOOLONG;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        if (text) *text = path + " exists and is no socket";
        return EEXIST;
      }
      // Probe: a live server answers, a stale socket file refuses.
      int probe = new_socket();
      if (probe < 0) {
        int e = errno;
        set_text(text, "socket", e);
        return e;
      }
      int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
      int e = errno;
      ::close(probe);
      // `e` means something only when connect failed, hence `rc` is tested first. EAGAIN comes
      // from a full backlog, which still proves that a server is listening.
      if (rc == 0 || e == EAGAIN || e == EINPROGRESS) {
        if (text) *text = "server already running: " + path;
        return EADDRINUSE;
      }
      // Only a refusal shows that the file is stale. It must then be unlinked, because bind fails
      // with EADDRINUSE on a path that exists.
      if (e != ECONNREFUSED) {
        set_text(text, "probe of " + path, e);
        return e;
      }
      ::unlink(path.c_str());
    }
    int s = new_socket();
    if (s < 0) {
      int e = errno;
      set_text(text, "socket", e);
      return e;
    }
    // The socket file is made with no access for others from the start.
    mode_t old = ::umask(0177);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, before umask, close and the text building can overwrite it.
    int e = errno;
    ::umask(old);
    if (rc != 0) {
      ::close(s);
      set_text(text, "bind " + path, e);
      return e;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(s, 64) != 0) {
      e = errno;
      ::close(s);
      ::unlink(path.c_str());
      set_text(text, "listen " + path, e);
      return e;
    }
    *fd = s;
    return 0;
  }

  int accept(int listen_fd, int* fd) override {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    ucred cred;
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the peer's user as of its connect. A peer of another user is closed and
    // `*fd` stays unset.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(c);
      return EACCES;
    }
    *fd = c;
    return 0;
  }

  int connect(const std::string& path, int* fd, std::string* text) override {
    sockaddr_un a;
    if (!make_address(path, &a, text)) return ENAMETOOLONG;
    int s = new_socket();
    if (s < 0) {
      int e = errno;
      set_text(text, "socket", e);
      return e;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      int e = errno;
      ::close(s);
      set_text(text, "connect " + path, e);
      // EAGAIN here means the server's backlog is full. This socket is already closed, so there is
      // no pending connection to wait for, and the caller gets a plain refusal.
      return e == EAGAIN ? ECONNREFUSED : e;
    }
    *fd = s;
    return 0;
  }

  int send(int fd, const void* data, size_t length) override {
    for (;;) {
      // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE, which
      // would end the process by default.
      ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return 0;
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
  }

  int receive(int fd, void* buffer, size_t size, size_t* length, bool* longer) override {
    for (;;) {
      // With MSG_TRUNC recv returns the packet's real length: a 100-byte packet read into 64 bytes
      // gives 100, so `*longer` is true and `*length` is 64. The other 36 bytes are lost.
      ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0) {
        *longer = static_cast<size_t>(n) > size;
        *length = *longer ? size : static_cast<size_t>(n);
        return 0;
      }
      if (n == 0) return ECONNRESET;  // SEQPACKET: 0 is the peer's end (empty sends are refused)
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
  }

  void close(int fd) override { ::close(fd); }

  void remove(const std::string& path) override { ::unlink(path.c_str()); }
};

LinuxPacketSockets g_linux;
PacketSockets* g_current = &g_linux;

}  // namespace

PacketSockets& default_packet_sockets() { return *g_current; }

// Null selects the Linux implementation. The result is never null, so it can be passed back to
// restore the earlier one; the pointer is only borrowed and must outlive its use.
PacketSockets* set_default_packet_sockets(PacketSockets* s) {
  PacketSockets* previous = g_current;
  g_current = s != nullptr ? s : &g_linux;
  return previous;
}

}  // namespace qrv::ipc
