// The APPC verbs of this platform, between our own regions only: each conversation is a TCP
// connection inside TLS 1.3, authenticated by the pre-shared key of the sending LU alias, that
// carries the frames of appc_frames.h. Half-duplex; one record per DATA frame; the last record
// sent goes out with the status that follows it (turn or deallocate), so that the partner's
// receive gets data and status in one answer.
//
// Installation files (ZJDIR/files/sys): appc.cfg ("LOCALLU = RA01LU", "LISTEN = host:port",
// "PARTNER.<alias> = host:port", "TP.<name> = <region>", "UNCLAIMED = 60", "ALLOCWAIT = 30")
// and appc.key ("<alias> = <64 hex digits>", this user's, mode 0600).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <openssl/ssl.h>

#include "platform/appc/appc_frames.h"
#include "platform/tlspsk/tls_psk.h"

namespace qrv::appc {

// The verb control block: 180 bytes, the fields at the offsets of the published layout (opcode
// at +0 low byte first; primary return code +4 and secondary +6 high byte first). The data
// pointer of SEND_DATA (+26) and RECEIVE_AND_WAIT (+32) is native here and stands at
// kVcbPointer instead.
inline constexpr size_t kVcbSize = 180;
inline constexpr size_t kVcbPointer = 168;

inline constexpr uint16_t kAllocate = 0x0001;
inline constexpr uint16_t kDeallocate = 0x0005;
inline constexpr uint16_t kReceiveAndWait = 0x000B;
inline constexpr uint16_t kSendData = 0x000F;
inline constexpr uint16_t kTpEnded = 0x0013;
inline constexpr uint16_t kTpStarted = 0x0014;
inline constexpr uint16_t kReceiveAllocate = 0x0016;

// Primary return codes.
inline constexpr uint16_t kOk = 0x0000;
inline constexpr uint16_t kParameterCheck = 0x0001;
inline constexpr uint16_t kStateCheck = 0x0002;
inline constexpr uint16_t kAllocationError = 0x0003;
inline constexpr uint16_t kDeallocAbendProgram = 0x0006;
inline constexpr uint16_t kDeallocatedNormal = 0x0009;
inline constexpr uint16_t kConversationFailure = 0x000F;
inline constexpr uint16_t kUnsuccessful = 0x0014;

// Secondary return codes (sense data) of an allocation error.
inline constexpr uint32_t kAllocationFailure = 0x00000004;
inline constexpr uint32_t kSenseTpUnknown = 0x10086021;
inline constexpr uint32_t kSenseSecurity = 0x080F6051;
inline constexpr uint32_t kSenseTpNotAvailable = 0x084C0000;

// One verb on `vcb` (kVcbSize bytes); the primary return code is also the result.
int32_t verb(uint8_t* vcb);

// The installation's APPC files.
struct Config {
  std::string local_lu;
  tls::Address listen{"127.0.0.1", 0};
  std::map<std::string, tls::Address> partners;
  std::map<std::string, std::string> tps;  // transaction-program name -> region
  int unclaimed_seconds = 60;
  int allocwait_seconds = 30;
};
bool parse_config(const std::string& text, Config* out, std::string* why);
bool parse_keys(const std::string& text, std::map<std::string, std::string>* out,
                std::string* why);
// Reads ZJDIR/files/sys/appc.cfg and appc.key (the key file this user's and 0600).
bool load_config(Config* out, std::string* why);
bool load_keys(std::map<std::string, std::string>* out, std::string* why);

// One TLS connection carrying frames, either end.
class Link {
 public:
  ~Link();
  // Connects to `to` as `identity`, proving it with `key`.
  static Link* connect(const tls::Address& to, const std::string& identity,
                       const std::string& key, std::string* why);
  // Takes over the accepted socket `fd` and runs the handshake; the peer must prove one of
  // `keys`' aliases, which identity() then gives.
  static Link* accept(int fd, const std::map<std::string, std::string>& keys, std::string* why);
  // Takes over `fd`, one end of a local stream that carries the frames in the clear (the
  // attach manager's relay of a conversation), the partner being `identity`.
  static Link* plain(int fd, const std::string& identity);
  bool send(const std::string& message);
  // The next frame: 0, ECONNRESET when the peer closed, EPROTO for a frame that does not
  // decode, ETIMEDOUT after `timeout_ms` (negative: wait for ever).
  int receive(Frame* out, int timeout_ms, std::string* why);
  const std::string& identity() const { return identity_; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // The bytes received and not yet taken as frames (handed on with a relayed conversation).
  std::string take_buffered();

 private:
  Link() = default;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string identity_;
  std::string in_;
};

// Blank-padded and blank-trimmed forms of a fixed-width ASCII name.
std::string trim_name(const void* field, size_t width);

}  // namespace qrv::appc
