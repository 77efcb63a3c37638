#include "platform/rfh/group_sync.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "platform/rfh/faults.h"
#include "platform/rfh/lock_file.h"

namespace qrv::rfh {
namespace {

// A waiter looks again this often: a leader that died holds no lock any more, but posts no
// one either.
constexpr long kLookAgainNs = 2'000'000;

void wait_round(std::atomic<uint32_t>* word, uint32_t seen) {
  struct timespec ts = {0, kLookAgainNs};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void wake_round(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

GroupSync::~GroupSync() {
  if (page_ != nullptr) ::munmap(page_, kSyncPageSize);
}

bool GroupSync::attach(int lock_fd) {
  if (page_ != nullptr || lock_fd < 0) return page_ != nullptr;
  struct stat st;
  if (::fstat(lock_fd, &st) != 0) return false;
  // Growing to the same size in several processes at once is harmless; shrinking never is.
  if (st.st_size < static_cast<off_t>(kSyncPageSize) &&
      ::ftruncate(lock_fd, static_cast<off_t>(kSyncPageSize)) != 0) {
    return false;
  }
  void* p = ::mmap(nullptr, kSyncPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, lock_fd, 0);
  if (p == MAP_FAILED) return false;
  page_ = p;
  auto* bytes = static_cast<unsigned char*>(p);
  requested_ = reinterpret_cast<std::atomic<uint64_t>*>(bytes + kSyncRequestedAt);
  synced_ = reinterpret_cast<std::atomic<uint64_t>*>(bytes + kSyncSyncedAt);
  round_ = reinterpret_cast<std::atomic<uint32_t>*>(bytes + kSyncRoundAt);
  fd_ = lock_fd;
  return true;
}

bool GroupSync::sync(const std::function<bool()>& sync_file) {
  if (page_ == nullptr) return sync_file();
  // Everything the caller wrote is in the file before its ticket is taken.
  const uint64_t ticket = requested_->fetch_add(1) + 1;
  for (;;) {
    // The round before synced: a sync that ends after this look bumps the round, and the
    // wait below then returns at once.
    const uint32_t round = round_->load();
    if (synced_->load() >= ticket) return true;
    LockResult r = lock_byte(fd_, kSyncLeaderByte, false);
    if (r == LockResult::kGranted) return lead(ticket, sync_file);
    if (r != LockResult::kBusy) return sync_file();
    wait_round(round_, round);
  }
}

bool GroupSync::lead(uint64_t ticket, const std::function<bool()>& sync_file) {
  bool ok = true;
  if (synced_->load() < ticket) {
    kill_point("sync-leader");
    // Every ticket taken by now was taken after its frames were written: this sync has them.
    const uint64_t upto = requested_->load();
    ok = sync_file();
    if (ok) {
      uint64_t was = synced_->load();
      while (was < upto && !synced_->compare_exchange_weak(was, upto)) {
      }
    }
  }
  unlock_byte(fd_, kSyncLeaderByte);
  round_->fetch_add(1);
  wake_round(round_);
  return ok;
}

}  // namespace qrv::rfh
