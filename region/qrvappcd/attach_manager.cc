/*
 * Matches inbound conversations with local processes that claim them by transaction-program name.
 * A detached thread proves each TCP peer's key and reads its ATTACH, then leaves both in the Inbox
 * and writes a byte to the wake pipe. The thread in run() does the rest: it checks attaches, reads
 * claims, pairs the two and expires what waits too long. So pending_ and claimants_ need no lock,
 * and only the Inbox's queue is shared under one. Once paired, a conversation belongs to a relay
 * thread. open() must succeed before run().
 */
#include "region/qrvappcd/attach_manager.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/appc/appc_handover.h"

namespace qrv::appcd {
namespace {

constexpr int kHandshakeMs = 10000;  // a peer that neither proves a key nor attaches

void set_timeouts(int fd, int ms) {
  timeval t{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Gives exactly `width` characters: with 8, "ABC" gets five blanks and a longer name is cut.
std::string padded(const std::string& s, size_t width) {
  std::string p = s.substr(0, width);
  p.resize(width, ' ');
  return p;
}

int listen_tcp(const tls::Address& at, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &res);
  if (rc != 0) {
    *why = "cannot resolve " + at.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // The first address that can be both bound and listened on wins; a failed one is closed and the
  // next tried.
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) *why = "cannot listen on " + at.host + ":" + std::to_string(at.port);
  return fd;
}

// The local socket, mode 0600 in a 0700 directory; a socket file nobody answers on is a
// stale one and goes, a live one means another manager runs.
int listen_local(const std::string& path, std::string* why) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create " + dir;
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for a closing NUL, which the zeroed structure supplies.
  if (path.size() >= sizeof a.sun_path) {
    *why = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::close(probe);
    *why = "an attach manager already runs on " + path;
    return -1;
  }
  ::close(probe);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With this mask the socket file is created as 0600 at once (0777 without 0177), leaving no
  // moment of wider access before the chmod. The mask belongs to the whole process, so it is put
  // back right after the bind.
  mode_t old = ::umask(0177);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::umask(old);
  if (!ok || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    *why = "cannot listen on " + path;
    return -1;
  }
  return fd;
}

}  // namespace

Manager::Manager(appc::Config cfg, std::map<std::string, std::string> keys, UserCheck check,
                 StartRelay start)
    : cfg_(std::move(cfg)), check_(std::move(check)), start_(std::move(start)),
      inbox_(std::make_shared<Inbox>()) {
  inbox_->keys = std::move(keys);
}

Manager::Inbox::~Inbox() {
  if (wake >= 0) ::close(wake);
}

// The socket file is removed only if this manager made it: when open() failed because another
// manager runs, local_ is still -1 and the other's file stays.
Manager::~Manager() {
  for (Claimant& c : claimants_) ::close(c.socket);
  if (tcp_ >= 0) ::close(tcp_);
  if (local_ >= 0) {
    ::close(local_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool Manager::open(std::string* why) {
  path_ = appc::handover_path(why);
  if (path_.empty()) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *why = "no pipe";
    return false;
  }
  // The Inbox owns a duplicate because a handshake thread may outlive the manager. Its late write
  // then goes to a descriptor that is still its own, not to a number reused for something else.
  inbox_->wake = ::fcntl(wake_[1], F_DUPFD_CLOEXEC, 0);
  local_ = listen_local(path_, why);
  if (local_ < 0) return false;
  tcp_ = listen_tcp(cfg_.listen, why);
  return tcp_ >= 0;
}

// Byte 0 means stop, byte 1 from a handshake means a new attach. A single write to a non-blocking
// pipe is allowed in a signal handler and cannot hang it.
void Manager::stop() {
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
}

void Manager::accept_tcp() {
  int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::thread(handshake, inbox_, fd).detach();
}

// In a thread of its own: a slow or silent peer holds up nobody else.
void Manager::handshake(std::shared_ptr<Inbox> inbox, int fd) {
  set_timeouts(fd, kHandshakeMs);
  std::string why;
  // The keys are read without the lock: the constructor fills them before a thread exists and
  // nothing changes them later.
  std::unique_ptr<appc::Link> link(appc::Link::accept(fd, inbox->keys, &why));
  if (link == nullptr) return;  // the key was not proved: nothing is delivered
  appc::Frame f;
  if (link->receive(&f, kHandshakeMs, &why) != 0 || f.type != appc::FrameType::kAttach) return;
  // Zero lifts the time limits again, as an accepted conversation may stay idle far longer than a
  // handshake.
  set_timeouts(fd, 0);
  {
    std::lock_guard<std::mutex> hold(inbox->lock);
    inbox->attaches.emplace_back(std::move(link), f.attach);
  }
  OPENSSL_cleanse(f.attach.password, sizeof f.attach.password);
  char c = 1;
  (void)!::write(inbox->wake, &c, 1);
}

// Swapping the queue out keeps the lock short, so handshake threads need not wait for user checks.
// check_attach works on a copy of each attach, which is why the passwords left in `got` are
// cleared separately.
void Manager::take_inbound() {
  std::deque<std::pair<std::unique_ptr<appc::Link>, appc::Attach>> got;
  {
    std::lock_guard<std::mutex> hold(inbox_->lock);
    got.swap(inbox_->attaches);
  }
  for (auto& [link, attach] : got) check_attach(std::move(link), attach);
  for (auto& [link, attach] : got) OPENSSL_cleanse(attach.password, sizeof attach.password);
}

void Manager::check_attach(std::unique_ptr<appc::Link> link, appc::Attach a) {
  std::string tp = appc::tp_name_text(a.tp_name);
  auto region = cfg_.tps.find(tp);
  // The first failing test decides the answer, so check_ sees only attaches with a proved sender
  // and a configured program name.
  uint32_t sense = 0;
  // The sender is the LU whose key the peer proved, or nobody.
  if (appc::trim_name(a.sender_lu, 8) != link->identity()) sense = appc::kSenseSecurity;
  else if (region == cfg_.tps.end()) sense = appc::kSenseTpUnknown;
  else sense = check_(region->second, a);
  // Cleared before the attach is copied into Pending, so no password waits in the queue.
  OPENSSL_cleanse(a.password, sizeof a.password);
  if (sense != 0) {
    link->send(appc::encode_reject(sense));
    return;
  }
  Pending p;
  p.link = std::move(link);
  p.attach = a;
  p.since_ms = now_ms();
  std::string partner = appc::trim_name(a.sender_lu, 8);
  pending_[tp].push_back(std::move(p));
  start_(tp.substr(0, 4), region->second, cfg_.local_lu, partner);
  for (Claimant& c : claimants_)
    if (c.claimed && c.socket >= 0 && c.deadline_ms != 0 && c.tp == tp && hand_over(&c)) break;
}

void Manager::accept_local() {
  int fd = ::accept4(local_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (!appc::same_user_peer(fd)) {
    ::close(fd);
    return;
  }
  Claimant c;
  c.socket = fd;
  c.deadline_ms = now_ms() + kHandshakeMs;  // until its claim arrives
  claimants_.push_back(c);
}

// Expects the whole claim in one recv; a short one counts as no claim. The wait is four bytes,
// highest first: 0, 0, 0x13, 0x88 give 5000 ms, and more than an hour is cut to an hour. A wait of
// 0 still gets one try at hand_over before timers() ends it.
void Manager::read_claim(Claimant* c) {
  appc::Claim claim{};
  ssize_t n = ::recv(c->socket, &claim, sizeof claim, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof claim)) {
    if (n < 0 && errno == EAGAIN) return;
    c->deadline_ms = 0;  // gone, or no claim: dropped by timers()
    c->claimed = true;
    return;
  }
  c->claimed = true;
  c->tp = appc::tp_name_text(reinterpret_cast<const uint8_t*>(claim.tp_name));
  uint32_t wait = uint32_t{claim.wait_ms[0]} << 24 | uint32_t{claim.wait_ms[1]} << 16 |
                  uint32_t{claim.wait_ms[2]} << 8 | claim.wait_ms[3];
  c->deadline_ms = now_ms() + std::min<uint32_t>(wait, 3600000);
  if (!hand_over(c)) return;
}

// Gives the oldest pending conversation of the claimant's name to it: the claimant's socket
// is closed and marked done (deadline 0, socket -1).
bool Manager::hand_over(Claimant* c) {
  auto it = pending_.find(c->tp);
  if (it == pending_.end() || it->second.empty()) return false;
  Pending& p = it->second.front();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  appc::Grant g{};
  g.status = appc::kGranted;
  g.sync_level = p.attach.sync_level;
  std::memcpy(g.user_id, p.attach.user_id, sizeof g.user_id);
  std::memcpy(g.local_lu, padded(cfg_.local_lu, 8).data(), 8);
  std::memcpy(g.partner_lu, p.attach.sender_lu, 8);
  std::memcpy(g.mode, p.attach.mode, 8);
  bool sent = appc::send_grant(c->socket, g, pair[1]);
  ::close(pair[1]);
  ::close(c->socket);
  c->socket = -1;
  c->deadline_ms = 0;
  // The claimant is finished but the conversation stays at the front of its queue, with its old
  // start time, for the next claimant.
  if (!sent) {
    ::close(pair[0]);
    return false;
  }
  // `p` refers to the queue's front, so the link must be moved out before pop_front destroys it.
  std::unique_ptr<appc::Link> link = std::move(p.link);
  it->second.pop_front();
  if (it->second.empty()) pending_.erase(it);
  std::string first = link->take_buffered();
  std::thread(relay, std::move(link), pair[0], std::move(first)).detach();
  return true;
}

// Unclaimed conversations end abnormally (the partner's next verb sees X'0006'); claims
// whose wait ran out get "nothing pending".
void Manager::timers() {
  uint64_t now = now_ms();
  uint64_t limit = static_cast<uint64_t>(cfg_.unclaimed_seconds) * 1000;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& q = it->second;
    // Queues are in order of arrival, so the scan can stop at the first entry still in time. With
    // 60 unclaimed seconds an entry ends once it is 60000 ms old.
    while (!q.empty() && now - q.front().since_ms >= limit) {
      q.front().link->send(appc::encode_abend());
      q.pop_front();
    }
    it = q.empty() ? pending_.erase(it) : std::next(it);
  }
  for (auto it = claimants_.begin(); it != claimants_.end();) {
    if (it->socket >= 0 && now < it->deadline_ms) {
      ++it;
      continue;
    }
    if (it->socket >= 0) {
      appc::Grant none{};
      none.status = appc::kNothingPending;
      // A peer that never sent its claim is closed without an answer.
      if (it->claimed) appc::send_grant(it->socket, none, -1);
      ::close(it->socket);
    }
    it = claimants_.erase(it);
  }
}

int Manager::run() {
  for (;;) {
    std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {tcp_, POLLIN, 0}, {local_, POLLIN, 0}};
    std::vector<Claimant*> who;
    // p[3 + i] belongs to who[i], so both lists must grow together after the three fixed entries.
    // The pointers hold through the pass because claimants_ is a list and only timers(), which
    // runs last, erases from it.
    for (Claimant& c : claimants_) {
      if (c.socket < 0) continue;
      p.push_back({c.socket, POLLIN, 0});
      who.push_back(&c);
    }
    // The 200 ms limit lets timers() run even when no descriptor stirs.
    int n = ::poll(p.data(), p.size(), 200);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0 && (p[0].revents & POLLIN) != 0) {
      char b[64];
      ssize_t got = ::read(wake_[0], b, sizeof b);
      for (ssize_t i = 0; i < got; ++i)
        if (b[i] == 0) return 0;
      take_inbound();
    }
    if (n > 0 && (p[1].revents & POLLIN) != 0) accept_tcp();
    if (n > 0 && (p[2].revents & POLLIN) != 0) accept_local();
    for (size_t i = 0; n > 0 && i < who.size(); ++i) {
      short r = p[3 + i].revents;
      if (r == 0) continue;
      if (!who[i]->claimed) read_claim(who[i]);
      else if ((r & (POLLHUP | POLLERR | POLLIN)) != 0) who[i]->deadline_ms = 0;  // gone
    }
    timers();
  }
}

}  // namespace qrv::appcd
