/*
 * Drives the storage and schedule entries of an anchor with a random mix of steps and checks every
 * block and cancelled request against a private record. Load keeps those records in held_ and
 * pending_: get and schedule_timed add to them, free_one and cancel take from them. At the end run
 * frees the blocks still held and reports the timed requests still pending. A failed check is
 * counted in the result and the load goes on.
 */
#include "terminal/qrve3270/exec_side_shared_load.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "global/records/schedule_request.h"

namespace qrv {
namespace {

// Upper limits of what one side holds: at the limit, a step that would add an entry removes one
// instead.
constexpr size_t kMaxHeld = 48;
constexpr size_t kMaxPending = 24;

struct Held {
  ElementHeader* block;
  uint32_t length;
  uint8_t fill;
};

struct Pending {
  char id[8];
  uint32_t expiry;
};

class Load {
 public:
  Load(const GlobalRequestAnchor& anchor, char tag, uint32_t seed)
      : a_(anchor), tag_(tag), type_(shared_load_type(tag)), rng_(seed) {}

  SharedLoadResult run(int iterations) {
    for (int i = 0; i < iterations; ++i) step();
    while (!held_.empty()) free_one(held_.size() - 1);
    for (const Pending& p : pending_) r_.left.emplace_back(p.id, 8);
    return r_;
  }

 private:
  void step() {
    // Out of 32 picks, 12 take storage, 10 free it, 5 schedule a timed request, 4 cancel one and 1
    // schedules at once. Taking outweighs freeing, so the records tend to fill.
    const uint32_t pick = rng_() % 32;
    if (pick < 12) {
      if (held_.size() >= kMaxHeld) free_one(rng_() % held_.size());
      else get();
    } else if (pick < 22) {
      if (held_.empty()) get();
      else free_one(rng_() % held_.size());
    } else if (pick < 27) {
      if (pending_.size() >= kMaxPending) cancel(rng_() % pending_.size());
      else schedule_timed();
    } else if (pick < 31) {
      if (pending_.empty()) cancel_unknown();
      else cancel(rng_() % pending_.size());
    } else {
      schedule_now();
    }
  }

  void fail(const char* what, uint32_t detail) {
    // Every failure is counted, but only the first text is kept, since later ones may just follow
    // from it.
    if (r_.errors++ == 0) {
      char text[96];
      std::snprintf(text, sizeof text, "%s (%u)", what, detail);
      r_.first_error = text;
    }
  }

  // Sizes from a few bytes to more than a page, so that the storage also grows.
  void get() {
    // One request in 16 asks for 2000 to 7999 bytes, the others for 0 to 599.
    const uint32_t want = rng_() % 16 == 0 ? 2000 + rng_() % 6000 : rng_() % 600;
    StorageRequest r{};
    r.length.set(want);
    r.type = type_;
    const int32_t rc = a_.kj_scpget(&r);
    if (rc != 0 || r.result != 0 || !r.address) return fail("get refused", want);
    ElementHeader* b = r.address.get();
    // The length granted may exceed the one asked for; it is the granted length that is filled,
    // recorded and checked later.
    const uint32_t length = r.length.get();
    if (length < want || length < 16 || b->type != type_ || b->length.get() != length) {
      return fail("block taken is not as asked", want);
    }
    // The lowest bit is set, so the pattern is never zero and a block cleared by someone else is
    // noticed.
    const auto fill = static_cast<uint8_t>(rng_() | 1);
    std::memset(b + 1, fill, length - sizeof(ElementHeader));
    held_.push_back({b, length, fill});
  }

  void free_one(size_t i) {
    const Held h = held_[i];
    // The last entry fills the gap, which avoids shifting the list; the order of the entries does
    // not matter.
    held_[i] = held_.back();
    held_.pop_back();
    // The header is checked first, then each byte behind it, and only then is the block given
    // back.
    if (h.block->type != type_ || h.block->length.get() != h.length) return fail("header changed", h.length);
    const auto* data = reinterpret_cast<const uint8_t*>(h.block + 1);
    for (uint32_t k = 0; k < h.length - sizeof(ElementHeader); ++k) {
      if (data[k] != h.fill) return fail("data changed", k);
    }
    StorageRequest r{};
    r.address.set(h.block);
    if (const int32_t rc = a_.kj_scpfree(&r); rc != 0) fail("free refused", static_cast<uint32_t>(rc));
  }

  void transaction(ScheduleRequest* q, const char* suffix) const {
    q->transaction[0] = tag_;
    std::memcpy(q->transaction + 1, suffix, 3);
  }

  void schedule_timed() {
    Pending p{};
    char digits[9];
    // Tag 'E' and counter 1 give "E0000001": eight characters, with the ninth byte of the buffer
    // for the terminator, which is not copied.
    std::snprintf(digits, sizeof digits, "%c%07u", tag_, ++counter_ % 10000000);
    std::memcpy(p.id, digits, 8);
    // Ranges from 3600 to 4599 and differs between neighbouring requests, so a cancel that returns
    // the wrong element shows.
    p.expiry = 3600 + counter_ % 1000;
    ScheduleRequest q{};
    transaction(&q, "TIM");
    std::memcpy(q.request_id, p.id, 8);
    std::memcpy(q.queue, p.id, 8);
    q.kind = kScheduleStart;
    q.expiry.set(p.expiry);
    if (const int32_t rc = a_.kj_schd(&q); rc != 0) return fail("timed start refused", static_cast<uint32_t>(rc));
    // Recorded only after the service accepted it, so pending_ never lists a refused request.
    pending_.push_back(p);
  }

  void schedule_now() {
    ScheduleRequest q{};
    transaction(&q, "IMM");
    q.kind = kScheduleStart;
    if (const int32_t rc = a_.kj_schd(&q); rc != 0) return fail("start refused", static_cast<uint32_t>(rc));
    ++r_.immediate;
  }

  // The cancel hands back the element as it was scheduled.
  void cancel(size_t i) {
    const Pending p = pending_[i];
    pending_[i] = pending_.back();
    pending_.pop_back();
    ScheduleRequest q{};
    transaction(&q, "TIM");
    std::memcpy(q.request_id, p.id, 8);
    q.kind = kScheduleCancel;
    if (const int32_t rc = a_.kj_schd(&q); rc != 0) return fail("cancel refused", static_cast<uint32_t>(rc));
    ScheduleRequest want{};
    transaction(&want, "TIM");
    // The service writes the element over q, so the kind has to read as a start again, and queue
    // and expiry, which were left zero, have to be filled in.
    if (std::memcmp(q.transaction, want.transaction, 4) != 0 || std::memcmp(q.request_id, p.id, 8) != 0 ||
        std::memcmp(q.queue, p.id, 8) != 0 || q.kind != kScheduleStart || q.expiry.get() != p.expiry) {
      fail("cancelled request not as scheduled", p.expiry);
    }
  }

  void cancel_unknown() {
    ScheduleRequest q{};
    // For tag 'E' the id is "EX"; real ids have a digit after the tag, so nothing matches and the
    // expected answer is 1.
    std::snprintf(q.request_id, sizeof q.request_id, "%cX", tag_);
    q.kind = kScheduleCancel;
    if (const int32_t rc = a_.kj_schd(&q); rc != 1) fail("cancel of nothing answered", static_cast<uint32_t>(rc));
  }

  // Held by reference, so the anchor has to outlive the Load.
  const GlobalRequestAnchor& a_;
  const char tag_;
  const uint8_t type_;
  std::mt19937 rng_;
  uint32_t counter_ = 0;
  std::vector<Held> held_;
  std::vector<Pending> pending_;
  SharedLoadResult r_;
};

}  // namespace

// Keeps the low five bits of the tag and sets X'40': 'E' (X'45') gives X'45' and 'G' gives X'47'.
// Sides need tags that differ in those bits, or their blocks share a type.
uint8_t shared_load_type(char tag) { return static_cast<uint8_t>(0x40 | (tag & 0x1f)); }

SharedLoadResult run_shared_load(const GlobalRequestAnchor& anchor, char tag, uint32_t seed,
                                 int iterations) {
  return Load(anchor, tag, seed).run(iterations);
}

}  // namespace qrv
