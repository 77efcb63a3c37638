/*
 * Reads and writes plain record files as a forward stream over one descriptor. The two open
 * functions check the maximum length and hand over an object that owns the descriptor; open_input
 * also gives it a buffer. Reads pull bytes through next_byte, whose at_ and end_ keep the place
 * between calls, so a record may span two buffer fills. Writes build the whole record in memory
 * and pass it to write_all, with nothing held back between calls.
 */
#include "platform/rfh/sequential.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/rfh/rfh.h"

namespace qrv::rfh {
namespace {

constexpr size_t kBufferSize = 65536;

const char* errno_status(int e) {
  if (e == ENOENT || e == ENOTDIR) return kNotFound;
  if (e == EACCES || e == EPERM || e == EROFS) return kPermission;
  return kIoError;
}

}  // namespace

SequentialFile::~SequentialFile() {
  if (fd_ >= 0) ::close(fd_);
}

const char* SequentialFile::open_input(const std::string& path, uint8_t organisation,
                                       uint16_t max_length, std::unique_ptr<SequentialFile>* out) {
  if (max_length < 1 || max_length > kMaxRecordLength) return kLength;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_status(errno);
  out->reset(new SequentialFile(fd, organisation, max_length, false));
  (*out)->buffer_.resize(kBufferSize);
  return kOk;
}

const char* SequentialFile::open_output(const std::string& path, uint8_t organisation,
                                        uint16_t max_length, bool exclusive,
                                        std::unique_ptr<SequentialFile>* out) {
  if (max_length < 1 || max_length > kMaxRecordLength) return kLength;
  int fd;
  // O_EXCL tells a file made here from one that was already there, so only a new file gets its
  // mode set, past the umask. If the existing file vanishes between the two opens, ENOENT sends
  // the loop back to create it.
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);
      break;
    }
    if (errno != EEXIST) return errno_status(errno);
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != ENOENT) return errno_status(errno);
  }
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? kLocked : kIoError;
  }
  // Emptied only once a requested lock is held: O_TRUNC at the open would wipe the holder's data
  // even when this call ends in "9D".
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return errno_status(e);
  }
  out->reset(new SequentialFile(fd, organisation, max_length, true));
  return kOk;
}

int SequentialFile::next_byte() {
  if (at_ == end_) {
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -2;
    if (n == 0) return -1;
    at_ = 0;
    end_ = static_cast<size_t>(n);
  }
  return buffer_[at_++];
}

// End of file is not a failure here: the result is true with *got below n, and the caller decides.
// A null `to` skips the bytes.
bool SequentialFile::read_exact(uint8_t* to, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    int c = next_byte();
    if (c == -2) return false;
    if (c == -1) return true;
    if (to != nullptr) to[*got] = static_cast<uint8_t>(c);
    ++*got;
  }
  return true;
}

const char* SequentialFile::read(uint8_t* area, uint16_t* length) {
  if (organisation_ == kRecordSequential) {
    uint8_t head[4];
    size_t got;
    if (!read_exact(head, 4, &got)) return kIoError;
    // No byte at all is the normal end; 1 to 3 bytes are a broken length and give "30".
    if (got == 0) return kEnd;
    if (got < 4) return kIoError;
    uint32_t n = load_be32(head);
    if (n == 0 || n > kMaxRecordLength) return kIoError;
    size_t keep = n < max_ ? n : max_;
    if (!read_exact(area, keep, &got) || got < keep) return kIoError;
    if (n > keep) {
      if (!read_exact(nullptr, n - keep, &got) || got < n - keep) return kIoError;
    }
    *length = static_cast<uint16_t>(keep);
    return n > keep ? kTruncated : kOk;
  }
  size_t n = 0;
  bool cut = false;
  bool any = false;
  for (;;) {
    int c = next_byte();
    if (c == -2) return kIoError;
    if (c == -1) {
      if (!any) return kEnd;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (c == '\r') {
      int d = next_byte();
      if (d == -2) return kIoError;
      if (d == '\n' || d == -1) break;
      // The byte just fetched is still in the buffer, so at_ is at least 1 here, even right after
      // a refill.
      --at_;  // not CR LF: the CR is data, the next byte is read again
    } else if (c == 0) {
      // An escape pair counts as one byte of the record: 00 0A stores 0A without ending the line,
      // and 00 00 stores 00.
      int d = next_byte();
      if (d == -2) return kIoError;
      if (d == -1) break;
      c = d;
    }
    if (n < max_) {
      area[n++] = static_cast<uint8_t>(c);
    } else {
      cut = true;
    }
  }
  std::memset(area + n, ' ', max_ - n);
  *length = static_cast<uint16_t>(n);
  return cut ? kTruncated : kOk;
}

const char* SequentialFile::write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kIoError;
    done += static_cast<size_t>(n);
  }
  return kOk;
}

const char* SequentialFile::write(const uint8_t* area, uint16_t length) {
  if (length > max_) return kLength;
  std::string out;
  if (organisation_ == kRecordSequential) {
    if (length < 1) return kLength;
    out.resize(4);
    store_be32(out.data(), length);
    out.append(reinterpret_cast<const char*>(area), length);
    return write_all(out);
  }
  // Blanks are dropped before escaping, so an all-blank record becomes a bare CR LF and reads back
  // with length 0.
  size_t n = length;
  while (n > 0 && area[n - 1] == ' ') --n;
  out.reserve(n + 2);
  for (size_t i = 0; i < n; ++i) {
    if (area[i] < 0x20) out += '\0';
    out += static_cast<char>(area[i]);
  }
  out += "\r\n";
  return write_all(out);
}

}  // namespace qrv::rfh
