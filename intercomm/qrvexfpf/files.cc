// KJXFILEX: a file command on a file of another system, or a LINK to a program there, shipped
// to that system's mirror. Request: the 13-byte header (X'0D', X'43', the function, 0, 0,
// X'06', option bytes 2 to 7), the name (type 2) and the command's elements; reply: a header
// whose +5 counts its further bytes, the response-code element, then elements.
//
// Every length in a reply is checked against what was received and every copy against the
// caller's area: a reply that does not hold together gives ISCINVREQ, a record longer than the
// area fills the area and gives LENGERR with the true length in argument 3.
#include <algorithm>
#include <cstring>

#include "intercomm/qrvexfpf/exits.h"
#include "intercomm/qrvexfpf/qrvexfpf.h"
#include "platform/codeset/codeset.h"

namespace qrv::xfpf {
namespace {

constexpr uint8_t kGroupProgram = 0x0E;
constexpr uint8_t kLink = 0x02;
constexpr uint8_t kRead = 0x02, kWrite = 0x04, kRewrite = 0x06, kDelete = 0x08,
                  kStartBrowse = 0x0C, kReadNext = 0x0E, kReadPrevious = 0x10,
                  kEndBrowse = 0x12, kResetBrowse = 0x14;

struct Code {
  uint8_t code;
  uint32_t resp;
};
constexpr Code kFileCodes[] = {{0x01, 12}, {0x02, 21}, {0x08, 16}, {0x0C, 19}, {0x0D, 84},
                               {0x0F, 20}, {0x80, 17}, {0x81, 13}, {0x82, 14}, {0x83, 18},
                               {0x84, 15}, {0xD0, 53}, {0xD6, 70}, {0xE1, 22}};
constexpr Code kLinkCodes[] = {{0x01, 27}, {0x02, 82}, {0xD0, 53},
                               {0xD6, 70}, {0xE1, 22}, {0xF1, 81}};

template <size_t N>
uint32_t resp_of(const Code (&table)[N], uint8_t code) {
  for (const Code& c : table)
    if (c.code == code) return c.resp;
  return kRespIscinvreq;
}

class FileExit : public Exit {
 public:
  using Exit::Exit;

  bool link() const { return byte(0) == kGroupProgram && byte(1) == kLink; }
  bool located() const { return (byte(5) & 0x01) != 0; }
  bool by_address() const { return (byte(5) & 0x02) != 0 || (byte(6) & 0x80) != 0; }

  size_t id_length() const {
    if (by_address()) return 4;
    return has(5) ? be16(arg(5)) : 0;
  }

  void element(uint8_t type, const void* data, size_t n) {
    if (n + 3 > 0xFFFF) {
      put(nullptr, 0x10000);  // marks the request as too long
      return;
    }
    put_be16(static_cast<uint16_t>(n + 3));
    put_byte(type);
    put(data, n);
  }
  void element16(uint8_t type, uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    element(type, b, 2);
  }
  void length_element() {
    if (has(3)) element16(6, located() ? 0x7FFF : be16(arg(3)));
  }
  void id_element() {
    if (has(4)) element(8, arg(4), id_length());
  }
  void browse_id_element() { element16(0x0C, has(6) ? be16(arg(6)) : 0); }
  void browse_element() { element16(6, has(3) ? be16(arg(3)) : 0); }

  void build_link() {
    if (has(2)) {
      comm_length_ = be16(arg(2));
      element(4, arg(2), 2);
    }
    if (has(3)) {
      size_t n = comm_length_;
      if (has(8)) {
        n = be16(arg(8));
      } else {
        // Trailing zeros go back as zeros: a long area of which little is used sends little.
        const uint8_t* area = arg(3);
        while (n >= 67 && std::all_of(area + n - 64, area + n, [](uint8_t b) { return b == 0; }))
          n -= 64;
      }
      element(6, arg(3), n);
    }
    uint8_t id[4], back[4];
    latin1_to_ebcdic(eib->eibtrnid, id, 4);
    ebcdic_to_latin1(id, back, 4);
    if (std::memcmp(back, eib->eibtrnid, 4) == 0) {
      element(8, id, 4);
    } else {
      element(0x0A, eib->eibtrnid, 4);
    }
  }

  void build() {
    switch (byte(1)) {
      case kRead:
        length_element();
        id_element();
        break;
      case kWrite:
        element(4, has(2) ? arg(2) : nullptr, has(2) && has(3) ? be16(arg(3)) : 0);
        id_element();
        break;
      case kRewrite:
        element(4, has(2) ? arg(2) : nullptr, has(2) && has(3) ? be16(arg(3)) : 0);
        break;
      case kDelete:
        id_element();
        break;
      case kReadNext:
      case kReadPrevious:
        length_element();
        id_element();
        browse_id_element();
        break;
      case kEndBrowse:
        browse_element();
        break;
      case kStartBrowse:
      case kResetBrowse:
        browse_element();
        id_element();
        break;
      default:
        break;
    }
  }

  void set_length(uint32_t n) {
    if (!has(3)) return;
    arg(3)[0] = static_cast<uint8_t>(n >> 8);
    arg(3)[1] = static_cast<uint8_t>(n);
  }

  void lengerr(uint32_t true_length) {
    resp(kRespLengerr);
    rcode0(0xE1);
    set_length(true_length);
  }

  // The record of a type 4 element.
  bool record(const uint8_t* data, uint32_t n) {
    if (located()) {
      const uint32_t size = std::max(set_size_, n);
      uint8_t* p = set_storage(size);
      if (p == nullptr) {
        resp(kRespError);
        return false;
      }
      std::memset(p, 0, size);
      std::memcpy(p, data, n);
      if (has(2)) std::memcpy(arg(2), &p, sizeof p);
      set_length(n);
      return true;
    }
    if (!has(2)) return true;
    const uint32_t area = area_;
    if (n > area) {
      std::memcpy(arg(2), data, area);
      lengerr(n);
      return true;
    }
    std::memcpy(arg(2), data, n);
    set_length(n);
    return true;
  }

  void comm_area(const uint8_t* data, uint32_t n) {
    if (!has(3)) return;
    const uint32_t take = std::min<uint32_t>(n, comm_length_);
    std::memcpy(arg(3), data, take);
    if (take < comm_length_) std::memset(arg(3) + take, 0, comm_length_ - take);
  }

  void abend_code(const uint8_t* data, uint32_t n) {
    uint8_t code[4] = {0x40, 0x40, 0x40, 0x40};
    std::memcpy(code, data, std::min<uint32_t>(n, 4));
    ebcdic_to_latin1(code, v->abend_code, 4);
    v->abend_status = kAbendSystem;
  }

  // Steps 5 and 6: the response code, then the elements. The area's length is the caller's,
  // taken before any element of the reply can write argument 3.
  bool decode() {
    area_ = has(3) ? be16(arg(3)) : 0;
    const uint8_t* p = reply();
    uint32_t n = reply_length();
    if (n < 6 || 6u + p[5] + 1 > n) return invalid();
    n -= 6u + p[5];
    p += 6u + p[5];
    const uint8_t rl = p[0];
    if (1u + rl > n) return invalid();
    if (rl > 0) {
      std::memcpy(eib->eibrcode, p + 1, std::min<size_t>(rl, 6));
      const uint32_t r = link() ? resp_of(kLinkCodes, p[1]) : resp_of(kFileCodes, p[1]);
      resp(r);
      if (r == kRespIscinvreq) trace8(0x0C, 9, block()->buffer + 0x10);
    }
    p += 1u + rl;
    n -= 1u + rl;
    while (n >= 3) {
      const uint16_t elen = be16(p);
      if (elen < 3 || elen > n) return invalid();
      const uint8_t* data = p + 3;
      const uint32_t dlen = elen - 3u;
      const uint8_t type = p[2];
      if (type == 2) {
        if (dlen < 2) return invalid();
        if (byte(1) == kDelete && !link()) {
          if (has(3)) std::memcpy(arg(3), data, 2);
        } else {
          set_size_ = be16(data);
        }
      } else if (type == 4 && !link()) {
        if (!record(data, dlen)) return false;
      } else if (type == 6 && link()) {
        comm_area(data, dlen);
      } else if (type == 6) {
        if (dlen < 2) return invalid();
        if (has(3)) std::memcpy(arg(3), data, 2);
      } else if (type == 8 && !link()) {
        if (has(4)) std::memcpy(arg(4), data, std::min<size_t>(dlen, id_length()));
      } else if (type == 0x0C) {
        abend_code(data, dlen);
      } else {
        // An element this command does not take: traced with its first bytes, skipped.
        uint8_t first[8] = {};
        std::memcpy(first, p, std::min<size_t>(elen, sizeof first));
        trace8(0x02, 9, first);
      }
      p += elen;
      n -= elen;
    }
    return true;
  }

  bool invalid() {
    resp(kRespIscinvreq);
    return false;
  }

 private:
  uint32_t comm_length_ = 0;
  uint32_t set_size_ = 0;
  uint32_t area_ = 0;
};

}  // namespace
}  // namespace qrv::xfpf

using namespace qrv;
using namespace qrv::xfpf;

int32_t KJXFILEX(void** args) {
  if (kept_vector() == nullptr || args == nullptr || args[0] == nullptr) return 0;
  FileExit x(args);
  x.trace8(0x01, 3, x.a0);
  if (x.conversation()) {
    const uint8_t head[13] = {0x0D, 0x43, x.byte(0), x.byte(1), 0, 0, 0x06,
                              x.byte(2), x.byte(3), x.byte(4), x.byte(5), x.byte(6), x.byte(7)};
    x.put(head, sizeof head);
    uint8_t name[8];
    x.element(2, name, x.has(1) ? ebcdic_name(x.arg(1), 8, name) : 0);
    if (x.link()) {
      x.build_link();
    } else {
      x.build();
    }
    if (x.full()) {
      x.lengerr(x.has(3) ? be16(x.arg(3)) : 0);
    } else if (x.send_receive()) {
      x.decode();
    }
  }
  const uint32_t r = x.resp();
  x.trace(0x03, 4, &r, nullptr);
  return 0;
}
