/*
 * Pairs record addresses with 32-bit numbers in two maps, one for each direction, held in one
 * registry per process. token_for adds to both, resolve_token looks in one and drop_token removes
 * from both, under the same mutex, so the maps agree.
 */
#include "global/token.h"

#include <mutex>
#include <random>
#include <unordered_map>

namespace qrv {
namespace {

// Each process counts from a random start, so a token made elsewhere rarely names a record
// here by chance.
struct Registry {
  std::mutex mu;
  uint32_t last = std::random_device{}();
  std::unordered_map<uint32_t, void*> by_token;
  std::unordered_map<void*, uint32_t> by_record;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

uint32_t token_for(void* record) {
  if (record == nullptr) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.by_record.find(record);
  if (it != r.by_record.end()) return it->second;
  // 0 is skipped because it stands for no record, and a number still in use is passed over once
  // the counter has wrapped.
  do {
    ++r.last;
  } while (r.last == 0 || r.by_token.count(r.last) != 0);
  r.by_token[r.last] = record;
  r.by_record[record] = r.last;
  return r.last;
}

void* resolve_token(uint32_t token) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.by_token.find(token);
  return it == r.by_token.end() ? nullptr : it->second;
}

void drop_token(uint32_t token) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.by_token.find(token);
  if (it == r.by_token.end()) return;
  // Goes first, since it reads the record address through the iterator that the next erase
  // invalidates.
  r.by_record.erase(it->second);
  r.by_token.erase(it);
}

}  // namespace qrv
