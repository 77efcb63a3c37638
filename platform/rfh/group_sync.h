// Commits that share a sync. Processes committing to one file at the same moment need one
// sync of its WAL between them, not one each: the first to come syncs (the leader) while the
// others wait; a sync that began after a committer's frames were written covers them, since
// it flushes the file, whoever wrote them.
//
// The counters live in the first bytes of the file's lock file, which every process of the
// file maps shared (the byte locks never read the file's bytes). `requested` counts the
// tickets taken, each after its taker's frames were written; `synced` says up to which ticket
// everything is durable; `round` is bumped after each sync, and the waiters sleep on it.
// Leadership is the byte lock kSyncLeaderByte: the kernel drops it when its holder dies, so a
// leader killed in its sync leaves no one waiting for it; the next waiter leads instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace qrv::rfh {

inline constexpr uint64_t kSyncLeaderByte = 0;

// Where the counters lie in the lock file (little-endian 64-bit words, and the 32-bit round).
inline constexpr uint64_t kSyncRequestedAt = 0;
inline constexpr uint64_t kSyncSyncedAt = 64;
inline constexpr uint64_t kSyncRoundAt = 128;
inline constexpr uint64_t kSyncPageSize = 4096;

class GroupSync {
 public:
  GroupSync() = default;
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;
  ~GroupSync();

  // Shares the counters of the lock file open on `lock_fd` (grown to kSyncPageSize when
  // shorter). False when they cannot be mapped: each sync is then made alone.
  bool attach(int lock_fd);

  // Makes durable everything written to the file before the call, by this process or any
  // other: waits for a sync that began after the call, or makes one with `sync_file` as the
  // leader of everyone waiting. False when the sync failed; a leader's failure is not taken
  // for success by those it would have served (one of them syncs next).
  bool sync(const std::function<bool()>& sync_file);

 private:
  bool lead(uint64_t ticket, const std::function<bool()>& sync_file);

  std::atomic<uint64_t>* requested_ = nullptr;
  std::atomic<uint64_t>* synced_ = nullptr;
  std::atomic<uint32_t>* round_ = nullptr;
  void* page_ = nullptr;
  int fd_ = -1;
};

}  // namespace qrv::rfh
