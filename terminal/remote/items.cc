// The items of a remote terminal record: their builders, their receipts, the four item lists
// and the request flags.
#include <cstring>

#include "platform/bytes/bytes.h"
#include "platform/codeset/codeset.h"
#include "terminal/datastream/datastream.h"
#include "terminal/datastream/translate.h"
#include "terminal/remote/remote_records.h"

namespace qrv::remote {

// Turns terminal state into coded items and applies received items back to it. RecordWriter::items
// walks one of these lists in order and has build_item draw each item from the ItemContext, while
// read_items splits a received body and hands each item to apply_item, which updates the terminal
// block, EIB and flags. List order matters: X'10' and X'11' come before X'04', whose receipt may
// use the EIB values they set. compose_flags works out separately the flag bytes that item X'01'
// can carry.
const uint8_t kFirstRecordItems[20] = {0x01, 0x10, 0x11, 0x14, 0x16, 0x17, 0x18,
                                       0x1A, 0x1C, 0x1E, 0x1F, 0x21, 0x22, 0x23,
                                       0x24, 0x25, 0x02, 0x03, 0x04, 0x05};
const uint8_t kRoutingAnswerItems[12] = {0x10, 0x11, 0x14, 0x17, 0x18, 0x1A,
                                         0x21, 0x22, 0x23, 0x24, 0x25, 0x04};
const uint8_t kExpectsInputItems[16] = {0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x17,
                                        0x18, 0x1A, 0x21, 0x22, 0x23, 0x24, 0x25, 0x04};
// X'05' stands last in both lists that have it: building it gives up the communication area, and
// no later item can then fail the record.
const uint8_t kNoWaitItems[18] = {0x01, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1A,
                                  0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x03, 0x04, 0x05};

namespace {

// Terminal block image fields the items carry.
constexpr size_t kTbState2a = 0x2a;     // 4 bytes, item X'25'
constexpr size_t kTb30 = 0x30;          // 3 bytes, item X'1C'
constexpr size_t kTb33 = 0x33;          // 3 bytes, item X'02'
constexpr size_t kTb44 = 0x44;          // 8 bytes, item X'16'

bool is_read_command(uint8_t c) {
  return c == ds::kCmdReadBuffer || c == ds::kCmdReadModified || c == ds::kCmdReadModifiedAll;
}

bool request_present(const ItemContext& ctx) {
  // Three bytes are the least that building X'04' can take: byte 0 is dropped and the next two are
  // overwritten.
  return ctx.tb->request != nullptr && ctx.tb->request_length >= 3;
}

// Writes the item of `code` from `ctx`; true when nothing was to be written.
bool build_item(RecordWriter& w, uint8_t code, ItemContext& ctx) {
  TerminalBlock& tb = *ctx.tb;
  uint8_t d[16];
  switch (code) {
    case 0x01:
      // Type 2 conversations send the full flag bytes; others send one byte, 5 when a pending
      // transaction is set and 0 when its four bytes are all zero. Blanks count as set.
      if (ctx.conversation != nullptr && ctx.conversation->conversation_type == 2) {
        return w.item(code, ctx.flags.b, kFlagBytes);
      } else {
        const uint8_t* pending = tb.image + TerminalBlock::kPendingTransaction;
        const bool set = !(pending[0] == 0 && pending[1] == 0 && pending[2] == 0 && pending[3] == 0);
        d[0] = set ? 5 : 0;
        return w.item(code, d, 1);
      }
    case 0x02:
      return w.item(code, tb.image + kTb33, 3);
    case 0x03:
      // Never more than the area holds, whatever length the block claims.
      if (tb.extra_length == 0 || tb.extra_data == nullptr || tb.extra_length > tb.extra_capacity) {
        return true;
      }
      return w.item(code, static_cast<const uint8_t*>(tb.extra_data), tb.extra_length);
    case 0x04: {
      if (!request_present(ctx)) return true;
      // The request from its byte 1, X'FFE0' over the command's two following bytes, the
      // orders and data in EBCDIC form.
      const size_t n = tb.request_length - 1;
      const size_t header = 3;
      // Taken before item() advances the length, so that it still points at the item's start and
      // the copy can be altered in place.
      uint8_t* at = w.data() + w.length();
      if (!w.item(code, tb.request + 1, n)) return false;
      uint8_t* data = at + header;
      data[0] = 0xFF;
      data[1] = 0xE0;
      // Translation works on the copy in the record, leaving tb.request as it was. A 10-byte
      // request gives n = 9, an item of 12 bytes and 7 bytes to translate.
      if (ctx.input_translation != nullptr) ctx.input_translation(data + 2, n - 2);
      ds::orders_to_ebcdic(data + 2, n - 2);
      return true;
    }
    case 0x05: {
      if (tb.comm_area == nullptr || tb.comm_length == 0) return true;
      if (!w.item(code, static_cast<const uint8_t*>(tb.comm_area), tb.comm_length)) return false;
      // Freed only once the bytes are in the record; if the append fails, the block still owns the
      // area.
      if (ctx.storage != nullptr) ctx.storage->free(tb.comm_area);
      tb.comm_area = nullptr;
      tb.comm_length = 0;
      return true;
    }
    case 0x10:
      // Attention and cursor items go out only along with a request.
      if (!request_present(ctx)) return true;
      d[0] = ds::code_to_ebcdic(ctx.eib->eibaid);
      return w.item(code, d, 1);
    case 0x11:
      if (!request_present(ctx)) return true;
      return w.item(code, ctx.eib->eibcposn, 2);
    case 0x14: case 0x18: case 0x23:
      d[0] = 0;
      return w.item(code, d, 1);
    case 0x16:
      latin1_to_ebcdic(tb.image + kTb44, d, 8);
      return w.item(code, d, 8);
    case 0x17:
      d[0] = 0x00, d[1] = 0x20;
      return w.item(code, d, 2);
    case 0x1A:
      d[0] = 0xF2;
      return w.item(code, d, 1);
    case 0x1C: {
      const uint8_t* f = tb.image + kTb30;
      if (f[0] == 0 && f[1] == 0 && f[2] == 0) return true;
      latin1_to_ebcdic(f, d, 3);
      return w.item(code, d, 3);
    }
    case 0x1E:
      latin1_to_ebcdic(tb.image + TerminalBlock::kPendingTransaction, d, 4);
      return w.item(code, d, 4);
    case 0x1F:
      d[0] = 0x04;
      return w.item(code, d, 1);
    case 0x20: {
      // The item has a fixed 9 bytes: the count of characters before the first blank or NUL, then
      // all 8 name bytes. "ABC" padded with blanks gives a count of 3.
      const uint8_t* name = tb.image + TerminalBlock::kName;
      uint8_t n = 0;
      while (n < 8 && name[n] != ' ' && name[n] != 0) ++n;
      d[0] = n;
      latin1_to_ebcdic(name, d + 1, 8);
      return w.item(code, d, 9);
    }
    case 0x21:
      std::memset(d, 0, 4);
      return w.item(code, d, 4);
    case 0x22:
      d[0] = 0xD0, d[1] = 0x01;
      return w.item(code, d, 2);
    case 0x24:
      d[0] = 0, d[1] = 0;
      return w.item(code, d, 2);
    case 0x25:
      return w.item(code, tb.image + kTbState2a, 4);
    default:  // 0, X'12', X'13', X'15' and anything else: no item
      return true;
  }
}

// The one size an item of a fixed size has; 0 for items of any size.
size_t fixed_size(uint8_t code, size_t n) {
  switch (code) {
    // Both 1 and 8 are valid here; another size yields 8, which cannot match n, so read_items
    // skips the item.
    case 0x01: return n == 1 || n == 8 ? n : 8;
    case 0x02: return 3;
    case 0x10: return 1;
    case 0x11: return 2;
    case 0x16: return 8;
    case 0x1C: return 3;
    case 0x1E: return 4;
    default: return 0;
  }
}

ReadResult apply_item(uint8_t code, const uint8_t* data, size_t n, ItemContext& ctx) {
  TerminalBlock& tb = *ctx.tb;
  switch (code) {
    case 0x01:
      // Cleared first so that the 1-byte form leaves no flags from an earlier record.
      std::memset(ctx.flags.b, 0, kFlagBytes);
      std::memcpy(ctx.flags.b, data, n < kFlagBytes ? n : kFlagBytes);
      return ReadResult::kDone;
    case 0x02:
      std::memcpy(tb.image + kTb33, data, 3);
      return ReadResult::kDone;
    case 0x03:
      // Copied only when the size equals the block's current one; otherwise the item is dropped
      // without an error and the area keeps its contents.
      if (n == tb.extra_length && tb.extra_data != nullptr && n <= tb.extra_capacity) {
        std::memcpy(tb.extra_data, data, n);
      }
      return ReadResult::kDone;
    case 0x04: {
      if (n < 2) return ReadResult::kDone;  // no room for the X'FFE0' header: nothing to build
      // One byte more than the item, for the byte 0 that the sender dropped: n = 9 rebuilds a
      // 10-byte request.
      if (n + 1 > ds::kMaxRequest || ctx.storage == nullptr) return ReadResult::kRefused;
      auto* req = static_cast<uint8_t*>(ctx.storage->get(kClassRequest, n + 1));
      if (req == nullptr) return ReadResult::kRefused;
      req[0] = 0;
      std::memcpy(req + 1, data, n);
      // Conversion starts after the two header bytes, which are not orders or data.
      ds::orders_to_ascii(req + 3, n - 2);
      if (ctx.conversation != nullptr && ctx.conversation->conversation_type == 2) {
        // An inbound stream: the attention and cursor bytes come from the EIB.
        req[0] = ctx.eib->eibaid;
        // Overwrites the X'FFE0' header, so the items carrying these EIB values must already have
        // been applied.
        req[1] = ctx.eib->eibcposn[0];
        req[2] = ctx.eib->eibcposn[1];
      }
      tb.request = req;
      tb.request_length = static_cast<uint32_t>(n + 1);
      ctx.request_received = true;
      return ReadResult::kDone;
    }
    case 0x05: {
      // The size is tested before storage is asked for, and a refusal leaves the block's area and
      // length unchanged. An empty item is valid and sets the block to no area.
      if (ctx.storage == nullptr || n > ctx.storage->limit()) return ReadResult::kRefused;
      void* area = n == 0 ? nullptr : ctx.storage->get(kClassCommArea, n);
      if (n != 0 && area == nullptr) return ReadResult::kRefused;
      if (n != 0) std::memcpy(area, data, n);
      tb.comm_area = area;
      tb.comm_length = static_cast<uint32_t>(n);
      return ReadResult::kDone;
    }
    case 0x10:
      ctx.eib->eibaid = ds::code_to_ascii(data[0]);
      return ReadResult::kDone;
    case 0x11:
      std::memcpy(ctx.eib->eibcposn, data, 2);
      return ReadResult::kDone;
    case 0x16:
      ebcdic_to_latin1(data, tb.image + kTb44, 8);
      return ReadResult::kDone;
    case 0x1C:
      ebcdic_to_latin1(data, tb.image + kTb30, 3);
      return ReadResult::kDone;
    case 0x1E:
      ebcdic_to_latin1(data, tb.image + TerminalBlock::kPendingTransaction, 4);
      return ReadResult::kDone;
    default:  // constants and descriptions: ignored on receipt
      return ReadResult::kDone;
  }
}

}  // namespace

bool RecordWriter::items(const uint8_t* list, size_t count, ItemContext& ctx) {
  for (size_t i = 0; i < count && !failed_; ++i) {
    // Zero entries are skipped, so a list may have gaps.
    if (list[i] == 0) continue;
    if (!build_item(*this, list[i], ctx)) return false;
  }
  return !failed_;
}

ReadResult read_items(const uint8_t* data, size_t length, ItemContext& ctx) {
  size_t at = 0;
  while (at < length) {
    const uint8_t code = data[at];
    const bool one_byte = code >= 0x10 && code <= 0x7F;
    const size_t header = one_byte ? 2 : 3;
    if (length - at < header) return ReadResult::kMalformed;
    const size_t item_length = one_byte ? data[at + 1] : load_be16(data + at + 1);
    // A length below its own header would stall the loop or step back into the item, and one past
    // the end would read outside the body. Items applied before a malformed one stay applied.
    if (item_length < header || item_length > length - at) return ReadResult::kMalformed;
    const size_t n = item_length - header;
    const uint8_t* d = data + at + header;
    at += item_length;
    // Unknown codes are stepped over by their length, not treated as errors.
    if (code < 0x01 || code > 0x25) continue;
    const size_t fixed = fixed_size(code, n);
    // apply_item copies fixed counts without checking n, so items of the wrong size must not reach
    // it.
    if (fixed != 0 && fixed != n) continue;
    ReadResult r = apply_item(code, d, n, ctx);
    if (r != ReadResult::kDone) return r;
  }
  return ReadResult::kDone;
}

RequestFlags compose_flags(const uint8_t* request, size_t length, int request_code) {
  RequestFlags f;
  f.b[4] = 0x40;
  const bool no_wait = request_code == kRequestNoWait;
  // Byte 2 is read below, so a shorter request gets only the flags that do not depend on its
  // content.
  if (request == nullptr || length < 3) {
    if (no_wait) f.b[6] = 0x01;
    return f;
  }
  const uint8_t command = request[0];
  uint8_t after = request[2];
  // Folds the codes from kEraseFirst upwards onto the lower ones, so that one comparison
  // recognises a following read in either form.
  if (after >= ds::kEraseFirst) after = static_cast<uint8_t>(after - ds::kEraseFirst);
  const uint8_t not_plain = command == ds::kCmdWrite ? 0x00 : 0x80;
  if (ds::is_write_command(command)) {
    // A following read is tested before no_wait and wins over it, leaving b[6] unset. Plain Write
    // then gives X'17' and other write commands X'97'; without a read the pairs are X'01' and
    // X'81' for no-wait, X'05' and X'85' otherwise.
    if (is_read_command(after)) {
      f.b[1] = static_cast<uint8_t>(0x17 | not_plain);
      if (after == ds::kCmdReadBuffer) f.b[3] = 0x80;
    } else if (no_wait) {
      f.b[1] = static_cast<uint8_t>(0x01 | not_plain);
      f.b[6] = 0x01;
    } else {
      f.b[1] = static_cast<uint8_t>(0x05 | not_plain);
    }
  } else if (is_read_command(command)) {
    // Unlike a write followed by a read, a read command on its own still takes the no-wait flag.
    f.b[1] = 0x10;
    if (command == ds::kCmdReadBuffer) f.b[3] = 0x80;
    if (no_wait) f.b[6] = 0x01;
  } else if (no_wait) {
    f.b[6] = 0x01;
  }
  return f;
}

}  // namespace qrv::remote
