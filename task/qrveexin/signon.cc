// Sign-on and sign-off: the user at the task's terminal is checked against the user
// definition (its password through qrvucryp, compared in its stored form only) and the
// user's identity and security values go into the terminal block, where later tasks of the
// terminal find them; sign-off removes them. Clear passwords are never traced, logged or
// kept: the copies and the transformation block are wiped after use.
#include <cstring>
#include <string>

#include "global/calls/msgblock.h"
#include "global/records/terminal_block.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "global/calls/rd_client.h"
#include "task/qrveexin/exin.h"

namespace qrv {
namespace {

constexpr uint32_t kRespUseriderr = 69;
constexpr uint8_t kRcode = 0x10;

// Terminal block fields of a sign-on.
constexpr std::size_t kUser = 0x0c;           // 8
constexpr std::size_t kPassword = 0x14;       // 8, kept as X'00'
constexpr std::size_t kUserPriority = 0x2f;   // 1
constexpr std::size_t kOperatorId = 0x30;     // 3
constexpr std::size_t kOperatorClass = 0x33;  // 3
constexpr std::size_t kValue51 = 0x51;        // 3
constexpr std::size_t kKeys = 0x54;           // 8
constexpr std::size_t kZero60 = 0x60;         // 2
constexpr std::size_t kValue62 = 0x62;        // 2

void wipe(void* p, std::size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *b++ = 0;
}

bool same8(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (int i = 0; i < 8; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool all8(const uint8_t* p, uint8_t v) {
  for (int i = 0; i < 8; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}

TerminalBlock* terminal_of(const Command& c) {
  TerminalBlock* t = c.block != nullptr ? c.block->terminal : nullptr;
  return t != nullptr && t->state() != 0 ? t : nullptr;
}

void fail(Command& c, uint32_t resp, uint32_t resp2) { c.condition(resp, kRcode, resp2); }

bool transform(const uint8_t user[8], const uint8_t password[8], uint8_t out[8]) {
  return rd::transform_password(user, password, out);
}

// The trace of a definition-file call (basic-command switch): "RO"/"RU"/"RW" and 3, then the
// result, the byte after it and the file status. Never the record's password.
void trace_rd(const Command& c, uint8_t point, const char tag[2], rd::RdClient& rd) {
  const uint8_t on = c.sw(&RegionArea::command_trace);
  const uint8_t a[4] = {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), 0, 3};
  const uint8_t b[4] = {rd.cb().result, 0, rd.cb().status[0], rd.cb().status[1]};
  c.trace(on, 0x48, point, kKindEvent, a, b);
}

// The security message SE0005 to CSCS: terminal, transaction, program and user.
void security_message(Command& c, const TerminalBlock* t, const uint8_t user[8]) {
  ArgListEntry send = slot<Slot::Msgsr>(*c.v);
  if (send == nullptr) return;
  auto upto = [](const void* f, std::size_t w) {
    const char* p = static_cast<const char*>(f);
    std::size_t n = 0;
    while (n < w && p[n] != ' ' && p[n] != '\0') ++n;
    return std::string(p, n);
  };
  const std::string inserts[4] = {upto(t->image, 4), upto(c.eib->eibtrnid, 4),
                                  upto(c.v->program, 8), upto(user, 8)};
  msg::MsgBlock m{};
  std::memcpy(m.letters, "SE", 2);
  std::memcpy(m.number, "0005", 4);
  std::memset(m.switches, ' ', sizeof m.switches);
  msg::switch_at(m, 0x07) = '1';
  msg::switch_at(m, 0x0a) = '1';
  std::memcpy(m.switches + 6, "CSCS", 4);
  char areas[4][msg::kInsertSize];
  for (int i = 0; i < 4; ++i) {
    std::memset(areas[i], 0, sizeof areas[i]);
    std::memcpy(areas[i], inserts[i].data(), inserts[i].size());
    m.inserts[i] = areas[i];
  }
  store_be16(m.insert_count, 4);
  // The entry takes the block itself, as every other caller passes it.
  c.rc = send(reinterpret_cast<void**>(&m));
}

void argument8(const Command& c, int n, uint8_t out[8]) {
  std::memset(out, ' ', 8);
  c.from_app(c.arg(n), out, 8);
}

}  // namespace

void sign_on(Command& c) {
  if (c.missing(1)) return;
  TerminalBlock* t = terminal_of(c);
  if (t == nullptr) {
    fail(c, kRespInvreq, 10);
    return;
  }
  if (t->signed_on()) {
    fail(c, kRespInvreq, 9);
    return;
  }
  uint8_t user[8];
  argument8(c, 1, user);

  rd::RdClient rd;
  rd::RdKey key = rd::make_key("", rd::kUser, std::string_view(reinterpret_cast<char*>(user), 8));
  std::memset(key.bytes, 0, 8);
  const uint8_t on = c.sw(&RegionArea::command_trace);
  const bool opened = rd.call(rd::kOpenUpdate) == rd::kDone;
  trace_rd(c, 0x20, "RO", rd);
  const bool read = opened && rd.call(rd::kReadKey, key) == rd::kDone;
  if (opened) {
    trace_rd(c, 0x24, "RO", rd);
    c.trace(on, 0x48, 0x25, kKindData, user);
  }
  if (!read) {
    rd.finish();
    fail(c, kRespUseriderr, 8);
    return;
  }
  const auto& rec = rd::as<rd::UserRec>(rd.area());

  uint8_t stored[8];
  if (c.has(2)) {
    uint8_t password[8];
    argument8(c, 2, password);
    const bool ok = transform(user, password, stored) && same8(stored, rec.password);
    wipe(password, sizeof password);
    wipe(stored, sizeof stored);
    if (!ok) {
      rd.finish();
      security_message(c, t, user);
      fail(c, kRespNotauth, 2);
      return;
    }
  } else if (!all8(rec.password, ' ') && !all8(rec.password, 0)) {
    rd.finish();
    security_message(c, t, user);
    fail(c, kRespNotauth, 1);
    return;
  }

  uint8_t* img = t->image;
  std::memcpy(img + kUser, rd.area() + 9, 8);
  std::memset(img + kPassword, 0, 8);
  img[kUserPriority] = rec.priority;
  std::memcpy(img + kOperatorId, rec.operator_id, 3);
  std::memcpy(img + kOperatorClass, rec.operator_class, 3);
  std::memcpy(img + kValue51, rec.value104, 3);
  std::memcpy(img + kKeys, rec.security_keys, 8);
  std::memset(img + kZero60, 0, 2);
  std::memcpy(img + kValue62, rec.value115, 2);

  if (c.has(3)) {
    uint8_t fresh[8], changed[8];
    argument8(c, 3, fresh);
    const bool transformed = transform(user, fresh, changed);
    wipe(fresh, sizeof fresh);
    if (transformed) {
      bool stored_ok = rd.call(rd::kReadLockUpdate, key) == rd::kDone;
      trace_rd(c, 0x28, "RU", rd);
      if (stored_ok) {
        std::memcpy(rd.area() + 81, changed, 8);
        stored_ok = rd.call(rd::kRewrite) == rd::kDone;
        trace_rd(c, 0x2C, "RW", rd);
      }
      if (!stored_ok) fail(c, kRespNotauth, 4);
    }
    wipe(changed, sizeof changed);
  }
  wipe(rd.area(), rd::kRdArea);
  rd.finish();
}

void sign_off(Command& c) {
  TerminalBlock* t = terminal_of(c);
  if (t == nullptr) {
    fail(c, kRespInvreq, 2);
    return;
  }
  uint8_t* img = t->image;
  if (!t->signed_on()) {
    fail(c, kRespInvreq, 1);
    return;
  }
  std::memset(img + kUser, 0, 8);
  std::memset(img + kPassword, 0, 8);
  img[kUserPriority] = 0;
  std::memset(img + kOperatorId, 0, 3);
  std::memset(img + kOperatorClass, 0, 3);
  std::memset(img + kValue51, 0, 3);
  std::memset(img + kKeys, 0, 8);
  std::memset(img + kZero60, 0, 2);
  std::memset(img + kValue62, 0, 2);
}

}  // namespace qrv
