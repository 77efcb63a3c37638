// QRVEFCOP: opens and closes the data files of one task process. Loaded by the name
// "qrvefcop.dll" around every call and cancelled after it, so it keeps nothing: what it
// changes lives in the installed file definition and the process file entry.
//
// An open finds the file's physical name through its file definition record and ZJFILEP,
// reads the file's attributes, reconciles them with the definition, finds the key the
// definition reads by, and opens the file for input and output. Every failure is ILLOGIC
// with a two-character code in response-code bytes 1 and 2.
#include <cstdlib>
#include <cstring>
#include <string>

#include "global/records/tmp_records.h"
#include "platform/common/export.h"
#include "platform/names/names.h"
#include "resource/filectl/fc_util.h"
#include "resource/qrvefcop/file_name.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"
#include "task/records/exec_vector.h"

namespace {

using namespace qrv;
using namespace qrv::fc;

constexpr char kUnresolved[2] = {'3', '5'};
constexpr char kMismatch[2] = {'3', '9'};
constexpr char kNotOpenCode[2] = {'4', '1'};

struct Opener {
  View view;
  ExecVector* v;
  FileRequestBlock* f;
  FileDefinition* d;
  ProcessFileEntry* e;
  rfh::ControlBlock* cb;
  std::string path;  // the resolved name while the call runs

  void fail(const char code[2]) { view.illogic_code(code); }
  void fail_status() { view.illogic_code(cb->status); }

  // The base file's definition of a path, through KJ_TMP.
  FileDefinition* base() {
    if (view.anchor == nullptr || view.anchor->kj_tmp == nullptr) return nullptr;
    TmpRequest r{};
    std::memcpy(r.key, e->file_name, 8);
    r.function = kTmpFiles;
    r.operation = kOpFind;
    view.anchor->kj_tmp(&r);
    view.trace(view.file_switch(), 0x62, 0x18, 1, r.key);
    return r.result == kTmpDone ? static_cast<FileDefinition*>(r.entry) : nullptr;
  }

  // The organisation (0, 1, 2) of the file the definition reads; for a path the base's.
  bool organisation(bool* base_es) {
    *base_es = false;
    if (d->kind != kFilePath) {
      e->organisation = d->kind;
      return true;
    }
    FileDefinition* b = base();
    if (b == nullptr) return false;
    e->organisation = b->kind;
    *base_es = b->kind == kFileEntrySequenced;
    return true;
  }

  // The physical name: the file definition record, then the naming rules. The definition
  // file is closed and qrverdio cancelled on every path.
  bool resolve() {
    rd::FileRec rec{};
    {
      rd::RdClient rdio;
      if (rdio.call(rd::kOpenRead) != rd::kDone) {
        view.trace(view.file_switch(), 0x62, 0x51, 9, e->file_name);
        return false;
      }
      std::string_view group(d->group_or_remote, 8);
      std::string_view name(e->file_name, 8);
      if (rdio.call(rd::kReadKey, rd::make_key(group, 3, name)) != rd::kDone) {
        view.trace(view.file_switch(), 0x62, 0x50, 9, e->file_name);
        return false;
      }
      std::memcpy(&rec, rdio.area(), sizeof rec);
    }
    const char* zj = std::getenv("ZJFILEP");
    const bool set = zj != nullptr && zj[0] != '\0' && zj[0] != ' ';
    std::string name;
    if (!data_file_name(std::string_view(reinterpret_cast<const char*>(rec.dsname), 255),
                        std::string_view(reinterpret_cast<const char*>(rec.dsname2), 16),
                        std::string_view(e->file_name, 8), set, &name)) {
      view.trace(view.file_switch(), 0x62, 0x13, 9, e->file_name);
      return false;
    }
    if (names::locate(name, &path) != names::kFound) {
      view.trace(view.file_switch(), 0x62, 0x13, 9, e->file_name);
      return false;
    }
    return path.size() <= names::kMaxName;
  }

  // The key of the file that the definition reads by.
  void key_number(bool base_es) {
    uint32_t offset;
    uint32_t length;
    const uint16_t pos = d->key_position.get();
    if (d->kind == kFilePath) {
      offset = base_es ? pos + 3u : (pos > 0 ? pos - 1u : 0u);
      length = d->key_length.get();
    } else if (e->organisation == kFileEntrySequenced) {
      offset = 0;
      length = 4;
    } else {
      offset = pos > 0 ? pos - 1u : 0u;
      length = d->key_length.get();
    }
    rfh::KeySpec keys[rfh::kMaxAlternateKeys + 1];
    const int count = rfh::read_key_definitions(e->key_definitions, keys, 4);
    // X'28' the key looked for, X'29' each key examined, X'2A' the key number found
    // (X'FFFFFFFF' for none) and the file's key count.
    view.trace(view.file_switch(), 0x62, 0x28, 2, offset, length);
    int found = -1;
    for (int n = 0; n < count && found < 0; ++n) {
      view.trace(view.file_switch(), 0x62, 0x29, 2, keys[n].offset, keys[n].length);
      if (keys[n].offset == offset && keys[n].length == length) found = n;
    }
    view.trace(view.file_switch(), 0x62, 0x2A, 2, static_cast<uint32_t>(found),
               static_cast<uint32_t>(count));
    if (found < 0) return fail(kMismatch);
    d->key_number = static_cast<uint8_t>(found);
  }

  void prepare(uint8_t organisation) {
    cb->organisation = organisation;
    cb->access_mode = 0x88;
    cb->recording_mode = organisation == rfh::kRelative ? 0 : 1;
    rfh::set_name(cb, path.c_str(), path.size());
    cb->record_area = e->record_buffer;
    cb->key_definitions = organisation == rfh::kRelative ? nullptr : e->key_definitions;
  }

  void open() {
    bool base_es = false;
    if (!organisation(&base_es)) return fail(kUnresolved);
    if (cb->open_mode != rfh::kModeNotOpen) return key_number(base_es);
    if (!resolve()) return fail(kUnresolved);
    if (e->organisation != kFileRelative) {
      prepare(rfh::kIndexed);
      fh(view, rfh::kFileInformation, cb);
      if (!status_ok(*cb)) return fail_status();
      view.trace(view.file_switch(), 0x62, 0x20, 2, rfh::max_length(*cb), rfh::min_length(*cb));
      uint16_t max = rfh::max_length(*cb);
      uint16_t min = rfh::min_length(*cb);
      if (d->record_format == 0 && d->kind != kFilePath && max != min) return fail(kMismatch);
      if (e->organisation != kFileKeySequenced && e->organisation != kFileEntrySequenced) {
        return fail(kMismatch);
      }
      const uint16_t cut = e->organisation == kFileEntrySequenced ? 4 : 0;
      max = max >= cut ? static_cast<uint16_t>(max - cut) : 0;
      min = min >= cut ? static_cast<uint16_t>(min - cut) : 0;
      if (d->record_length.get() == 0) {
        d->record_length.set(max);
        d->min_record_length.set(min);
        d->record_format = max == min ? 0 : 1;
      } else if (cb->format != rfh::kFormatNoLengthCheck &&
                 (max != d->record_length.get() || min != d->min_record_length.get())) {
        return fail(kMismatch);
      }
      view.trace(view.file_switch(), 0x62, 0x21, 2, d->record_length.get(),
                 d->min_record_length.get());
      key_number(base_es);
      if (view.resp() != 0) return;
    } else {
      prepare(rfh::kRelative);
      rfh::set_max_length(cb, d->record_length.get());
      rfh::set_min_length(cb, d->record_length.get());
    }
    e->request_chain = nullptr;
    e->lock_count = 0;
    std::memset(e->last_positioner, 0xFF, 4);
    cb->access_mode = 0x88;
    cb->open_mode = rfh::kModeNotOpen;
    cb->flags24 = rfh::kFlags24Open;
    cb->flags25 = rfh::kFlags25Open;
    cb->byte33 = 0x80;
    rfh::set_current_length(cb, rfh::max_length(*cb));
    cb->byte92 = 0x80;
    view.trace(view.file_switch(), 0x62, 0x30, 1, e->file_name);
    fh(view, rfh::kOpenInputOutput, cb);
    if (!status_ok(*cb)) fail_status();
  }

  void close() {
    view.trace(view.file_switch(), 0x62, 0x40, 1, e->file_name);
    if (cb->open_mode == rfh::kModeNotOpen) return fail(kNotOpenCode);
    fh(view, rfh::kClose, cb);
    if (!status_ok(*cb)) return fail_status();
    cb->open_mode = rfh::kModeNotOpen;
    e->record_buffer = nullptr;
    cb->record_area = nullptr;
    e->request_chain = nullptr;
    e->lock_count = 0;
    std::memset(e->last_positioner, 0xFF, 4);
  }
};

}  // namespace

QRV_EXPORT int32_t QRVEFCOP(ExecVector* v, FileRequestBlock* f) {
  if (v == nullptr || f == nullptr || v->eib == nullptr || f->definition == nullptr ||
      f->entry == nullptr || f->fhcb == nullptr) {
    return 0;
  }
  Opener op{};
  op.view.eib = v->eib;
  op.view.anchor = v->anchor;
  op.view.area = vector_area(*v);
  op.v = v;
  op.f = f;
  op.d = f->definition;
  op.e = f->entry;
  op.cb = f->fhcb;
  uint8_t in[8] = {'F', 'C', 'O', 'P'};
  set_be32(in + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op.d)));
  op.view.trace(op.view.file_switch(), 0x62, 0, 3, in);
  op.view.trace(op.view.file_switch(), 0x62, 1, 2, op.d->name);
  if (function_of(*f) == kInternalClose) {
    op.close();
  } else {
    op.open();
  }
  // The handler copied the name at open; nothing may point into this module's storage
  // once it is cancelled.
  op.cb->file_name = nullptr;
  uint8_t out[8] = {'F', 'C', 'O', 'P', 0, v->eib->eibresp[3]};
  op.view.trace(op.view.file_switch(), 0x62, 2, 4, out);
  return 0;
}
