// The terminal task start: the transaction from a start element, the pending transaction,
// an attention key or the first word of the input; paging; the security check; routing;
// and what the terminal keeps for its next task.
#include <cctype>
#include <cstring>

#include "global/trace.h"
#include "global/records/schedule_request.h"
#include "task/qrvevosk/task_process.h"
#include "task/records/eib_fields.h"

namespace qrv {

namespace {

// These are byte offsets into the terminal block's image, whose first four bytes hold the terminal
// id.
constexpr std::size_t kPendingTransaction = 0x1c;
constexpr std::size_t kUpperCase = 0x43;
constexpr std::size_t kSystemId = 0x4c;
constexpr std::size_t kRouting = 0x50;
constexpr std::size_t kSecurityKeys = 0x54;
constexpr std::size_t kReplacement = 0x5c;
constexpr std::size_t kPagesPending = 0x64;
constexpr std::size_t kPriority1 = 0x2e;
constexpr std::size_t kPriority2 = 0x2f;

constexpr uint8_t kAidEnter = 0x27;
constexpr uint8_t kAidClear = 0x5F;
constexpr uint8_t kSba = 0x11;
// A typed word keeps at most six characters, so in the blank-padded 8-byte field the last two stay
// blank.
constexpr std::size_t kWordLength = 6;

constexpr char kNoTransaction[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
constexpr char kDisconnect[4] = {'\xFF', 'D', 'I', 'S'};
constexpr uint8_t kDefaultKeys[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};

constexpr std::size_t kPagingBlockCommands = 8;   // four 7-character commands from +8
constexpr std::size_t kPagingCommandLength = 7;

// Compares exactly four bytes with no terminator, so ids holding zero or 0xFF bytes compare
// correctly.
bool is(const char* a, const char* b4) { return std::memcmp(a, b4, 4) == 0; }

static_assert(offsetof(ExecVector, remote_transaction) == offsetof(ExecVector, routed_system) + 4,
              "the input word spans +0x264 to +0x26b");

}  // namespace

// The word is eight bytes long and runs across routed_system into remote_transaction. Setting
// either field for routing overwrites part of it, so the word must be used before that.
char* TaskProcess::typed_word() {
  return reinterpret_cast<char*>(r_.v) + offsetof(ExecVector, routed_system);
}

// Acts only while pages are pending. It turns a paging command, or input that names no
// transaction, into CSPG, and leaves any other transaction id alone.
void TaskProcess::paging(bool typed) {
  TerminalBlock* t = r_.terminal;
  if (t->image[kPagesPending] != '1') return;
  char* tran = r_.v->pc.transaction;
  // The word typed, or the transaction id, padded to 7: a 5-character command matches too.
  char word[kPagingCommandLength];
  std::memset(word, ' ', sizeof word);
  if (typed) {
    std::memcpy(word, typed_word(), kPagingCommandLength);
  } else {
    std::memcpy(word, tran, 4);
  }
  bool match = false;
  RegionArea* area = r_.anchor->area;
  const uint8_t* block = area != nullptr ? area->queue_file_block.get() : nullptr;
  // The commands start at +8, +15, +22 and +29; the first match ends the search, and without a
  // block there is nothing to match.
  for (int i = 0; block != nullptr && i < 4 && !match; ++i) {
    const char* command =
        reinterpret_cast<const char*>(block + kPagingBlockCommands + i * kPagingCommandLength);
    std::size_t n = 0;
    while (n < kPagingCommandLength && command[n] != ' ' && command[n] != '\0') ++n;
    // Comparing zero characters would succeed for any word.
    if (n == 0) continue;  // a blank command never matches
    // Only the command's own length is compared, so it matches as a prefix: a 2-character command
    // matches whatever is typed after it.
    match = std::memcmp(word, command, n) == 0;
  }
  const bool empty = is(tran, "\0\0\0\0") || is(tran, "    ") || is(tran, kNoTransaction);
  if (match || empty) {
    std::memcpy(tran, "CSPG", 4);
    // The pending field gets CSPG too, so terminal_task_start finds it equal to the transaction
    // and clears it once this one is handled.
    std::memcpy(t->image + kPendingTransaction, "CSPG", 4);
  }
}

// Picks the id in order of precedence: the pending transaction, an attention key defined as a
// transaction, the Clear key, then the first word. *typed becomes true only when a word was read
// from the input.
void TaskProcess::transaction_from_input(bool* typed) {
  ExecVector& v = *r_.v;
  TerminalBlock* t = r_.terminal;
  char* tran = v.pc.transaction;
  std::memset(tran, 0, 4);
  v.pc.result = kPcNotDefined;
  *typed = false;
  const uint8_t* in = t->request;
  // A null request counts as length 0, which keeps the reads of the input below from touching it.
  const uint32_t length = in != nullptr ? t->request_length : 0;
  const uint8_t routing = t->image[kRouting];
  if (!is(reinterpret_cast<const char*>(t->image + kPendingTransaction), "\0\0\0\0")) {
    std::memcpy(tran, t->image + kPendingTransaction, 4);
  } else {
    const uint8_t aid = length > 0 ? in[0] : 0;
    const uint8_t state = t->state();
    // An attention key other than Enter is first tried as a transaction of its own: the key byte
    // followed by three 0xFF bytes, so Clear is looked up as 5F FF FF FF.
    if ((state == 2 || state == 3) && length > 0 && aid != kAidEnter && routing == 0) {
      tran[0] = static_cast<char>(aid);
      std::memset(tran + 1, 0xFF, 3);
      lookup(kPcTransactionProgram, nullptr, nullptr);
      if (v.pc.result == kPcFound) {
        paging(false);
        return;
      }
      // The key is no transaction: the id and result are reset so that the failed lookup leaves no
      // trace in the choice below.
      std::memset(tran, 0, 4);
      v.pc.result = kPcNotDefined;
    }
    if (length > 0 && aid == kAidClear) {
      std::memcpy(tran, kNoTransaction, 4);
    } else {
      // The first word: from position 7 after a set-buffer-address order, else from 4.
      char* word = typed_word();
      // Input too short to hold a word leaves zeros here, which paging() treats as empty.
      std::memset(word, 0, 8);
      std::size_t from = 0;
      if (length >= 4 && in[3] != kSba) from = 4;
      if (length >= 7 && in[3] == kSba) from = 7;
      if (from != 0) {
        std::memset(word, ' ', 8);
        std::size_t n = 0;
        // from counts from 1. With the order in byte 3, its two address bytes are 4 and 5, so
        // position 7 is index 6; otherwise the word starts at index 3. A blank or another order
        // ends it.
        for (std::size_t at = from - 1; at < length && n < kWordLength; ++at, ++n) {
          if (in[at] == ' ' || in[at] == kSba) break;
          word[n] = static_cast<char>(in[at]);
        }
        *typed = true;
      }
      // The id is taken before the word is upper-cased, so "abcd" stays as typed unless the
      // terminal's upper-case flag replaces it below. The word itself is always upper-cased for
      // the CANCEL and paging comparisons.
      std::memcpy(tran, word, 4);
      for (int i = 0; i < 8; ++i) {
        word[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
      }
      if (routing != 0 && std::memcmp(word, "CANCEL  ", 8) == 0) {
        std::memcpy(tran, "CSSF", 4);
        // The value stays nonzero, so terminal_task_start still takes its routing branch and
        // passes on CSSF.
        t->image[kRouting] = 3;
        paging(*typed);
        return;
      }
      if (t->image[kUpperCase] != 0) std::memcpy(tran, word, 4);
    }
  }
  // Paging must come before the lookup, so that a substituted CSPG is the id looked up.
  paging(*typed);
  if (v.pc.result != kPcFound && t->image[kRouting] == 0) {
    lookup(kPcTransactionProgram, nullptr, nullptr);
  }
}

// Callers fill remote_transaction and routed_system first. The transaction id becomes the
// no-transaction marker, which the closing steps of terminal_task_start test for. A nonzero
// response makes the task abnormal under the remote id, with no dump wanted.
void TaskProcess::route() {
  ExecVector& v = *r_.v;
  std::memcpy(v.pc.transaction, kNoTransaction, 4);
  v.request_62 = 2;
  call_62srv();
  if (eib_resp(r_.eib) != 0) {
    std::memcpy(r_.eib->eibtrnid, v.remote_transaction, 4);
    set_task_state(kTaskAbnormal);
    v.pc.dump_wanted = 0;
  } else {
    set_task_state(kTaskNormal);
  }
}

// Runs one terminal task: resets the per-task fields, picks the transaction, then rejects, routes
// or runs it. The task state carries the decision between the steps: once it is no longer
// kTaskRuns, the branch that runs programs is skipped. Every path reaches task_end().
void TaskProcess::terminal_task_start() {
  ExecVector& v = *r_.v;
  TerminalBlock* t = r_.terminal;
  vosk_eib* eib = r_.eib;
  char* tran = v.pc.transaction;
  char* pending = reinterpret_cast<char*>(t->image + kPendingTransaction);

  std::memcpy(eib->eibtrmid, t->image, 4);
  v.input_translation = 0;
  v.map_position = 0;
  v.pc.disconnect = 0;
  // The flag serves one start only: a start code set beforehand is kept this time, and the next
  // task gets TD again.
  if (!start_code_given_) std::memcpy(v.pc.start_code, "TD", 2);
  start_code_given_ = false;
  std::memset(tran, 0, 4);
  r_.base_record->next_area = nullptr;
  v.schedule_element = nullptr;
  uint8_t ab[8] = {};
  std::memcpy(ab, t->image, 4);
  store_be16(ab + 4, t->extra_length);
  trace(0x10, kKindData, ab);
  no_input_ = false;
  set_task_state(kTaskRuns);

  // The transaction.
  bool typed = false;
  auto* e = static_cast<uint8_t*>(t->pending_element);
  if (e == nullptr) {
    transaction_from_input(&typed);
    uint8_t t12[8];
    std::memcpy(t12, pending, 4);
    std::memcpy(t12 + 4, tran, 4);
    trace(0x12, kKindData, t12);
    uint8_t t13[8] = {};
    t13[4] = v.pc.result;
    t13[6] = v.pc.remote;
    t13[7] = v.pc.kind;
    trace(0x13, kKindData, t13);
    trace(0x14, kKindData, v.pc.name);
  } else {
    v.schedule_element = reinterpret_cast<ElementHeader*>(e);
    std::memcpy(tran, e + offsetof(ScheduleRequest, transaction), 4);
    std::memcpy(eib->eibreqid, e + offsetof(ScheduleRequest, request_id), 8);
    // Such an element is not looked up here. It supplies the transaction and system to route to,
    // and no_input_ leads straight to route().
    if (e[offsetof(ScheduleRequest, kind)] == kScheduleRemoteTerminal) {
      std::memcpy(v.remote_transaction, e + offsetof(ScheduleRequest, transaction), 4);
      std::memcpy(v.routed_system, e + offsetof(ScheduleRequest, passed_terminal), 4);
      no_input_ = true;
    } else if (is(tran, kDisconnect)) {
      // The disconnect marker is not a real id, so the result is set by hand; the check below then
      // ends the task normally without a message.
      v.pc.result = kPcNotDefined;
      v.pc.remote = kPcNone;
    } else {
      lookup(kPcTransactionProgram, nullptr, nullptr);
    }
    start_codes(e);
    uint8_t t11[8] = {};
    std::memcpy(t11, e + offsetof(ScheduleRequest, transaction), 4);
    t11[6] = e[offsetof(ScheduleRequest, kind)];
    t11[7] = e[offsetof(ScheduleRequest, options)];
    trace(0x11, kKindData, t11);
    // The element is taken off the terminal's list only after its fields have been read.
    t->pending_element = pending_next(e);
  }
  call_noarg(Slot::Bmsti, "KJXBMSTI");

  const ProgramControlRequest& pc = v.pc;
  const bool found = pc.result == kPcFound && pc.entry != nullptr;
  // A transaction defined in another region has no program here: it is routed.
  const bool remote_def = pc.result == kPcFound && pc.remote != 0 && pc.transaction_def != nullptr &&
                          pc.transaction_def->remote != 0;
  if (t->image[kRouting] == 0 && !no_input_) {
    if (!found && pc.result == kPcFound && pc.remote == 0) {
      // Found, but no program to run: as a missing program.
      not_defined_message();
    } else if (pc.result != kPcFound) {
      // Neither marker names a transaction, so no message is due.
      if (is(tran, kNoTransaction) || is(tran, kDisconnect)) {
        set_task_state(kTaskNormal);
      } else {
        not_defined_message();
        // A pending id takes precedence over input, so leaving this one would select the same
        // undefined transaction again.
        if (is(tran, pending)) std::memset(pending, 0, 4);
      }
    } else {
      v.transaction_def = pc.transaction_def;
      v.program_def = pc.program_def;
      v.start_kind = kStartFirst;
      v.keeping = 0;
      // Keeping applies only to a local transaction of kind 0 whose program is marked reentrant.
      if (pc.kind == 0 && pc.transaction_def != nullptr && pc.transaction_def->remote == 0 &&
          pc.program_def != nullptr && pc.program_def->reentrant == 1) {
        v.keeping = 1;
      }
      pcb_from_terminal();
      std::memcpy(eib->eibtrnid, tran, 4);
      if (uint8_t* p = pcb_bytes()) std::memcpy(p + 0x28, tran, 4);
      trace(0x14, kKindData, t->comm_length,
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->comm_area)));
    }
  }
  r_.base_record->next_area = t->comm_area;
  vosk_set_be16(eib->eibcalen, static_cast<uint16_t>(t->comm_length));

  // This test comes first because the element has already filled the routing fields, which the
  // next branch would overwrite from the terminal.
  if (no_input_) {
    route();
  } else if (t->image[kRouting] != 0) {
    if (is(tran, kNoTransaction)) {
      set_task_state(kTaskNormal);
    } else {
      std::memcpy(v.remote_transaction, tran, 4);
      std::memcpy(v.routed_system, t->image + kSystemId, 4);
      route();
    }
  } else if (task_state() == kTaskRuns && (found || remote_def)) {
    const TransactionEntry* td = pc.transaction_def;
    v.input_translation = td->input_translation;
    uint8_t* keys = t->image + kSecurityKeys;
    // The defaults are written into the image itself, so they stay with the terminal.
    if (std::memcmp(keys, "\0\0\0\0\0\0\0\0", 8) == 0) std::memcpy(keys, kDefaultKeys, 8);
    std::memcpy(r_.anchor->security, td->security_key, 3);
    r_.anchor->security[3] = td->security_flag;
    bool allowed = false;
    // One common bit in the same byte is enough: terminal key 0x80 against 0xC0 gives 0x80 and is
    // allowed, against 0x40 gives 0 and is refused.
    for (int i = 0; i < 8; ++i) allowed = allowed || (td->default_keys[i] & keys[i]) != 0;
    if (!allowed) {
      std::string terminal, tran_id, name;
      auto upto = [](const char* f, std::size_t w) {
        std::size_t n = 0;
        while (n < w && f[n] != ' ' && f[n] != '\0') ++n;
        return std::string(f, n);
      };
      char switches[10];
      std::memset(switches, ' ', sizeof switches);
      // The array starts at switch 6, so switches 0x0a and 0x0b are at indexes 4 and 5.
      switches[0x0a - 6] = '1';
      switches[0x0b - 6] = '1';
      send_message("SE0001", switches, "CSCS",
                   {upto(reinterpret_cast<const char*>(t->image), 4), upto(td->id, 4),
                    upto(reinterpret_cast<const char*>(t->image + TerminalBlock::kName), 8)});
      set_task_state(kTaskNormal);
      std::memset(pending, 0, 4);
    } else if (td->remote != 0) {
      std::memcpy(v.remote_transaction, reinterpret_cast<const char*>(td) + 0x10, 4);
      // For a remote definition the program field supplies the system to route to.
      std::memcpy(v.routed_system, td->program, 4);
      route();
    } else {
      if (uint8_t* p = pcb_bytes()) {
        // The three priorities are added into one byte: 100 + 20 + 5 gives 125.
        p[0x2d] = static_cast<uint8_t>(td->priority + t->image[kPriority1] + t->image[kPriority2]);
      }
      transaction_work_area();
      // Cleared before the programs run, so a pending transaction set during the run is not wiped.
      if (is(tran, pending)) std::memset(pending, 0, 4);
      if (task_state() == kTaskRuns) run_programs();
    }
  }
  task_end();

  // What the terminal keeps for its next task.
  if (disconnect_) {
    // A disconnect keeps nothing, and the marker replaces whatever transaction just ran.
    t->comm_area = nullptr;
    t->comm_length = 0;
    std::memset(pending, 0, 4);
    trace(0x16, kKindEvent, 0u, 0u);
    std::memcpy(tran, kDisconnect, 4);
    disconnect_ = false;
  } else if (is(tran, kNoTransaction)) {
    // A replacement id takes the marker's place and leaves the pending field as it is; without
    // one, the pending field is cleared. The communication area is dropped either way.
    if (!is(reinterpret_cast<const char*>(t->image + kReplacement), "\0\0\0\0")) {
      std::memcpy(tran, t->image + kReplacement, 4);
    } else {
      std::memset(pending, 0, 4);
    }
    t->comm_area = nullptr;
    t->comm_length = 0;
    trace(0x17, kKindEvent, 0u, 0u);
  } else if (is(tran, kDisconnect)) {
    std::memset(pending, 0, 4);
    t->comm_area = nullptr;
    t->comm_length = 0;
  } else {
    // After an ordinary transaction the communication area and any pending id stay for the next
    // task.
    trace(0x18, kKindEvent, t->comm_length,
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->comm_area)));
  }
}

}  // namespace qrv
