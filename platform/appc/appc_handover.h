// The local socket between the attach manager (qrvappcd) and the processes that take its
// conversations: ZJDIR/run/appc.sock, mode 0600, both ends checked to run as this user.
//
// A claimant connects and sends one Claim (the transaction-program name, ASCII, blank
// padded to 64); the manager answers one Grant within `wait_ms`: status 0 with the
// conversation as a descriptor (SCM_RIGHTS) that carries its frames in the clear, relayed by
// the manager to and from the partner's TLS connection; status 1 when nothing came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::appc {

struct Claim {
  char tp_name[64];
  uint8_t wait_ms[4];  // big-endian
};
static_assert(sizeof(Claim) == 68);

inline constexpr uint8_t kGranted = 0;
inline constexpr uint8_t kNothingPending = 1;

struct Grant {
  uint8_t status;
  uint8_t sync_level;
  uint8_t user_id[10];  // EBCDIC, as the ATTACH carried it
  char local_lu[8];     // ASCII, blank padded
  char partner_lu[8];
  uint8_t mode[8];      // EBCDIC
};
static_assert(sizeof(Grant) == 36);

// ZJDIR/run/appc.sock ("" and `why` when ZJDIR is not set).
std::string handover_path(std::string* why);

// The uid of the peer of the local socket `fd` is this process's effective uid.
bool same_user_peer(int fd);

// The claimant's side: asks for a conversation for `tp_name` and waits up to `wait_ms` (and
// a little more, so that the manager's own answer decides). 0 with `*grant` and `*fd` set;
// ETIMEDOUT when nothing came; another errno when the manager cannot be reached.
int claim(const std::string& tp_name, int wait_ms, Grant* grant, int* fd, std::string* why);

// The manager's side: sends `grant` with `fd` (none when fd < 0).
bool send_grant(int socket, const Grant& grant, int fd);

// Writes all `n` bytes to the socket `fd` (no SIGPIPE); false when the peer is gone.
bool write_all(int fd, const void* data, size_t n);

// A transaction-program name of 64 bytes as an ALLOCATE or RECEIVE_ALLOCATE carries it
// (EBCDIC, or ASCII as a caller stored it) as ASCII without trailing blanks.
std::string tp_name_text(const uint8_t* name64);

}  // namespace qrv::appc
