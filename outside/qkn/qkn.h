// The QKN protocol block and communications function vector: the contract of every QKN
// protocol module (QKNNAMP, QKNTCP, QKNNETB, QKNIPX), as the console daemon and the gateway use it.
//
// A caller reserves 32 bytes for the block and calls the module's main entry by name with its
// address. The module fills the block: "KJQKN-", 14 more identification bytes, then a pointer
// to its vector of 18 slots. The caller checks the signature before it uses the vector.
//
// Results of the main entry and of every slot (a result of 65535 counts as -1):
//   0 success; -1 nothing done or still pending; 1 failure without a message;
//   4 warning; 8 the connection is lost (the caller drops it); 9 error with a text (slot 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qrv::qkn {

struct QknBlock {
  char signature[6];   // "KJQKN-"
  char ident[14];      // the rest of the module's identification text
  void* const* vector; // slots 0 to 17
};
static_assert(sizeof(QknBlock) == 32);

inline constexpr char kSignature[] = "KJQKN-";
inline constexpr int kSlots = 18;

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kPending = -1;
inline constexpr int32_t kFailed = 1;
inline constexpr int32_t kWarning = 4;
inline constexpr int32_t kLost = 8;
inline constexpr int32_t kErrorText = 9;
inline constexpr int32_t kBadSignature = 999;  // callers' status for a block without signature

// Blocking send and receive (token 0) give kLost after this long.
inline constexpr int kBlockingTimeoutMs = 30000;

// Slot types, in slot order. Handles and tokens are non-zero, increase, and are never reused
// in a process. Names end at a blank, a NUL or 64 characters and hold only letters, digits,
// ".", "-" and "_".
using OpenServerFn = int32_t (*)(const char* name, uint32_t* server, uint32_t zero);       // 0
using CloseServerFn = int32_t (*)(uint32_t server);                                        // 1
// 2: no server to reach gives 8. The connection may complete later (a TCP connect and its
// handshake): the token completes with 0, or 8 when it failed; sends and receives posted
// before then wait for it.
using ConnectFn = int32_t (*)(const char* name, const char* host, uint32_t* connection,
                              uint32_t* token, uint32_t zero);
using AbortFn = int32_t (*)(uint32_t connection);                                          // 3
using DropFn = int32_t (*)(uint32_t connection);                                           // 4
// 5: token null blocks until the message is handed over (8 after 30 s).
using SendFn = int32_t (*)(uint32_t connection, const void* data, uint32_t length,
                           uint32_t* token, uint32_t zero);
// 6: token null blocks until a message arrives (8 after 30 s). A message longer than `size`
// gives 1 and drops the connection.
using ReceiveFn = int32_t (*)(uint32_t connection, void* buffer, uint32_t size,
                              uint32_t* length, uint32_t* token, uint32_t zero);
// 7: the next message from any connection of the server, new ones included. When a peer goes
// away its connection's handle comes back with result 8.
using ReceiveAnyFn = int32_t (*)(uint32_t server, uint32_t* connection, void* buffer,
                                 uint32_t size, uint32_t* length, uint32_t* token, uint32_t zero);
// 8 (ours): waits up to `ms` for a connection, a message or a finished send; ends early on a
// signal. 0 when something is ready, -1 otherwise.
using WaitFn = int32_t (*)(uint32_t ms);
// 9 (ours): the name the transport authenticated for the connection's peer ("" where it
// authenticates none, as named pipes, whose peers have this uid); -1 while connecting.
using PeerNameFn = int32_t (*)(uint32_t connection, char* buffer, uint32_t size,
                               uint32_t* length);
using TestFn = int32_t (*)(uint32_t token);                                                // 11
using EndFn = int32_t (*)(uint32_t connection);                                            // 15
// 16: copies at most size - 1 bytes of the last error text, NUL-terminated; *length its length.
using ErrorTextFn = int32_t (*)(char* buffer, uint32_t size, uint32_t* length);
// 17: trace on (1) or off (0); the area's first 13 bytes name the trace file.
using TraceFn = int32_t (*)(uint32_t on, const void* area, uint32_t zero);

// Typed access to a filled block's vector.
struct QknApi {
  OpenServerFn open_server;
  CloseServerFn close_server;
  ConnectFn connect;
  AbortFn abort_connection;
  DropFn drop;
  SendFn send;
  ReceiveFn receive;
  ReceiveAnyFn receive_any;
  WaitFn wait;
  PeerNameFn peer_name;
  TestFn test;
  EndFn end;
  ErrorTextFn error_text;
  TraceFn trace;
};

inline bool has_signature(const QknBlock& b) { return std::memcmp(b.signature, kSignature, 6) == 0; }

inline QknApi api_of(const QknBlock& b) {
  void* const* v = b.vector;
  QknApi a;
  a.open_server = reinterpret_cast<OpenServerFn>(v[0]);
  a.close_server = reinterpret_cast<CloseServerFn>(v[1]);
  a.connect = reinterpret_cast<ConnectFn>(v[2]);
  a.abort_connection = reinterpret_cast<AbortFn>(v[3]);
  a.drop = reinterpret_cast<DropFn>(v[4]);
  a.send = reinterpret_cast<SendFn>(v[5]);
  a.receive = reinterpret_cast<ReceiveFn>(v[6]);
  a.receive_any = reinterpret_cast<ReceiveAnyFn>(v[7]);
  a.wait = reinterpret_cast<WaitFn>(v[8]);
  a.peer_name = reinterpret_cast<PeerNameFn>(v[9]);
  a.test = reinterpret_cast<TestFn>(v[11]);
  a.end = reinterpret_cast<EndFn>(v[15]);
  a.error_text = reinterpret_cast<ErrorTextFn>(v[16]);
  a.trace = reinterpret_cast<TraceFn>(v[17]);
  return a;
}

// The callers' result convention: 65535 is -1.
inline int32_t fold_result(int32_t r) { return r == 65535 ? -1 : r; }

}  // namespace qrv::qkn
