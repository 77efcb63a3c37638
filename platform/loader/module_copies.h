// Private copies of application program modules.
//
// A program module is loaded and unloaded at every start that does not keep it. When several
// processes map and unmap one file that often, the kernel serialises them on it (the file's
// mapping lock, the page lock every copy-on-write fault of its data takes). So each process
// loads a program module from a copy of its own: a sealed memory file made at the first
// load and loaded as /proc/self/fd/N. It is made again whenever the file's device, inode,
// size, modification or change time differs, so a replaced program is seen at its next load
// as before. Only the bytes are kept: the module is still loaded and unloaded as before, and
// its static data is fresh at every load. Memory files go with the process; a copy that
// fails is closed at once.
//
// A file is loaded from its own path instead when a copy could resolve differently (it names
// $ORIGIN, or needs another program module), when it is larger than kMaxCopy, or when no
// copy can be made (no memory files, no /proc).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/loader/file_stamp.h"

namespace qrv {

// Whether the dynamic linker has an object loaded that `name` finds (by name or by the
// file's identity; the look opens the file).
bool loaded(const std::string& name);

class ModuleCopies {
 public:
  static constexpr off_t kMaxCopy = 64 << 20;

  ModuleCopies() = default;
  ModuleCopies(const ModuleCopies&) = delete;
  ModuleCopies& operator=(const ModuleCopies&) = delete;
  ~ModuleCopies();

  // The name to load the regular file at canonical path `real` by, `st` being its stat: its
  // copy's "/proc/self/fd/N", or "" to load `real` itself.
  std::string name_for(const std::string& real, const struct stat& st);

  // Whether the file at `real` (stat `st`) was seen as it is now: copied, or refused.
  bool known(const std::string& real, const struct stat& st) const;

  // Loading the copy of `real` failed where the file itself loads: `real` is loaded from its
  // own path until it changes.
  void refuse(const std::string& real);

  // Loading the copy of `real` failed as loading the file does: the copy goes.
  void discard(const std::string& real);

  // The canonical path of the file whose copy is loaded as `name`, or nullptr.
  const std::string* original_of(const std::string& name) const;

  // The number of copies open (current and replaced ones still loaded).
  size_t open_copies() const;

 private:
  struct Copy {
    FileStamp stamp;     // of the original when copied
    int fd = -1;         // -1: the file is loaded from its own path
    dev_t dev = 0;       // the memory file's own identity, checked before each use
    ino_t ino = 0;
    std::string name;    // "/proc/self/fd/N"
    std::string original;
  };

  static bool make(const std::string& real, const FileStamp& stamp, Copy* out);
  static bool still_ours(const Copy& c);
  void retire(Copy c);
  void sweep();

  std::map<std::string, Copy> by_path_;
  std::vector<Copy> retired_;  // replaced copies whose object was still loaded
};

}  // namespace qrv
