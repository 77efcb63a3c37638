// Record locks: classic fcntl byte locks on a file's companion lock file.
//
// The owner of a lock is the process: the kernel detects deadlocks between waiting owners
// and drops every lock of a process that dies. Closing any descriptor of a lock file drops
// all the process's locks on it, so each lock file is opened once per process and never
// closed (LockFiles). The database file itself is never locked by us.
//
// Lock byte of a key: kFirstKeyByte + (FNV-1a 64 over the key number byte and the value
// bytes, cut to 62 bits). Bytes below kFirstKeyByte are reserved: byte 0 is the leader's of a
// shared sync, and the file's first page holds the shared sync counters (group_sync.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::rfh {

inline constexpr uint64_t kFirstKeyByte = 16;

// The lock byte of (key number, value). Fixed for good: processes of different builds share
// the lock files.
uint64_t lock_offset(uint8_t key_number, const void* value, size_t length);

enum class LockResult { kGranted, kBusy, kDeadlock, kError };

// Takes the exclusive lock on byte `offset` of `fd`; with `wait`, waits for it (EINTR
// retried) and reports the kernel's deadlock verdict as kDeadlock.
LockResult lock_byte(int fd, uint64_t offset, bool wait);

// Releases the process's lock on the byte.
void unlock_byte(int fd, uint64_t offset);

// The process id of another process holding the byte, 0 when no other process holds it.
pid_t byte_holder(int fd, uint64_t offset);

// The process's descriptor of the lock file at `path` (opened, or created with mode 0660
// when `create`, on first use; kept open for the life of the process). -1 with errno set
// when it cannot be opened.
int lock_file_descriptor(const std::string& path, bool create);

// Forgets every descriptor without closing it (a forked child starts afresh).
void abandon_lock_files();

}  // namespace qrv::rfh
