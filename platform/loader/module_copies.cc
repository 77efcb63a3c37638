#include "platform/loader/module_copies.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qrv {
namespace {

bool read_all(int fd, std::string* bytes) {
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether loading these bytes from elsewhere could find other objects than loading the file
// itself: a dependency or search path relative to the file's directory ($ORIGIN), or a
// dependency on a program module (which would then be loaded twice, once as the other's
// dependency from its path, once as a program from its copy). Any such text refuses a copy.
bool resolves_elsewhere(std::string_view bytes) {
  using namespace std::string_view_literals;
  for (std::string_view needle : {"$ORIGIN"sv, "${ORIGIN}"sv, ".mod\0"sv}) {
    if (bytes.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool loaded(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

ModuleCopies::~ModuleCopies() {
  // A copy whose object stays loaded keeps its descriptor (and so its name) until the end.
  for (auto& [path, c] : by_path_) retire(std::move(c));
  for (Copy& c : retired_) {
    if (still_ours(c) && !loaded(c.name)) ::close(c.fd);
  }
}

bool ModuleCopies::make(const std::string& real, const FileStamp& stamp, Copy* out) {
  if (stamp.size <= 0 || stamp.size > kMaxCopy) return false;
  int src = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return false;
  std::string bytes(static_cast<size_t>(stamp.size), '\0');
  struct stat after;
  // The bytes count only if the file is the one stat'ed before and did not change meanwhile.
  bool ok = read_all(src, &bytes) && ::fstat(src, &after) == 0 && FileStamp::of(after) == stamp;
  ::close(src);
  if (!ok || resolves_elsewhere(bytes)) return false;

  const std::string file = real.substr(real.rfind('/') + 1);
  int fd = ::memfd_create(("qrv-module:" + file).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  struct stat own;
  if (!write_all(fd, bytes) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::fstat(fd, &own) != 0) {
    ::close(fd);
    return false;
  }
  out->fd = fd;
  out->dev = own.st_dev;
  out->ino = own.st_ino;
  out->name = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

// Whether the copy's descriptor still names its memory file (nothing closed it behind us).
bool ModuleCopies::still_ours(const Copy& c) {
  struct stat st;
  return c.fd >= 0 && ::fstat(c.fd, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino;
}

// Closes a copy no longer used, unless its object is still loaded (a call running in it, a
// reference elsewhere): its name must not be reused while the dynamic linker knows it.
void ModuleCopies::retire(Copy c) {
  if (!still_ours(c)) return;
  if (loaded(c.name)) {
    retired_.push_back(std::move(c));
  } else {
    ::close(c.fd);
  }
}

void ModuleCopies::sweep() {
  for (size_t i = 0; i < retired_.size();) {
    Copy& c = retired_[i];
    if (still_ours(c) && loaded(c.name)) {
      ++i;
      continue;
    }
    if (still_ours(c)) ::close(c.fd);
    retired_.erase(retired_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::string ModuleCopies::name_for(const std::string& real, const struct stat& st) {
  const FileStamp stamp = FileStamp::of(st);
  if (!retired_.empty()) sweep();
  auto it = by_path_.find(real);
  if (it != by_path_.end()) {
    Copy& c = it->second;
    if (c.stamp == stamp && (c.fd < 0 || still_ours(c))) return c.name;
    Copy old = std::move(c);
    by_path_.erase(it);
    retire(std::move(old));
  }
  Copy c;
  c.stamp = stamp;
  c.original = real;
  if (!make(real, stamp, &c)) {
    c.fd = -1;
    c.name.clear();
  }
  return by_path_.emplace(real, std::move(c)).first->second.name;
}

bool ModuleCopies::known(const std::string& real, const struct stat& st) const {
  auto it = by_path_.find(real);
  return it != by_path_.end() && it->second.stamp == FileStamp::of(st);
}

void ModuleCopies::discard(const std::string& real) {
  auto it = by_path_.find(real);
  if (it == by_path_.end()) return;
  Copy old = std::move(it->second);
  by_path_.erase(it);
  retire(std::move(old));
}

void ModuleCopies::refuse(const std::string& real) {
  auto it = by_path_.find(real);
  if (it == by_path_.end() || it->second.fd < 0) return;
  Copy& c = it->second;
  Copy old = c;
  c.fd = -1;
  c.name.clear();
  retire(std::move(old));
}

const std::string* ModuleCopies::original_of(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& [path, c] : by_path_) {
    if (c.fd >= 0 && c.name == name) return &path;
  }
  for (const Copy& c : retired_) {
    if (c.name == name) return &c.original;
  }
  return nullptr;
}

size_t ModuleCopies::open_copies() const {
  size_t n = retired_.size();
  for (const auto& [path, c] : by_path_) n += c.fd >= 0 ? 1 : 0;
  return n;
}

}  // namespace qrv
