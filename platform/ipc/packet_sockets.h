// Message sockets between the processes of one installation: Unix-domain SOCK_SEQPACKET, so
// every send is one message and message boundaries survive. The QKN named-pipe module runs
// its servers and connections over this service.
//
// Every descriptor made here is non-blocking and close-on-exec. Results are 0 or an errno
// value; where a text is asked for, a failure fills it with one line naming what failed.
#pragma once

#include <cstddef>
#include <string>

namespace qrv::ipc {

class PacketSockets {
 public:
  virtual ~PacketSockets() = default;

  // Creates directory `path` with mode 0700 when it does not exist. An existing directory is
  // accepted when it belongs to the effective uid; its mode is then set to 0700.
  // EEXIST (a file that is no directory), EPERM (another owner), or the errno of mkdir.
  virtual int make_private_dir(const std::string& path, std::string* text) = 0;

  // Listens on the socket file `path` (mode 0600). An existing socket file is removed only
  // after a probe connect to it was refused; when a server answers the probe the result is
  // EADDRINUSE, "server already running". ENAMETOOLONG when the path does not fit sun_path.
  virtual int listen(const std::string& path, int* fd, std::string* text) = 0;

  // Takes one pending connection without waiting: 0 with *fd. EAGAIN when none is pending.
  // A peer whose SO_PEERCRED uid is not this process's effective uid is closed before
  // anything is read from it, and the answer is EACCES (the caller simply goes on).
  virtual int accept(int listen_fd, int* fd) = 0;

  // Connects to the server at `path`: 0 with *fd. ENOENT when there is no socket file,
  // ECONNREFUSED when nobody listens there, ENAMETOOLONG, or another errno.
  virtual int connect(const std::string& path, int* fd, std::string* text) = 0;

  // Sends one whole message. EAGAIN when the socket cannot take it now (nothing was sent);
  // EPIPE or ECONNRESET when the peer is gone; EMSGSIZE when it can never fit.
  virtual int send(int fd, const void* data, size_t length) = 0;

  // Receives one message into `buffer`: 0 with *length, and *longer set when the message did
  // not fit (its first `size` bytes are in the buffer, the rest is lost). EAGAIN when no
  // message is waiting; ECONNRESET when the peer has closed its end (or reset it).
  virtual int receive(int fd, void* buffer, size_t size, size_t* length, bool* longer) = 0;

  virtual void close(int fd) = 0;

  // Removes the socket file of a server that was closed.
  virtual void remove(const std::string& path) = 0;
};

// The Linux implementation, unless a test substituted another.
PacketSockets& default_packet_sockets();

// Makes `s` the one default_packet_sockets() answers (nullptr restores the Linux one) and
// returns the previous one. The caller keeps ownership. Meant for tests.
PacketSockets* set_default_packet_sockets(PacketSockets* s);

}  // namespace qrv::ipc
