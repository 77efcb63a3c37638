// Load and release of table modules, enqueue and dequeue, suspend and no operation.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "global/storage.h"
#include "task/qrvepctc/locate.h"
#include "task/qrvepctc/pctc.h"
#include "task/records/program_names.h"
#include "task/records/task_services.h"

namespace qrv {
namespace {

// Type of the task storage that holds one load's record. load_command asks for it, load_record
// searches for it, and release_command zeroes it before the storage is freed.
constexpr uint8_t kClassLoadRecord = 0xA7;
constexpr uint8_t kTypeImage = 0xE2;
constexpr uint32_t kHalfwordMax = 32768;
// The two lifetime values that enqueue_command accepts in its third argument; other values give
// INVREQ.
constexpr uint8_t kLifetimeUow = 232;
constexpr uint8_t kLifetimeTask = 233;

// Keeps the low 32 bits, because the definition holds the image address as a 32-bit area address;
// load_command widens it again with from_area_address.
uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Serialisation of a definition through the enqueue table: its 32-bit area address is the key.
uint8_t definition_lock(Command& c, ProgramEntry* p, uint8_t op) {
  // The enqueue and the dequeue must build the same four bytes, so both take them from the
  // definition's own address. The request only points at this local array, which lives until the
  // call has returned.
  uint8_t key[4];
  store_le32(key, area_address(p));
  TmpRequest r{};
  r.entry = key;
  r.key_class = 4;
  r.operation = op;
  r.function = kTmpEnqueue;
  c.anchor->kj_tmp(&r);
  return r.result;
}

// `element` is the address of the element header, not of the image behind it. Trace point 0 means
// that a failed free is not traced; a missing free routine counts as result 1.
void give_back(Command& c, uint32_t element, uint8_t trace_point) {
  StorageRequest r{};
  r.address.set_raw(element);
  r.type = kTypeImage;
  const int32_t result = c.anchor->kj_scpfree != nullptr ? c.anchor->kj_scpfree(&r) : 1;
  if (result != 0 && trace_point != 0) {
    const uint8_t a[4] = {'R', 'L', static_cast<uint8_t>(result), ' '};
    uint8_t b[4];
    store_be32(b, element);
    c.trace(c.sw(&RegionArea::storage_trace), 0x43, trace_point, 9, a, b);
  }
}

// The candidate files of table module `name` in `dir`: the trimmed name with ".mod" and
// ".MOD", then the same in lower case.
std::vector<std::string> table_candidates(const std::string& dir, std::string_view name) {
  // "TAB1" gives TAB1.mod, TAB1.MOD, tab1.mod and tab1.MOD, in that order. For a name without
  // upper case letters, such as "123", both spellings are equal and the duplicate test leaves two
  // files.
  const std::string given(trim_name(name));
  std::string lower = given;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<std::string> out;
  for (const std::string& base : {given, lower}) {
    for (const char* ext : {".mod", ".MOD"}) {
      std::string f = dir + "/" + base + ext;
      bool seen = false;
      for (const std::string& o : out) seen = seen || o == f;
      if (!seen) out.push_back(f);
    }
  }
  return out;
}

// Reads the module file of `name` into a KJ_SCPGET element of type X'E2' (raw bytes, never
// loaded as code) and records it in the definition. False: a condition is set.
bool read_table(Command& c, ProgramEntry* p, const char* name, bool halfword) {
  // Stays negative until a file is open, which is what ends the walk over the directories.
  int fd = -1;
  for (const std::string& dir : pc_state().path) {
    for (const std::string& file : table_candidates(dir, std::string_view(name, 8))) {
      struct stat st;
      if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    }
    // The first regular file ends the search of its directory even if it cannot be opened; the
    // walk then goes on with the next directory.
    if (fd >= 0) break;
  }
  if (fd < 0) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return false;
  }
  // Checked again on the open descriptor, since the path may have come to name another file after
  // the first stat. The upper limit leaves room for the element header that is added to the size
  // below.
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            st.st_size <= static_cast<off_t>(kMaxElementLength - sizeof(ElementHeader));
  if (!ok) {
    close(fd);
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(st.st_size);
  // Tested before storage is requested, so this exit has only the descriptor to close.
  if (halfword && size > kHalfwordMax) {
    close(fd);
    c.condition(kRespLengerr, kRcodeLengerr);
    return false;
  }
  StorageRequest r{};
  r.length.set(size + sizeof(ElementHeader));
  r.type = kTypeImage;
  if (c.anchor->kj_scpget != nullptr) c.anchor->kj_scpget(&r);
  else r.result = 1;
  const uint8_t on = c.sw(&RegionArea::command_trace) == 1 ? 1 : c.sw(&RegionArea::storage_trace);
  if (r.result != 0 || r.address.raw() == 0) {
    close(fd);
    const uint8_t a[4] = {'L', 'D', r.result, ' '};
    uint8_t b[4];
    store_be32(b, size);
    c.trace(on, 0x43, 0x81, 9, a, b);
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return false;
  }
  c.trace(on, 0x43, 0x80, 1, r.address.raw(), size);
  // The image begins behind the element header. The definition keeps this inner address, so
  // whoever frees the element must subtract the header size again.
  auto* image = reinterpret_cast<uint8_t*>(r.address.get()) + sizeof(ElementHeader);
  uint32_t done = 0;
  // pread may deliver less than asked: of 100 bytes, 60 may come first and 40 on the next pass,
  // read at offset 60. If the file has become shorter, the loop ends early and the size test below
  // fails.
  while (done < size) {
    const ssize_t n = pread(fd, image + done, size - done, done);
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  if (done != size) {
    give_back(c, r.address.raw(), 0);
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return false;
  }
  // The definition changes only after the whole file is read, so each failure above leaves it not
  // loaded.
  set_module_length(p, size);
  set_image_address(p, low32(image));
  set_load_state(p, kLoaded);
  return true;
}

// The definition of a load or release: null when a condition is set.
ProgramEntry* table_definition(Command& c, const char* name) {
  // lookup_definition receives only the vector, so the name has to be there before the call.
  std::memcpy(c.v->pc.name, name, 8);
  ProgramEntry* p = lookup_definition(*c.v);
  // The first matching reason wins: a disabled definition of kind 2 gives 2, not 9.
  uint32_t resp2 = 0;
  if (p == nullptr) resp2 = 1;
  else if (p->disabled == 1) resp2 = 2;
  else if (p->kind == 2) resp2 = 9;
  if (resp2 != 0) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, resp2);
    return nullptr;
  }
  return p;
}

// The task's load record of `name`, or null.
void* load_record(const Command& c, const char* name) {
  if (c.block == nullptr) return nullptr;
  for (TaskStorage* b = c.block->task_storage; b != nullptr; b = b->next) {
    // A record's data is just the 8-byte name. Several loads of one table leave several records,
    // and the first match in the chain is returned.
    if (b->header.type == kClassLoadRecord && std::memcmp(b->data(), name, 8) == 0) {
      return b->data();
    }
  }
  return nullptr;
}

}  // namespace

void load_command(Command& c) {
  ExecVector& v = *c.v;
  char name[8];
  if (!program_argument(c, name, true)) return;
  ProgramEntry* p = table_definition(c, name);
  if (p == nullptr) return;
  if (p->kind != 1) {
    c.condition(kRespPgmiderr, kRcodePgmiderr, 3);
    return;
  }
  // Bit 0x01 of option byte 4 selects a fullword length field. Without argument 4 no length is
  // returned, so the halfword limit does not apply.
  const bool halfword = c.has(4) && !(c.opt(4) & 0x01);
  if (definition_lock(c, p, kOpEnqUowWait) != kTmpDone) {
    c.condition(kRespError, 0);
    return;
  }
  // Decided only under the lock: a task that waited while another one read the table finds it
  // loaded and shares that image.
  const bool read_here = load_state(p) == kNotLoaded;
  if (read_here && !read_table(c, p, name, halfword)) {
    // From the successful enqueue on, each way out has to dequeue the definition.
    definition_lock(c, p, kOpDeqUow);
    return;
  }
  // The task's use is recorded first, so that a use count never stays raised without it.
  void* record = v.services->storage_get(8, kClassLoadRecord);
  if (record == nullptr) {
    // Undone only if this call read the image; otherwise it was there before and other tasks may
    // be using it.
    if (read_here) {
      give_back(c, image_address(p) - sizeof(ElementHeader), 0);
      set_image_address(p, 0);
      set_load_state(p, kNotLoaded);
    }
    definition_lock(c, p, kOpDeqUow);
    c.condition(kRespNostg, kRcodeNostg, 2);
    return;
  }
  std::memcpy(record, name, 8);
  set_use_count(p, static_cast<uint16_t>(use_count(p) + 1));
  // The held state lets release_command accept a task that has no load record of its own.
  if (c.opt(4) & 0x80) set_load_state(p, kHeld);
  // Address and length are taken while the definition is still locked, because a release after the
  // dequeue may clear them.
  void* image = from_area_address<uint8_t>(image_address(p));
  const uint32_t size = module_length(p);
  definition_lock(c, p, kOpDeqUow);

  if (uint8_t* field = c.arg(2)) std::memcpy(field, &image, sizeof image);
  if (uint8_t* field = c.arg(3)) std::memcpy(field, &image, sizeof image);
  if (uint8_t* field = c.arg(4)) {
    // The length is checked again here, because an image loaded earlier did not go through the
    // halfword test in read_table.
    if (c.opt(4) & 0x01) {
      store_be32(field, size);
    } else if (size < kHalfwordMax) {
      store_be16(field, static_cast<uint16_t>(size));
    } else {
      c.condition(kRespLengerr, kRcodeLengerr, 0);
    }
  }
}

void release_command(Command& c) {
  ExecVector& v = *c.v;
  char name[8];
  if (!program_argument(c, name, true)) return;
  ProgramEntry* p = table_definition(c, name);
  if (p == nullptr) return;
  if (load_state(p) == kNotLoaded) {
    c.condition(kRespInvreq, kRcodeInvreq, 6);
    return;
  }
  void* record = load_record(c, name);
  // A task without a load record may release only a held table.
  if (record == nullptr && load_state(p) != kHeld) {
    c.condition(kRespInvreq, kRcodeInvreq, 7);
    return;
  }
  if (definition_lock(c, p, kOpEnqUowWait) != kTmpDone) {
    c.condition(kRespError, 0);
    return;
  }
  // The count never goes below 0; the image goes when it is or becomes 0.
  uint16_t count = use_count(p);
  // A count of 2 becomes 1 and the image stays; 1 becomes 0 and it is freed; a count already 0 is
  // not lowered, and the image is freed as well.
  if (count > 0) set_use_count(p, --count);
  if (count == 0) {
    if (image_address(p) != 0) give_back(c, image_address(p) - sizeof(ElementHeader), 0x8D);
    set_image_address(p, 0);
    set_load_state(p, kNotLoaded);
  } else if (load_state(p) == kHeld) {
    set_load_state(p, kLoaded);
  }
  definition_lock(c, p, kOpDeqUow);
  if (record != nullptr) {
    // With the type cleared, load_record can no longer match this record.
    task_header(record)->type = 0;
    v.services->storage_free(record);
  }
}

void enqueue_command(Command& c) {
  if (c.missing(1)) return;
  // Declared outside the branch because `key` may point to it until the request at the end has
  // been made.
  uint8_t address[sizeof(void*)];
  const uint8_t* key;
  int32_t length;
  if (c.has(2)) {
    // Read as a signed halfword: X'FFFF' is -1 and is refused like 0. The limit of 255 lets the
    // length fit the one-byte key_class.
    length = static_cast<int16_t>(load_be16(c.arg(2)));
    if (length < 1 || length > 255) {
      c.condition(kRespLengerr, kRcodeLengerr, 1);
      return;
    }
    key = c.arg(1);
  } else {
    // The area itself names the resource: its address, the same from every call site.
    void* a = c.arg(1);
    std::memcpy(address, &a, sizeof a);
    key = address;
    length = sizeof address;
  }
  // Without a lifetime argument the enqueue or dequeue is for the unit of work.
  bool task = false;
  if (const uint8_t* lifetime = c.arg(3)) {
    const int32_t l = static_cast<int32_t>(load_be32(lifetime));
    if (l == kLifetimeTask) {
      task = true;
    } else if (l != kLifetimeUow) {
      c.condition(kRespInvreq, kRcodeInvreq);
      return;
    }
  }
  uint8_t op;
  // This function code selects a dequeue; the others enqueue. Option bit 0x10 picks the operation
  // that does not wait, and a busy result becomes ENQBUSY below.
  if (c.fn == 0x1206) {
    op = task ? kOpDeqTask : kOpDeqUow;
  } else if (c.opt(6) & 0x10) {
    op = task ? kOpEnqTask : kOpEnqUow;
  } else {
    op = task ? kOpEnqTaskWait : kOpEnqUowWait;
  }
  TmpRequest r{};
  r.entry = const_cast<uint8_t*>(key);
  r.key_class = static_cast<uint8_t>(length);
  r.operation = op;
  r.function = kTmpEnqueue;
  c.rc = c.anchor->kj_tmp != nullptr ? c.anchor->kj_tmp(&r) : 0;
  // The zeroed request has no result of its own, so without the service one is set here that leads
  // to the ERROR condition.
  if (c.anchor->kj_tmp == nullptr) r.result = kTmpInvalidOperation;
  switch (r.result) {
    case kTmpDone: break;
    case kTmpBusy: c.condition(kRespEnqbusy, 0); break;
    case kTmpModeMismatch: c.condition(kRespInvreq, kRcodeInvreq, 2); break;
    default: c.condition(kRespError, 0); break;
  }
}

void suspend_command(Command& c) {
  const uint8_t on = c.sw(&RegionArea::request_trace);
  c.trace(on, 0x43, 0x09, 1, "Suspend ");
  if (sched_yield() != 0) {
    c.condition(kRespError, 0);
    c.trace(on, 0x43, 0x0A, 9, "Suspend ");
  }
}

void noop_command(Command& c) {
  c.trace(c.sw(&RegionArea::request_trace), 0x43, 0x0B, 1, "NoOp    ");
}

}  // namespace qrv
