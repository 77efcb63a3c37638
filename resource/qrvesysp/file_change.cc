// The file change: attributes, enablement, and the open and close of a file in every task
// process of the region (the close reaches the others through the participant mechanism).
#include <cstring>
#include <vector>

#include "global/records/file_definition.h"
#include "resource/qrvesysp/sysp.h"
#include "task/records/dispatcher.h"

namespace qrv::sysp {

namespace {

constexpr uint32_t kOpenCloseElement = 152;
constexpr uint8_t kElementOpen = 1;
constexpr uint8_t kElementClose = 2;

// The installed paths over base file `d`.
std::vector<FileDefinition*> paths_of(Command& c, const FileDefinition* d) {
  std::vector<FileDefinition*> out;
  // The browse starts from a key of eight zero bytes, and the key of each entry found becomes the
  // start of the next request. It ends at the first result other than kTmpDone or at a null entry.
  char name[8] = {};
  for (;;) {
    TmpRequest r{};
    std::memcpy(r.key, name, 8);
    r.function = kTmpFiles;
    r.operation = kOpBrowse;
    r.key_class = kKeyClass1;
    c.anchor->kj_tmp(&r);
    if (r.result != kTmpDone || r.entry == nullptr) return out;
    std::memcpy(name, r.key, 8);
    auto* p = static_cast<FileDefinition*>(r.entry);
    // The pointers kept are the table's entries themselves, so a state that change_file sets
    // through them changes the installed path.
    if (p->kind == kFilePath && std::memcmp(p->base_name, d->name, 8) == 0) out.push_back(p);
  }
}

// This process's participant entry gets the element; answers bytes 1 to 3 (0: done).
uint32_t local_element(Command& c, const FileDefinition* d, uint8_t what) {
  uint8_t el[kOpenCloseElement] = {};
  el[0] = 1;
  el[kParticipantComponent] = kComponentFiles;
  el[0x0a] = what;
  el[kParticipantWantsAnswers] = 1;
  std::memcpy(el + 0x10, d->name, 8);
  dispatch_participant(c.v, el);
  // The dispatcher's answer is read from the same element it was given. The three bytes form one
  // number, high byte first: 0, 1 and 2 give 258.
  return (uint32_t{el[1]} << 16) | (uint32_t{el[2]} << 8) | el[3];
}

// The other task processes close the file; their answers are awaited while this process
// serves its own queue. The outcome of the last answer.
uint8_t close_elsewhere(Command& c, const FileDefinition* d) {
  uint8_t el[kOpenCloseElement] = {};
  auto* h = reinterpret_cast<ElementHeader*>(el);
  h->type = 1;
  h->length.set(kOpenCloseElement);
  el[kParticipantComponent] = kComponentFiles;
  el[0x0a] = kElementClose;
  el[kParticipantWantsAnswers] = 1;
  std::memcpy(el + 0x10, d->name, 8);
  TmpRequest r{};
  r.function = kTmpParticipants;
  r.operation = kOpPartSend;
  r.entry = el;
  c.anchor->kj_tmp(&r);
  // While answers are due, each turn first serves the requests waiting for this process, so
  // another process that needs its answer is not held up by this wait. The request is rebuilt from
  // zero before each collect, so nothing of the previous result carries over.
  while (r.result == kTmpAnswersDue) {
    serve_participants(c.v);
    r = TmpRequest{};
    r.function = kTmpParticipants;
    r.operation = kOpPartCollect;
    c.anchor->kj_tmp(&r);
  }
  return r.result == kTmpDone ? r.key_class : 0;
}

void closed(FileDefinition* f) {
  f->open_state = kFileClosed;
  // Just an enabled file drops to unenabled; a disabled one keeps its state. The open step relies
  // on this difference, as it enables again only a file found unenabled.
  if (f->enable_state == kFileEnabled) f->enable_state = kFileUnenabled;
}

}  // namespace

void change_file(Sysp& s) {
  Command& c = s.c;
  if (c.missing(1)) return;
  void* extension = nullptr;
  uint8_t* e = locate(s, kFiles, 1, &extension);
  if (e == nullptr) return;
  auto* d = reinterpret_cast<FileDefinition*>(e);
  auto* pfe = static_cast<ProcessFileEntry*>(extension);
  // This refusal and the one for a path without its base come before any take, so they may return
  // directly.
  if (d->kind == kFileRemote) {
    s.invreq(1);
    return;
  }
  FileDefinition* base = nullptr;
  if (d->kind == kFilePath) {
    base = reinterpret_cast<FileDefinition*>(find(c, kFiles, d->base_name));
    if (base == nullptr) {
      s.fail(kRespFilenotfound, 1111, 0x0C);
      s.rcode_text("NO-PRI");
      return;
    }
    take(c, base);
  }
  // A path holds its base as well, taken first. From here on the function must not return early: a
  // failure sets stop, the later steps skip themselves, and control reaches the give_back calls at
  // the end.
  take(c, d);

  std::vector<uint16_t> codes;
  std::vector<uint32_t> values;
  bool attributes = false;
  bool passed = true;
  walk(c.arg(2), [&](const Option& o) {
    const uint32_t v = value32(o);
    uint32_t refused = 0;
    auto only = [&](std::initializer_list<uint32_t> ok, uint32_t word) {
      for (uint32_t x : ok) {
        if (v == x) return;
      }
      refused = word;
    };
    switch (o.code) {
      case 5: only({41, 42}, 4); attributes = true; break;
      case 36: only({39, 40}, 5); attributes = true; break;
      case 37: only({340, 341, 342}, 6); break;
      case 60: only({43, 44}, 7); attributes = true; break;
      case 66: only({27}, 8); attributes = true; break;
      // Any value passes, but the option still counts as an attribute, so the file has to be
      // closed and not enabled.
      case 67: attributes = true; break;
      // Value 31 is applied with the attributes and needs a closed file; 32 is applied on its own,
      // before the close step.
      case 76: only({31, 32}, 9); attributes = attributes || v == 31; break;
      case 77: only({23, 24}, 17); break;
      // Refused for every value: 23 for 48 or 49, 24 for the rest.
      case 85: refused = v == 48 || v == 49 ? 23 : 24; break;
      case 121: only({0}, 11); break;
      case 124: only({0}, 36); break;
      case 143: only({18, 19}, 16); break;
      case 169: only({35, 36}, 12); attributes = true; break;
      case 203: only({1}, 13); attributes = true; break;
      case 211: only({100}, 33); attributes = true; break;
      case 237: only({37, 38}, 14); attributes = true; break;
      default: refused = kUnknownOption; break;
    }
    if (refused != 0) {
      s.invreq(refused);
      passed = false;
      return false;
    }
    codes.push_back(o.code);
    values.push_back(v);
    return true;
  });
  // Answers whether the code was given and sets *v to its last value. For an absent code *v keeps
  // what an earlier call left there, so v may be read only after a true answer.
  auto value = [&](uint16_t code, uint32_t* v) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == code) *v = values[i];
    }
    for (uint16_t x : codes) {
      if (x == code) return true;
    }
    return false;
  };

  uint32_t v = 0;
  // The steps run in a fixed order, whatever the order in the list: close, disable, attributes,
  // open, enable. An open, enabled file given 143 as 19, 77 as 24 and 5 as 42 is therefore closed,
  // then disabled, and then meets both conditions for the attribute change.
  bool stop = !passed;
  if (!stop && value(76, &v) && v == 32) d->switch_76 = 1;
  if (!stop && value(143, &v) && v == 19) {
    const uint32_t task = c.block != nullptr ? c.block->task_number : 0;
    if (d->open_state == kFileClosed) {
      if (d->enable_state == kFileEnabled) d->enable_state = kFileUnenabled;
    } else if (pfe != nullptr && pfe->owning_task == task &&
               (pfe->modified == 1 || pfe->lock_count != 0)) {
      s.invreq(21);
      stop = true;
    } else {
      // Closing a base file takes the paths over it along; closing a path leaves its base as it
      // is.
      const std::vector<FileDefinition*> paths =
          d->kind == kFilePath ? std::vector<FileDefinition*>{} : paths_of(c, d);
      d->open_state = kFileClosing;
      for (FileDefinition* p : paths) p->open_state = kFileClosing;
      local_element(c, d, kElementClose);
      const uint8_t outcome = close_elsewhere(c, d);
      for (FileDefinition* p : paths) closed(p);
      closed(d);
      // The states are already set to closed at this point, so a nonzero outcome reports the error
      // and stops the later steps but does not bring the file back to open.
      if (outcome != 0) {
        s.fail(kRespIoerr, outcome, kRcIoerr);
        stop = true;
      }
    }
  }
  if (!stop && value(77, &v) && v == 24) d->enable_state = 1;
  if (!stop && attributes) {
    if (d->open_state != kFileClosed) {
      s.invreq(2);
      stop = true;
    } else if (d->enable_state != 1 && d->enable_state != 2) {
      s.invreq(3);
      stop = true;
    } else {
      if (value(5, &v)) d->write_refused = v == 42 ? 1 : 0;
      if (value(36, &v)) d->browse_refused = v == 40 ? 1 : 0;
      if (value(60, &v)) d->delete_refused = v == 44 ? 1 : 0;
      if (value(76, &v) && v == 31) d->switch_76 = 0;
      if (value(169, &v)) d->read_refused = v == 36 ? 1 : 0;
      if (value(237, &v)) d->update_refused = v == 38 ? 1 : 0;
    }
  }
  if (!stop && value(143, &v) && v == 18) {
    if (d->open_state != kFileClosed) {
      s.invreq(2);
      stop = true;
    } else {
      // kFileOpening on the base marks that this command is opening it. The tests after the call
      // rely on that mark, so a base that was already open keeps its state whether the path opens
      // or fails.
      if (base != nullptr && base->open_state != kFileOpen) base->open_state = kFileOpening;
      d->open_state = kFileOpening;
      const uint32_t failed = local_element(c, d, kElementOpen);
      if (failed == 0) {
        if (base != nullptr && base->open_state == kFileOpening) {
          base->open_state = kFileOpen;
          if (base->enable_state == kFileUnenabled) base->enable_state = kFileEnabled;
        }
        d->open_state = kFileOpen;
        // An open enables a file that was merely unenabled; one that was explicitly disabled stays
        // so until 77 is given as 23.
        if (d->enable_state == kFileUnenabled) d->enable_state = kFileEnabled;
      } else {
        if (base != nullptr && base->open_state == kFileOpening) base->open_state = kFileClosed;
        closed(d);
        s.fail(kRespIoerr, failed, kRcIoerr);
        stop = true;
      }
    }
  }
  if (!stop && value(77, &v) && v == 23) {
    if (d->enable_state == 3) {
      s.invreq(22);
    } else if (d->enable_state == kFileEnabled) {
      s.invreq(3);
    } else {
      d->enable_state = kFileEnabled;
    }
  }
  if (base != nullptr) give_back(c, base);
  give_back(c, d);
}

}  // namespace qrv::sysp
