/*
 * Keeps terminals, connections and sessions in one hashed table under their 4-character ids, and
 * puts some of them on a connection list and in two name indexes too. An add checks the image
 * before it gets storage, makes a connection's sessions, and only then makes the entry itself
 * findable. A delete makes its refusals first and then takes the entry out of every chain before
 * its storage goes back. Session names come from one counter in the region area, which all
 * connections share.
 */
#include "global/tmp/terminals.h"

#include <cstdio>
#include <cstring>

#include "global/chain.h"
#include "global/storage.h"
#include "global/tmp/tables.h"

namespace qrv::tmp {
namespace {

Table terminal_index(RegionArea* area) {
  Table t;
  t.hashed = area->terminal_table.get();
  t.index = key_index(kKeyClass0);
  return t;
}
Table name_index(RegionArea* area) {
  Table t;
  t.hashed = area->connection_name_index.get();
  t.index = key_index(kKeyClass2);
  return t;
}
Table alias_index(RegionArea* area) {
  Table t;
  t.hashed = area->connection_alias_index.get();
  t.index = key_index(kKeyClass3);
  return t;
}

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
ElementHeader* as_element(void* p) { return static_cast<ElementHeader*>(p); }

// A connection joins whatever its binding; another entry joins only when it is bound and not
// remote. State 2 with binding 0, for example, stays in the id table alone. Add and delete both
// ask this, so state and binding must not change in between, or the unlinking would not match the
// linking.
bool joins_lists(const TerminalEntry* e) {
  return e->state == kTermStateConnection || (e->binding != 0 && e->state != kTermStateRemote);
}

// The checks on an image before an add or a re-chain.
uint8_t check_image(RegionArea* area, const TerminalEntry* image) {
  if (empty_name(image->id, 4)) return kTmpNoTerminalId;
  if (find(terminal_index(area), bytes(image->id), kKeyClass0) != nullptr) return kTmpAlreadyThere;
  // State 1, remote entries and binding 2 may come without a netname, and then a duplicate name is
  // not looked for either.
  const bool needs_name = !(image->state == 1 || image->state == kTermStateRemote || image->binding == 2);
  if (needs_name) {
    if (empty_name(image->netname, 8)) return kTmpNoName;
    if (find(name_index(area), bytes(image->netname), kKeyClass2) != nullptr) return kTmpNameTaken;
  }
  if (image->state == kTermStateConnection) {
    if (empty_name(image->alias, 8)) return kTmpNoAlias;
    if (find(alias_index(area), bytes(image->alias), kKeyClass3) != nullptr) return kTmpNameTaken;
  }
  return kTmpDone;
}

void index_entry(RegionArea* area, TerminalEntry* e) {
  // The links are cleared before the test, because an entry copied from an image can carry link
  // values that mean nothing here.
  e->connection_link.clear();
  e->name_link.clear();
  e->alias_link.clear();
  if (!joins_lists(e)) return;
  chain_append<0x20>(area->connection_list, as_element(e));
  if (!empty_name(e->netname, 8)) insert(name_index(area), as_element(e), kKeyClass2);
  if (!empty_name(e->alias, 8)) insert(alias_index(area), as_element(e), kKeyClass3);
}

void unindex_entry(RegionArea* area, TerminalEntry* e) {
  chain_unlink<0x20>(area->connection_list, as_element(e));
  // These tests mirror index_entry: a blank name was never put in an index, so there is nothing to
  // take out.
  if (!empty_name(e->netname, 8)) remove(name_index(area), as_element(e), kKeyClass2);
  if (!empty_name(e->alias, 8)) remove(alias_index(area), as_element(e), kKeyClass3);
}

// The next session name: "-" and three digits from the counter, which counts down from 999
// and starts again at 999 after 1.
void next_session_name(RegionArea* area, char out[4]) {
  uint32_t last = area->session_counter.get();
  // A counter of 2 gives 1, and 1 gives 999. Values outside the range, such as 0, also lead to
  // 999, so the number always fits three digits.
  uint32_t n = (last <= 1 || last > 999) ? 999 : last - 1;
  area->session_counter.set(n);
  char text[8];
  std::snprintf(text, sizeof text, "-%03u", n);
  // Exactly four characters are copied, so the name has no terminating zero.
  std::memcpy(out, text, 4);
}

void free_messages(RegionArea* area, Ptr32<ElementHeader>& head) {
  while (ElementHeader* m = chain_pop_front<4>(head)) region_release(area, m);
}

}  // namespace

// Sessions are in the same table, so the result may be one; check its state before using it as a
// terminal or connection. With no table, every id counts as not found.
TerminalEntry* terminal_lookup(RegionArea* area, const char* id4) {
  if (area->terminal_table.get() == nullptr) return nullptr;
  return reinterpret_cast<TerminalEntry*>(find(terminal_index(area), bytes(id4), kKeyClass0));
}

uint8_t make_sessions(RegionArea* area, ConnectionEntry* c, bool at_least_one) {
  uint32_t count = c->session_count;
  if (count == 0 && at_least_one) count = 1;
  Ptr32<SessionEntry>* tail = &c->base.sessions;
  uint8_t number = 0;
  // Finds the last link and the last number, so that sessions added later continue the row: after
  // 1, 2, 3 the next is 4.
  for (SessionEntry* s = tail->get(); s != nullptr; s = s->next.get()) {
    tail = &s->next;
    number = s->number;
  }
  SessionEntry* made = nullptr;  // the first one made here
  for (uint32_t i = 0; i < count; ++i) {
    char name[4];
    int tries = 0;
    do {
      // Ends at a free name or after 999 taken ones. A free name on the last attempt leaves tries
      // at 998, so 999 means that the whole range is in use.
      next_session_name(area, name);
    } while (terminal_lookup(area, name) != nullptr && ++tries < 999);
    auto* s = tries >= 999 ? nullptr
                           : reinterpret_cast<SessionEntry*>(region_get(area, kSessionEntryLength, kTypeSession));
    if (s == nullptr) {
      // Nothing added: the sessions made so far go back.
      for (SessionEntry* m = made; m != nullptr;) {
        SessionEntry* next = m->next.get();
        remove(terminal_index(area), as_element(m), kKeyClass0);
        region_release(area, as_element(m));
        m = next;
      }
      tail->clear();
      return kTmpNoStorage;
    }
    std::memset(reinterpret_cast<uint8_t*>(s) + sizeof(ElementHeader), 0,
                kSessionEntryLength - sizeof(ElementHeader));
    std::memcpy(s->id, name, 4);
    s->connection.set(c);
    s->number = ++number;
    s->state = kTermStateSession;
    // Inserted at once, so that the lookup for the next session sees this name as taken.
    insert(terminal_index(area), as_element(s), kKeyClass0);
    tail->set(s);
    tail = &s->next;
    if (made == nullptr) made = s;
  }
  return kTmpDone;
}

// The request's entry is the caller's image on the way in and the region's own copy on the way
// out; a refusal leaves it pointing at the image.
void terminal_add(RegionArea* area, TmpRequest* request) {
  const auto* image = static_cast<const TerminalEntry*>(request->entry);
  uint8_t check = check_image(area, image);
  if (check != kTmpDone) {
    request->result = check;
    return;
  }
  uint32_t length = kTerminalEntryLength;
  if (image->state == kTermStateConnection) {
    length = kConnectionEntryLength;
  } else if (image->binding != 0 || image->state == kTermStateRemote) {
    length = kBoundEntryLength;
  }
  auto* e = reinterpret_cast<TerminalEntry*>(region_get(area, length, kTypeTerminalPcb));
  if (e == nullptr) {
    request->result = kTmpNoStorage;
    return;
  }
  // An image shorter than the entry (its header does not say the longer length) fills the
  // part every image has; the rest starts zero.
  uint32_t copied = image->header.length.get() >= length ? length
                    : image->state == kTermStateConnection ? kConnectionEntryLength
                                                           : kTerminalEntryLength;
  // A connection image is copied at full length even if its header says less, so the caller must
  // supply a buffer of that size.
  std::memset(reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader), 0, length - sizeof(ElementHeader));
  std::memcpy(reinterpret_cast<uint8_t*>(e) + sizeof(ElementHeader), bytes(image) + sizeof(ElementHeader),
              copied - sizeof(ElementHeader));
  e->header.link.clear();
  if (e->state == kTermStateConnection) {
    auto* c = reinterpret_cast<ConnectionEntry*>(e);
    // The image's pointers are dropped first; otherwise make_sessions would walk the caller's
    // chain instead of starting at number 1.
    c->base.sessions.clear();
    c->waiters.clear();
    if (make_sessions(area, c, false) != kTmpDone) {
      region_release(area, as_element(e));
      request->result = kTmpNoStorage;
      return;
    }
  }
  // A remote entry never joins the connection list, so this field keeps what the image held.
  if (e->state != kTermStateRemote) e->connection_link.clear();
  if (e->binding == 0) area->unbound_terminal = 0;
  insert(terminal_index(area), as_element(e), kKeyClass0);
  if (joins_lists(e)) {
    index_entry(area, e);
  } else {
    e->name_link.clear();
    e->alias_link.clear();
  }
  request->entry = e;
  request->result = kTmpDone;
}

void terminal_delete(RegionArea* area, TmpRequest* request) {
  auto* e = terminal_lookup(area, request->key);
  if (e == nullptr) {
    request->result = kTmpNotFound;
    return;
  }
  if (e->state == kTermStateSession) {
    request->result = kTmpInvalidOperation;
    return;
  }
  if (e->state == kTermStateConnection) {
    auto* c = reinterpret_cast<ConnectionEntry*>(e);
    // All refusals come before the first removal, so a refused delete leaves the connection and
    // its sessions whole.
    if (e->elements || c->waiters) {
      request->result = kTmpBusy;
      return;
    }
    for (SessionEntry* s = e->sessions.get(); s != nullptr; s = s->next.get()) {
      if (s->owner_pid.get() != 0) {
        request->result = kTmpTerminalInUse;
        return;
      }
    }
    for (SessionEntry* s = e->sessions.get(); s != nullptr;) {
      SessionEntry* next = s->next.get();
      remove(terminal_index(area), as_element(s), kKeyClass0);
      free_messages(area, s->messages);
      region_release(area, as_element(s));
      s = next;
    }
  }
  remove(terminal_index(area), as_element(e), kKeyClass0);
  if (joins_lists(e)) unindex_entry(area, e);
  region_release(area, as_element(e));
  request->entry = nullptr;
  request->result = kTmpDone;
}

void terminal_rechain(RegionArea* area, TmpRequest* request) {
  auto* block = static_cast<TerminalEntry*>(request->entry);
  uint8_t check = check_image(area, block);
  if (check != kTmpDone) {
    request->result = check;
    return;
  }
  TableDescriptor* d = area->terminal_table.get();
  // The block must be on the chain that starts at the descriptor's own header link. The check
  // above has already shown that its id cannot be found through the buckets.
  if (chain_unlink<4>(d->header.link, as_element(block)) != kChainOk) {
    request->result = kTmpNotFound;
    return;
  }
  insert(terminal_index(area), as_element(block), kKeyClass0);
  if (joins_lists(block)) index_entry(area, block);
  request->result = kTmpDone;
}

}  // namespace qrv::tmp
