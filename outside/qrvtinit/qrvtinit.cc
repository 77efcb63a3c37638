// QRVTINIT: terminal initialisation of the front end.
#include "global/calls/qrvtinit.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "global/records/region_area.h"
#include "global/storage.h"
#include "global/records/tmp_records.h"
#include "global/records/tmp_request.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "outside/qrv0cfg/region_name.h"
#include "global/calls/msgblock.h"
#include "outside/qrvtinit/terminal_id.h"
#include "platform/common/export.h"
#include "platform/loader/loader.h"
#include "global/calls/qrv0utl.h"
#include "region/skeleton/command_line.h"
#include "terminal/engine/colour_table.h"

using namespace qrv;
using namespace qrv::tinit;

namespace {

// What parse makes of the command line. The character fields are blank padded and have no
// terminator; without /r the region name stays blank, and without /s the size is 24 by 80.
struct Options {
  char region[8];
  int rows = 24;
  int columns = 80;
  bool id_given = false;
  char id[4];
  bool transaction_given = false;
  char transaction[4];
};

// Rows and columns must match as a pair: 27 by 132 is accepted, 24 by 132 is not, though both
// numbers occur in the list.
bool supported(int rows, int columns) {
  static const int kSizes[][2] = {{12, 40}, {24, 80}, {32, 80}, {43, 80}, {27, 132}, {60, 80}};
  for (const auto& s : kSizes) {
    if (s[0] == rows && s[1] == columns) return true;
  }
  return false;
}

// A name that may become part of a path or a key: letters and digits only.
bool plain_name(const std::string& s, size_t max) {
  // An empty value is refused too, so a bare "/t" is an error and not a blank identifier.
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Fills the field with blanks behind the text: "AB" in a width of 4 gives "AB  ". Longer text
// would be cut, but parse checks the length with plain_name first.
void pad(char* field, size_t width, const std::string& s) {
  std::memset(field, ' ', width);
  std::memcpy(field, s.data(), s.size() < width ? s.size() : width);
}

// False on a word that is no switch of the program, or a bad value.
bool parse(const char* parameter, Options* o) {
  std::memset(o->region, ' ', 8);
  std::memset(o->id, ' ', 4);
  std::memset(o->transaction, ' ', 4);
  skel::CommandReader reader({"qrvterm [/r<region>] [/s<rows>x<columns>] [/t<id>] [/i<transaction>]"});
  bool sized = false;
  const bool read = reader.read(parameter != nullptr ? parameter : "", [&](const skel::Word& w) {
    // The switch letter is taken from the upper-cased word and the value from the word as typed,
    // so "/rProd" and "/RProd" both give "Prod".
    if (w.upper.size() < 2 || (w.upper[0] != '/' && w.upper[0] != '-')) return false;
    const std::string value = w.typed.substr(2);
    switch (w.upper[1]) {
      case 'R':
        if (!plain_name(value, 8)) return false;
        pad(o->region, 8, value);
        return true;
      case 'S': {
        int r = 0, c = 0;
        char x = 0, tail = 0;
        // Exactly three conversions must succeed: "32x80" gives 3, "32x" gives 2, and "32x80z"
        // gives 4 because the last character is caught in tail. A second /s is refused. Whether
        // the size is one the program supports is decided later, in QRVTINIT.
        if (sized || std::sscanf(value.c_str(), "%d%c%d%c", &r, &x, &c, &tail) != 3 ||
            (x != 'x' && x != 'X')) {
          return false;
        }
        sized = true;
        o->rows = r;
        o->columns = c;
        return true;
      }
      case 'T':
        if (!plain_name(value, 4)) return false;
        o->id_given = true;
        pad(o->id, 4, value);
        return true;
      case 'I':
        if (!plain_name(value, 4)) return false;
        o->transaction_given = true;
        pad(o->transaction, 4, value);
        return true;
      default: return false;
    }
  });
  return read && !reader.failed();
}

// The return code stays -1 when the entry cannot be called; *found tells that case from an entry
// that ran and failed.
int32_t call(const char* entry, void* arg, bool* found) {
  int32_t rc = -1;
  *found = call_by_name(entry, &rc, arg).ok();
  return rc;
}

// Opens the message file read-only and closes it again, so that a missing file is found before
// anything is attached. The message module itself is called first, then its entries.
bool message_file_opens() {
  msg::MsgBlock block{};
  std::memcpy(block.letters, "SI", 2);
  std::memset(block.number, '0', 4);
  std::memset(block.switches, ' ', sizeof block.switches);
  bool found = false;
  int32_t rc = 0;
  if (!call_by_name(msg::kQrv0Msg, &rc).ok()) return false;
  if (call(msg::kMgOpenFileRO, &block, &found) != 0 || !found) return false;
  call(msg::kMgCloseFile, &block, &found);
  return true;
}

// The region's shared memory key from the configuration: 0 and the code on failure.
int32_t region_key(const Options& o, uint32_t* key) {
  cfg::CfgBlock block;
  bool found = false;
  int32_t rc = call(cfg::kQrv0Cfg, &block, &found);
  if (!found) return kNoCfg;
  if (rc != 0 || block.record == nullptr) return kCfgArea;
  rc = call(cfg::kCfgGetG, &block, &found);
  // Four things must hold: the entry was found, it returned 0, and the block's status and detail
  // are both 0.
  if (!found || rc != 0 || block.status != 0 || block.detail != 0) return kGlobalCfg;
  // The name goes in between the two reads: the record exists by now, and the next call reads the
  // configuration of the region it names.
  std::memcpy(block.record->region_name, o.region, 8);
  rc = call(cfg::kCfgGetR, &block, &found);
  if (!found || rc != 0 || block.status != 0 || block.detail != 0) return kRegionCfg;
  *key = block.record->shm_key;
  return 0;
}

// The result can be dropped: QRVGREQT answers 0 for an anchor that has no area.
void detach(GlobalRequestAnchor* anchor) {
  int32_t rc = 0;
  (void)call_by_name("QRVGREQT", &rc, anchor);
}

// The way out once the region is attached. Request 2 must go before the detach, because afterwards
// the area is no longer mapped; a requester that never connected skips it and is only detached.
void leave(GlobalRequestBlock* rb, GlobalRequestAnchor* anchor) {
  if (rb->state != kRequesterNotConnected && anchor->kj_greq != nullptr) {
    rb->request = 2;
    anchor->kj_greq(rb);
  }
  detach(anchor);
}

}  // namespace

QRV_EXPORT int32_t QRVTINIT(const char* parameter, void*, DetachedScreen*, void*, uint8_t* columns,
                            uint8_t* rows, Window* window, uint8_t* colours, TerminalBlock* tb,
                            GlobalRequestBlock* rb, GlobalRequestAnchor* anchor) {
  Options o;
  // The checks from here to the key need no clean-up when they fail, since the region is not
  // attached yet.
  if (!parse(parameter, &o)) return kBadCommandLine;
  if (!supported(o.rows, o.columns)) return kBadSize;
  // The window needs one row more than the terminal: a 24 by 80 terminal takes at least 25 rows.
  // The same extra row is in the count handed back through *rows.
  if (window == nullptr || window->rows < o.rows + 1 || window->columns < o.columns) return kBadSize;
  if (!message_file_opens()) return kNoMsg;
  uint32_t key = 0;
  if (int32_t rc = region_key(o, &key); rc != 0) return rc;
  // A key of 0 means that the configuration records no region, as after QRVGTERM.
  if (key == 0) return kNoRegion;

  // The attach finds the region by this key, so it must be set before QRVGREQ is called.
  anchor->key = key;
  // The attach binds the operating-system entries of the forwarding library.
  if (!loader().load(utl::kUtlWithAppc).ok() && !loader().load(utl::kUtlWithoutAppc).ok()) {
    return kNoRegion;
  }
  bool found = false;
  if (call("QRVGREQ", anchor, &found) != 0 || !found || anchor->area == nullptr) return kNoRegion;

  // Cleared so that the request starts without an old state or response. From here on, each
  // failure must go through leave, or the area would stay mapped.
  std::memset(rb, 0, sizeof *rb);
  rb->terminal = tb;
  rb->request = 0;
  anchor->kj_greq(rb);
  if (rb->response != 0 || rb->state == kRequesterNotConnected) {
    leave(rb, anchor);
    return kSetup;
  }
  // Both branches leave the identifier here for the terminal block: either the one given with /t
  // or the one the install made.
  char id[4];
  if (o.id_given) {
    std::memcpy(id, o.id, 4);
    if (install_terminal(anchor, rb->pcb, id) != kTmpDone) {
      leave(rb, anchor);
      return kIdTaken;
    }
  } else {
    if (install_terminal_made_id(anchor, rb->pcb, id) != kTmpDone) {
      leave(rb, anchor);
      return kAutoInstall;
    }
  }

  // Clearing comes first, as it would wipe the fields set below.
  tb->clear_image();
  tb->set_terminal_id(id);
  std::memset(tb->image + TerminalBlock::kExtension, ' ', 8);
  // The name field is eight bytes and the identifier four, so the rest is blanked: "T001" becomes
  // "T001    ".
  std::memcpy(tb->image + TerminalBlock::kName, id, 4);
  std::memset(tb->image + TerminalBlock::kName + 4, ' ', 4);
  tb->set_state(2);
  // The casts lose nothing, as supported() lets through at most 132 columns and 60 rows.
  tb->set_columns(static_cast<uint8_t>(o.columns));
  tb->set_second_columns(static_cast<uint8_t>(o.columns));
  tb->set_rows(static_cast<uint8_t>(o.rows));
  tb->set_second_rows(static_cast<uint8_t>(o.rows));
  tb->image[kUpperCaseFlag] = 1;

  const uint8_t flag_word[2] = {0, 0};
  int32_t rc = 0;
  // The preset colours are used only when QRV0ATTR cannot be called at all.
  if (!call_by_name("QRV0ATTR", &rc, flag_word, colours).ok()) preset_colour_table(colours);
  loader().cancel("qrv0attr");
  *columns = static_cast<uint8_t>(o.columns);
  *rows = static_cast<uint8_t>(o.rows + 1);

  if (o.transaction_given) {
    // The stream comes from task storage and not from the stack because the terminal block keeps a
    // pointer to it after this function returns.
    auto* stream = static_cast<uint8_t*>(task_get(rb, 15, kTypeDataStream));
    if (stream == nullptr) {
      leave(rb, anchor);
      return kSetup;
    }
    std::memset(stream, 0, 15);
    // The 15 bytes are 0xFE, two zero bytes, the four-character transaction name at +3 to +6, and
    // zeros to the end.
    stream[0] = 0xFE;
    std::memcpy(stream + 3, o.transaction, 4);
    tb->request = stream;
    tb->request_length = 15;
    // Sent last, when the terminal block already points at the stream and has its length.
    rb->request = 4;
    anchor->kj_greq(rb);
  }
  return 0;
}
