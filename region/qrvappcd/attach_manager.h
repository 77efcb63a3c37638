// The attach manager of an installation: takes the conversations other regions allocate on
// this installation's LISTEN address, checks each ATTACH, keeps it pending under its
// transaction-program name, starts the attach relay for it and hands it to the process whose
// RECEIVE_ALLOCATE claims that name on ZJDIR/run/appc.sock.
//
// A TLS session cannot follow its descriptor into another process (this kernel has no TLS
// offload), so the manager keeps the TLS connection and relays the frames in the clear over
// a socket pair whose other end it passes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/appc/appc.h"

namespace qrv::appcd {

// Whether the ATTACH's user may run in `region`: 0, or the sense of the refusal. The
// password field is cleared by the caller afterwards whatever the answer.
using UserCheck = std::function<uint32_t(const std::string& region, const appc::Attach& a)>;
// Starts the relay for transaction `tid` of `region` with LVAL and SNAME.
using StartRelay = std::function<void(const std::string& tid, const std::string& region,
                                      const std::string& local_lu, const std::string& partner_lu)>;

class Manager {
 public:
  Manager(appc::Config cfg, std::map<std::string, std::string> keys, UserCheck check,
          StartRelay start);
  ~Manager();
  // Listens on LISTEN and on the local socket; false and `why` when either cannot be had.
  bool open(std::string* why);
  // Serves until stop(); returns 0.
  int run();
  // From a signal handler too.
  void stop();

 private:
  struct Pending {
    std::unique_ptr<appc::Link> link;
    appc::Attach attach{};
    uint64_t since_ms = 0;
  };
  struct Claimant {
    int socket = -1;
    bool claimed = false;
    std::string tp;
    uint64_t deadline_ms = 0;
  };

  // What the handshake threads share with the manager; it outlives the manager while one of
  // them still runs.
  struct Inbox {
    std::map<std::string, std::string> keys;
    std::mutex lock;
    std::deque<std::pair<std::unique_ptr<appc::Link>, appc::Attach>> attaches;
    int wake = -1;  // the write end of the manager's pipe (a duplicate of its own)
    ~Inbox();
  };

  void accept_tcp();
  static void handshake(std::shared_ptr<Inbox> inbox, int fd);
  void take_inbound();
  void check_attach(std::unique_ptr<appc::Link> link, appc::Attach a);
  void accept_local();
  void read_claim(Claimant* c);
  bool hand_over(Claimant* c);
  void timers();

  appc::Config cfg_;
  UserCheck check_;
  StartRelay start_;
  std::string path_;
  int tcp_ = -1;
  int local_ = -1;
  int wake_[2] = {-1, -1};
  std::shared_ptr<Inbox> inbox_;
  std::map<std::string, std::deque<Pending>> pending_;  // by transaction-program name
  std::list<Claimant> claimants_;
};

// The relay of one handed-over conversation: frames between `tls` and the local stream
// `local` until either side ends; `first` (bytes already read from `tls`) goes first.
void relay(std::unique_ptr<appc::Link> tls, int local, std::string first);

uint64_t now_ms();

}  // namespace qrv::appcd
