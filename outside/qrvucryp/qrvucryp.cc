// QRVUCRYP: the password transformation. Function 1 turns a user id and a password as
// entered (8 bytes each, case kept) into the 8-byte stored form that user records hold:
// the first 8 bytes of HMAC-SHA-256 under the installation key, never 8 blanks or 8 X'00'
// (those mean "no password" in a user record).
//
// The key is 32 random bytes in ZJDIR/files/sys/qrvucryp.key, mode 0600, created when
// missing. A key file that group or others may use, or that another user owns, is refused.
// Neither the password nor the key is ever written anywhere but the output field.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/bytes/bytes.h"
#include "platform/common/export.h"
#include "global/calls/rd_records.h"

namespace {

constexpr size_t kKeyLen = 32;

// Creates each missing directory of `path` with mode 0700.
bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the key from an open descriptor after checking owner, mode and size.
bool read_key(int fd, uint8_t (&key)[kKeyLen]) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeyLen)) {
    return false;
  }
  size_t got = 0;
  while (got < kKeyLen) {
    ssize_t n = pread(fd, key + got, kKeyLen - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Makes a new key file: written in full under a private name, then linked into place, so a
// reader never sees a short key and two creators agree on the one that was linked first.
bool create_key(const std::string& dir, const std::string& path) {
  uint8_t key[kKeyLen];
  if (RAND_bytes(key, kKeyLen) != 1) return false;
  std::string tmp = dir + "/.qrvucryp.key." + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write_all(fd, key, kKeyLen) && fsync(fd) == 0;
  OPENSSL_cleanse(key, kKeyLen);
  if (fd >= 0) close(fd);
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  unlink(tmp.c_str());
  return ok;
}

bool load_key(uint8_t (&key)[kKeyLen]) {
  const char* zjdir = std::getenv("ZJDIR");
  if (zjdir == nullptr || *zjdir == '\0') return false;
  std::string dir = std::string(zjdir) + "/files/sys";
  std::string path = dir + "/qrvucryp.key";
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      bool ok = read_key(fd, key);
      close(fd);
      return ok;
    }
    if (errno != ENOENT || attempt > 0) return false;
    if (!make_dirs(dir) || !create_key(dir, path)) return false;
  }
  return false;
}

bool transform(const uint8_t (&user)[8], const uint8_t (&password)[8], uint8_t (&out)[8]) {
  uint8_t key[kKeyLen];
  if (!load_key(key)) {
    OPENSSL_cleanse(key, kKeyLen);
    return false;
  }
  uint8_t msg[16];
  std::memcpy(msg, user, 8);
  std::memcpy(msg + 8, password, 8);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  bool ok = HMAC(EVP_sha256(), key, kKeyLen, msg, sizeof msg, mac, &mac_len) != nullptr &&
            mac_len >= 8;
  if (ok) {
    std::memcpy(out, mac, 8);
    // 8 blanks and 8 X'00' mean "no password" in a user record: never yield them.
    bool blanks = true, zeros = true;
    for (uint8_t b : out) {
      blanks = blanks && b == ' ';
      zeros = zeros && b == 0;
    }
    if (blanks || zeros) out[7] ^= 0x01;
  }
  OPENSSL_cleanse(key, kKeyLen);
  OPENSSL_cleanse(msg, sizeof msg);
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

}  // namespace

QRV_EXPORT int32_t QRVUCRYP(qrv::rd::CryptBlock* block) {
  if (block == nullptr) return 0;
  bool ok = qrv::load_be16(block->function) == 1 &&
            transform(block->user_id, block->password, block->stored);
  if (!ok) std::memset(block->stored, 0, sizeof block->stored);
  qrv::store_be16(block->result, ok ? 0 : 1);
  return 0;
}
