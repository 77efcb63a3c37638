/*
 * Turns one resource-definition record into the byte image of the entry that a region table holds
 * for it. map_record picks a mapper from the type byte in the record's header. Each mapper checks
 * the record first and calls begin only when nothing is left to refuse, then fills the fields
 * through a typed view of the image. A refused record therefore leaves function and length at 0
 * and its reason in why. Numbers are read from the record as big-endian and stored through the
 * entry's own setters.
 */
#include "outside/rdinstall/entry_images.h"

#include <cstring>

#include "platform/bytes/bytes.h"
#include "global/calls/rd_records.h"

namespace qrv::install {
namespace {

using namespace qrv::rd;

// Copies exactly the size of the destination, so a longer source field is cut and no terminator is
// added. The static_assert stops a destination longer than its source, which would read past the
// record field.
template <size_t N, size_t M>
void put(char (&to)[N], const uint8_t (&from)[M]) {
  static_assert(N <= M);
  std::memcpy(to, from, N);
}
template <size_t N, size_t M>
void put(uint8_t (&to)[N], const uint8_t (&from)[M]) {
  static_assert(N <= M);
  std::memcpy(to, from, N);
}

// Spaces and zero bytes both count as blank, in any mix, because a record field that was never
// filled holds zeros while a text field is padded with spaces.
bool blank(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  return true;
}

// A remote system id names another region unless it is blank or the region's own.
bool is_remote(const uint8_t (&sysid)[4], const std::string& local) {
  if (blank(sysid, 4)) return false;
  // The region's id is cut or padded with spaces to 4 bytes before the comparison, so a local id
  // of "AB" matches a record that holds "AB" and two spaces.
  uint8_t own[4];
  std::memset(own, ' ', 4);
  std::memcpy(own, local.data(), local.size() < 4 ? local.size() : 4);
  return std::memcmp(sysid, own, 4) != 0;
}

// Starts a zeroed image of `length` bytes for table `function`, viewed as entry E.
template <typename E>
E& begin(EntryImage& img, uint8_t function, size_t length) {
  static_assert(sizeof(E) <= sizeof img.bytes);
  // The whole buffer is cleared, not just length bytes, so an image that is used again carries
  // nothing over from a longer entry.
  std::memset(img.bytes, 0, sizeof img.bytes);
  img.function = function;
  img.length = length;
  return *reinterpret_cast<E*>(img.bytes);
}

// Lets a mapper store the reason and return the outcome in one statement.
MapOutcome refuse(std::string& why, std::string text) {
  why = std::move(text);
  return MapOutcome::kRefused;
}

MapOutcome transaction(const TransactionRec& r, const std::string& local, EntryImage& img,
                       std::string& why) {
  bool remote = is_remote(r.remote_sysid, local);
  // Only a local transaction needs a program; for a remote one the program field of the entry is
  // put to another use below.
  if (!remote && blank(r.program, 8)) return refuse(why, "a local transaction without a program");
  auto& e = begin<TransactionEntry>(img, kTmpTransactions, kTransactionEntryLength);
  std::memcpy(e.id, r.h.name, 4);
  if (remote) {
    // A remote entry packs two 4-byte names into the 8-byte program field: system SYS2 and
    // transaction TR2 become "SYS2TR2 ". The remote flag tells readers which layout they have.
    std::memcpy(e.program, r.remote_sysid, 4);
    std::memcpy(e.program + 4, r.remote_tran, 4);
    e.remote = 1;
  } else {
    put(e.program, r.program);
  }
  // The work-area length is read at +0x14 by the task process and at +0x16 by the inquiry.
  e.twa_length.set(be16(r.twa_length));
  e.twa_length2.set(be16(r.twa_length));
  e.disabled = r.disabled;
  e.priority = r.priority;
  e.input_translation = r.input_translation;
  put(e.security_key, r.security_key);
  e.security_flag = r.security_flag;
  put(e.default_keys, r.default_keys);
  return MapOutcome::kInstall;
}

MapOutcome program(const ProgramRec& r, EntryImage& img, std::string& why) {
  if (r.kind > 3) return refuse(why, "a program kind outside 0 to 3");
  auto& e = begin<ProgramEntry>(img, kTmpPrograms, kProgramEntryLength);
  put(e.name, r.h.name);
  put(e.system_id, r.remote_sysid);
  e.disabled = r.disabled;
  e.kind = r.kind;
  put(e.security_key, r.security_key);
  e.reentrant = r.reentrant;
  // The program list table check finds the table's record through the group.
  if (r.kind == 2) put(e.remote_or_group, r.remote_name);
  else put(e.remote_or_group, r.h.group);
  return MapOutcome::kInstall;
}

MapOutcome file(const FileRec& r, const std::string& local, EntryImage& img, std::string& why) {
  uint16_t reclen = be16(r.record_length), minlen = be16(r.min_length);
  uint16_t keylen = be16(r.key_length), keypos = be16(r.key_position);
  bool remote = is_remote(r.remote_sysid, local);
  // The organisation is checked for local files only, since a remote file never uses it. The limit
  // of 3 also keeps the kKinds lookup below within its four elements.
  if (!remote) {
    if (r.organisation > 3) return refuse(why, "an organisation outside 0 to 3");
    if (r.organisation == 3 && blank(r.base_name, 8)) return refuse(why, "a path without a base file name");
  }
  // A record length of 0 switches off both this check and the key check below.
  if (reclen != 0 && minlen > reclen) return refuse(why, "a minimum record length above the record length");
  // Key positions count from 1. With a record length of 10 and a key length of 8, position 3 ends
  // at byte 10 and passes, while position 4 ends at 11 and is refused. Position 0 is tested first
  // because subtracting 1 from it would wrap around.
  if (reclen != 0 && keylen != 0 && (keypos == 0 || uint32_t{keypos} - 1 + keylen > reclen))
    return refuse(why, "a key that lies outside the record length");
  auto& e = begin<FileDefinition>(img, kTmpFiles, kFileDefinitionLength);
  put(e.name, r.h.name);
  if (remote) {
    put(e.system_id, r.remote_sysid);
    e.kind = kFileRemote;
    // The file's name in its owning region: the first 8 characters of the data-set name.
    if (blank(r.dsname, 8)) put(e.group_or_remote, r.h.name);
    else std::memcpy(e.group_or_remote, r.dsname, 8);
  } else {
    // Indexed by organisation, so the order of the elements must follow the record's codes 0 to 3.
    static constexpr uint8_t kKinds[] = {kFileKeySequenced, kFileEntrySequenced, kFileRelative, kFilePath};
    e.kind = kKinds[r.organisation];
    put(e.group_or_remote, r.h.group);
    if (r.organisation == 3) put(e.base_name, r.base_name);
  }
  // The starting state is the same for every file and does not come from the record.
  e.enable_state = kFileEnabled;
  e.open_state = kFileClosed;
  e.read_refused = r.read_refused;
  e.update_refused = r.update_refused;
  e.write_refused = r.write_refused;
  e.browse_refused = r.browse_refused;
  e.delete_refused = r.delete_refused;
  e.record_format = r.record_format;
  e.record_length.set(reclen);
  e.min_record_length.set(minlen);
  e.key_length.set(keylen);
  e.key_position.set(keypos);
  put(e.security_key, r.security_key);
  return MapOutcome::kInstall;
}

MapOutcome td_queue(const TdQueueRec& r, EntryImage& img, std::string& why) {
  uint8_t kind = r.kind;
  // A record of kind 0 with the extrapartition flag set is treated as kind 1. This comes before
  // the checks, so such a queue is not held to the trigger rule for kind 0.
  if (kind == 0 && r.extrapartition == 1) kind = 1;
  if (kind > 3) return refuse(why, "a transient-data kind outside 0 to 3");
  uint32_t level = be32(r.trigger_level);
  if (kind == 0 && level != 0 && blank(r.trigger_tran, 4))
    return refuse(why, "a trigger level without a trigger transaction");
  if (kind == kTdIndirect && blank(r.indirect_target, 4))
    return refuse(why, "an indirect queue without a target");
  auto& e = begin<TdQueueEntry>(img, kTmpTdQueues, kTdQueueEntryLength);
  std::memcpy(e.name, r.h.name, 4);
  put(e.terminal_or_remote, r.trigger_term);
  put(e.transaction_or_system, r.trigger_tran);
  // Taken from the adjusted kind, so it is 1 whether the record gave kind 1 directly or only the
  // flag.
  e.extra = kind == 1 ? 1 : 0;
  e.trigger_terminal_flag = r.trigger_term_flag;
  put(e.indirect_target, r.indirect_target);
  e.trigger_level.set(level);
  e.recoverable = r.recoverable;
  e.kind = kind;
  put(e.security_key, r.security_key);
  return MapOutcome::kInstall;
}

MapOutcome ts_queue(const TsQueueRec& r, const std::string& local, EntryImage& img,
                    std::string& why) {
  bool remote = is_remote(r.remote_sysid, local);
  // A local entry is generic: it matches the first n bytes of a queue name, so a length of
  // 0 would match every name.
  if (!remote && (r.generic_length < 1 || r.generic_length > 8))
    return refuse(why, "a generic length outside 1 to 8");
  auto& e = begin<QueueNameEntry>(img, kTmpQueueNames, kQueueNameEntryLength);
  put(e.name, r.h.name);
  if (remote) {
    put(e.system_id, r.remote_sysid);
    // Without a remote name the queue is taken to have the same name in the other system.
    if (blank(r.remote_name, 8)) put(e.remote_name, r.h.name);
    else put(e.remote_name, r.remote_name);
  } else {
    // A local entry uses the system id field for its generic length: byte 0 is 0 and byte 1 holds
    // the length, so a length of 4 is stored as 0, 4.
    e.system_id[0] = 0;
    e.system_id[1] = static_cast<char>(r.generic_length);
  }
  put(e.security_key, r.security_key);
  return MapOutcome::kInstall;
}

MapOutcome terminal(const TerminalRec& r, EntryImage& img, std::string& why) {
  if (blank(r.h.name, 4)) return refuse(why, "a blank terminal id");
  // The entry has room for 4 characters of the 8-byte record name; a longer name is refused rather
  // than cut, which could make two names equal.
  if (!blank(r.h.name + 4, 4)) return refuse(why, "a terminal id longer than 4 characters");
  if (blank(r.netname, 8)) return refuse(why, "a blank network name");
  auto& e = begin<TerminalEntry>(img, kTmpTerminals, kTerminalEntryLength);
  std::memcpy(e.id, r.h.name, 4);
  put(e.netname, r.netname);
  put(e.permanent, r.term_type);
  e.flag = r.out_of_service;
  e.binding = 0;
  e.state = 2;  // what the printer scan looks for
  return MapOutcome::kInstall;
}

MapOutcome connection(const ConnectionRec& r, EntryImage& img, std::string& why) {
  if (blank(r.h.name, 4)) return refuse(why, "a blank system id");
  if (!blank(r.h.name + 4, 4)) return refuse(why, "a system id longer than 4 characters");
  if (blank(r.netname, 8)) return refuse(why, "a blank network name");
  if (blank(r.conn_name, 8)) return refuse(why, "a blank connection name");
  if (r.sessions < 1 || r.sessions > 32) return refuse(why, "a session count outside 1 to 32");
  // Connections go into the same table as terminals, with a longer entry that begins with the
  // shared base part. The binding and state set at the end differ from the 0 and 2 that a terminal
  // gets.
  auto& e = begin<ConnectionEntry>(img, kTmpTerminals, kConnectionEntryLength);
  std::memcpy(e.base.id, r.h.name, 4);
  put(e.base.netname, r.netname);
  put(e.base.alias, r.conn_name);
  // Any link kind other than kLinkAppc, including 0, becomes a QKN connection.
  e.status = r.link_kind == kLinkAppc ? kConnectionAppc : kConnectionQkn;
  e.session_count = r.sessions;
  put(e.lu_alias, r.lu_alias);
  put(e.protocol, r.protocol);
  // Must follow the copy of the protocol field, which it overrides. An APPC link with a blank
  // protocol gets no default.
  if (e.status == kConnectionQkn && blank(r.protocol, 8)) std::memcpy(e.protocol, "QKNTCP  ", 8);
  e.base.binding = 1;
  e.base.state = kTermStateConnection;
  return MapOutcome::kInstall;
}

// Has no check that can refuse the record, so it takes no why.
MapOutcome term_type(const TermTypeRec& r, EntryImage& img) {
  auto& e = begin<NameEntry>(img, kTmpNames, kNameEntryLength);
  put(e.name, r.h.name);
  e.device_class = r.device_class;
  return MapOutcome::kInstall;
}

}  // namespace

MapOutcome map_record(const uint8_t* record, const std::string& local_sysid, EntryImage& image,
                      std::string& why) {
  // Cleared before the switch so that a caller reusing an image sees function 0 when the record is
  // refused or has no entry.
  image.function = 0;
  image.length = 0;
  switch (as<RdHeader>(record).type) {
    case kTransaction: return transaction(as<TransactionRec>(record), local_sysid, image, why);
    case kFile: return file(as<FileRec>(record), local_sysid, image, why);
    case kProgram: return program(as<ProgramRec>(record), image, why);
    case kTdQueue: return td_queue(as<TdQueueRec>(record), image, why);
    case kTsQueue: return ts_queue(as<TsQueueRec>(record), local_sysid, image, why);
    case kTerminal: return terminal(as<TerminalRec>(record), image, why);
    case kConnection: return connection(as<ConnectionRec>(record), image, why);
    case kTermType: return term_type(as<TermTypeRec>(record), image);
    default: return MapOutcome::kNotInstalled;
  }
}

}  // namespace qrv::install
