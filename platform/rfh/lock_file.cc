#include "platform/rfh/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qrv::rfh {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> by_inode;
};

// Never destroyed: the descriptors outlive every caller. A forked child gets a new table;
// the old one stays reachable in `abandoned`.
Table* g_table = nullptr;
std::vector<Table*>* abandoned = nullptr;
std::once_flag g_once;

Table* table() {
  std::call_once(g_once, [] {
    if (g_table == nullptr) g_table = new Table;
  });
  return g_table;
}

// Opens `path`, creating it with mode 0660 exactly when missing and `create`.
int open_or_create(const std::string& path, bool create) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
}

int set_lock(int fd, short type, uint64_t offset, int command) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  return ::fcntl(fd, command, &fl);
}

}  // namespace

uint64_t lock_offset(uint8_t key_number, const void* value, size_t length) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(key_number);
  const auto* p = static_cast<const uint8_t*>(value);
  for (size_t i = 0; i < length; ++i) mix(p[i]);
  return kFirstKeyByte + (h & ((uint64_t{1} << 62) - 1));
}

LockResult lock_byte(int fd, uint64_t offset, bool wait) {
  for (;;) {
    if (set_lock(fd, F_WRLCK, offset, wait ? F_SETLKW : F_SETLK) == 0) return LockResult::kGranted;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
    if (errno == EDEADLK) return LockResult::kDeadlock;
    return LockResult::kError;
  }
}

void unlock_byte(int fd, uint64_t offset) { set_lock(fd, F_UNLCK, offset, F_SETLK); }

pid_t byte_holder(int fd, uint64_t offset) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid;
}

int lock_file_descriptor(const std::string& path, bool create) {
  Table* t = table();
  std::lock_guard<std::mutex> guard(t->mutex);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto it = t->by_inode.find({st.st_dev, st.st_ino});
    if (it != t->by_inode.end()) return it->second;
  } else if (!create) {
    return -1;
  }
  int fd = open_or_create(path, create);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);  // holds no locks yet
    errno = e;
    return -1;
  }
  auto it = t->by_inode.find({st.st_dev, st.st_ino});
  if (it != t->by_inode.end()) {
    // Same inode under another name. Closing our fresh descriptor would drop the locks held
    // through the other one, so keep it open instead.
    return it->second;
  }
  t->by_inode[{st.st_dev, st.st_ino}] = fd;
  return fd;
}

void abandon_lock_files() {
  // The child may have been forked while another thread held the mutex: start a new table.
  if (abandoned == nullptr) abandoned = new std::vector<Table*>;
  abandoned->push_back(table());
  g_table = new Table;
}

}  // namespace qrv::rfh
