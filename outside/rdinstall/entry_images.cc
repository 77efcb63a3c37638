#include "outside/rdinstall/entry_images.h"

#include <cstring>

#include "platform/bytes/bytes.h"
#include "resource/rdfile/rd_records.h"

namespace qrv::install {
namespace {

using namespace qrv::rd;

template <size_t N>
void put(EntryImage& img, size_t at, const uint8_t (&field)[N]) {
  std::memcpy(img.bytes + at, field, N);
}
void put(EntryImage& img, size_t at, const uint8_t* p, size_t n) { std::memcpy(img.bytes + at, p, n); }

bool blank(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  return true;
}

// A remote system id names another region unless it is blank or the region's own.
bool is_remote(const uint8_t (&sysid)[4], const std::string& local) {
  if (blank(sysid, 4)) return false;
  uint8_t own[4];
  std::memset(own, ' ', 4);
  std::memcpy(own, local.data(), local.size() < 4 ? local.size() : 4);
  return std::memcmp(sysid, own, 4) != 0;
}

void begin(EntryImage& img, uint8_t function, size_t length) {
  std::memset(img.bytes, 0, sizeof img.bytes);
  img.function = function;
  img.length = length;
}

MapOutcome refuse(std::string& why, std::string text) {
  why = std::move(text);
  return MapOutcome::kRefused;
}

MapOutcome transaction(const TransactionRec& r, const std::string& local, EntryImage& img,
                       std::string& why) {
  begin(img, kTmpTransactions, kTransactionEntry);
  put(img, tx::id, r.h.name, 4);
  if (is_remote(r.remote_sysid, local)) {
    put(img, tx::remote_sysid, r.remote_sysid);
    put(img, tx::remote_id, r.remote_tran);
    img.bytes[tx::remote] = 1;
  } else {
    if (blank(r.program, 8)) return refuse(why, "a local transaction without a program");
    put(img, tx::program, r.program);
  }
  put(img, tx::twa, r.twa_length);
  put(img, tx::twa2, r.twa_length);
  img.bytes[tx::disabled] = r.disabled;
  img.bytes[tx::priority] = r.priority;
  img.bytes[tx::input_translation] = r.input_translation;
  put(img, tx::key, r.security_key);
  img.bytes[tx::flag] = r.security_flag;
  put(img, tx::default_keys, r.default_keys);
  return MapOutcome::kInstall;
}

MapOutcome program(const ProgramRec& r, EntryImage& img, std::string& why) {
  if (r.kind > 3) return refuse(why, "a program kind outside 0 to 3");
  begin(img, kTmpPrograms, kProgramEntry);
  put(img, pg::name, r.h.name);
  put(img, pg::sysid, r.remote_sysid);
  img.bytes[pg::disabled] = r.disabled;
  img.bytes[pg::kind] = r.kind;
  put(img, pg::key, r.security_key);
  img.bytes[pg::reentrant] = r.reentrant;
  // The program list table check finds the table's record through the group.
  if (r.kind == 2) put(img, pg::remote_or_group, r.remote_name);
  else put(img, pg::remote_or_group, r.h.group);
  return MapOutcome::kInstall;
}

MapOutcome file(const FileRec& r, const std::string& local, EntryImage& img, std::string& why) {
  begin(img, kTmpFiles, kFileEntry);
  put(img, fl::name, r.h.name);
  uint16_t reclen = be16(r.record_length), minlen = be16(r.min_length);
  uint16_t keylen = be16(r.key_length), keypos = be16(r.key_position);
  if (is_remote(r.remote_sysid, local)) {
    put(img, fl::sysid, r.remote_sysid);
    img.bytes[fl::kind] = 8;
    // The file's name in its owning region: the first 8 characters of the data-set name.
    if (blank(r.dsname, 8)) put(img, fl::group_or_remote, r.h.name);
    else put(img, fl::group_or_remote, r.dsname, 8);
  } else {
    static constexpr uint8_t kKinds[] = {0, 1, 2, 4};
    if (r.organisation > 3) return refuse(why, "an organisation outside 0 to 3");
    img.bytes[fl::kind] = kKinds[r.organisation];
    put(img, fl::group_or_remote, r.h.group);
    if (r.organisation == 3) {
      if (blank(r.base_name, 8)) return refuse(why, "a path without a base file name");
      put(img, fl::base, r.base_name);
    }
  }
  if (reclen != 0 && minlen > reclen) return refuse(why, "a minimum record length above the record length");
  if (reclen != 0 && keylen != 0 &&
      (keypos == 0 || uint32_t{keypos} - 1 + keylen > reclen))
    return refuse(why, "a key that lies outside the record length");
  img.bytes[fl::enable] = 0;
  img.bytes[fl::open_state] = 1;
  img.bytes[fl::read_refused] = r.read_refused;
  img.bytes[fl::update_refused] = r.update_refused;
  img.bytes[fl::write_refused] = r.write_refused;
  img.bytes[fl::browse_refused] = r.browse_refused;
  img.bytes[fl::delete_refused] = r.delete_refused;
  img.bytes[fl::format] = r.record_format;
  put(img, fl::record_length, r.record_length);
  put(img, fl::min_length, r.min_length);
  put(img, fl::key_length, r.key_length);
  put(img, fl::key_position, r.key_position);
  put(img, fl::key, r.security_key);
  return MapOutcome::kInstall;
}

MapOutcome td_queue(const TdQueueRec& r, EntryImage& img, std::string& why) {
  uint8_t kind = r.kind;
  if (kind == 0 && r.extrapartition == 1) kind = 1;
  if (kind > 3) return refuse(why, "a transient-data kind outside 0 to 3");
  uint32_t level = be32(r.trigger_level);
  if (kind == 0 && level != 0 && blank(r.trigger_tran, 4))
    return refuse(why, "a trigger level without a trigger transaction");
  if (kind == 2 && blank(r.indirect_target, 4)) return refuse(why, "an indirect queue without a target");
  begin(img, kTmpTdQueues, kTdQueueEntry);
  put(img, td::name, r.h.name, 4);
  put(img, td::term_or_remote, r.trigger_term);
  put(img, td::tran_or_sysid, r.trigger_tran);
  img.bytes[td::extra] = kind == 1 ? 1 : 0;
  img.bytes[td::term_flag] = r.trigger_term_flag;
  put(img, td::indirect, r.indirect_target);
  store_be32(img.bytes + td::level, level);
  img.bytes[td::recoverable] = r.recoverable;
  img.bytes[td::kind] = kind;
  put(img, td::key, r.security_key);
  return MapOutcome::kInstall;
}

MapOutcome ts_queue(const TsQueueRec& r, const std::string& local, EntryImage& img,
                    std::string& why) {
  begin(img, kTmpTsQueues, kTsQueueEntry);
  put(img, ts::name, r.h.name);
  if (is_remote(r.remote_sysid, local)) {
    put(img, ts::sysid, r.remote_sysid);
    if (blank(r.remote_name, 8)) put(img, ts::remote_name, r.h.name);
    else put(img, ts::remote_name, r.remote_name);
  } else {
    // A local entry is generic: it matches the first n bytes of a queue name, so a length
    // of 0 would match every name.
    if (r.generic_length < 1 || r.generic_length > 8)
      return refuse(why, "a generic length outside 1 to 8");
    img.bytes[ts::sysid] = 0;
    img.bytes[ts::generic] = r.generic_length;
  }
  put(img, ts::key, r.security_key);
  return MapOutcome::kInstall;
}

MapOutcome terminal(const TerminalRec& r, EntryImage& img, std::string& why) {
  if (blank(r.h.name, 4)) return refuse(why, "a blank terminal id");
  if (!blank(r.h.name + 4, 4)) return refuse(why, "a terminal id longer than 4 characters");
  if (blank(r.netname, 8)) return refuse(why, "a blank network name");
  begin(img, kTmpTerminals, kTerminalEntry);
  put(img, tm::id, r.h.name, 4);
  put(img, tm::netname, r.netname);
  put(img, tm::term_type, r.term_type);
  img.bytes[tm::out_of_service] = r.out_of_service;
  img.bytes[tm::binding] = 0;
  img.bytes[tm::state] = 2;
  return MapOutcome::kInstall;
}

MapOutcome connection(const ConnectionRec& r, EntryImage& img, std::string& why) {
  if (blank(r.h.name, 4)) return refuse(why, "a blank system id");
  if (!blank(r.h.name + 4, 4)) return refuse(why, "a system id longer than 4 characters");
  if (blank(r.netname, 8)) return refuse(why, "a blank network name");
  if (blank(r.conn_name, 8)) return refuse(why, "a blank connection name");
  if (r.sessions < 1 || r.sessions > 32) return refuse(why, "a session count outside 1 to 32");
  begin(img, kTmpTerminals, kConnectionEntry);
  put(img, tm::id, r.h.name, 4);
  put(img, tm::netname, r.netname);
  put(img, tm::conn_name, r.conn_name);
  img.bytes[tm::link] = r.link_kind;
  img.bytes[tm::sessions] = r.sessions;
  put(img, tm::alias, r.lu_alias);
  img.bytes[tm::binding] = 1;
  img.bytes[tm::state] = 3;
  return MapOutcome::kInstall;
}

MapOutcome term_type(const TermTypeRec& r, EntryImage& img) {
  begin(img, kTmpTermTypes, kTermTypeEntry);
  put(img, tt::name, r.h.name);
  img.bytes[tt::device_class] = r.device_class;
  return MapOutcome::kInstall;
}

}  // namespace

void apply_upgrade_defaults(uint8_t* record) {
  RdHeader& h = as<RdHeader>(record);
  uint16_t v = be16(h.version);
  if (h.type == kFile && v < 1) {
    FileRec& f = as<FileRec>(record);
    f.v1_401 = 0;
    std::memset(f.v1_402, 0, 2);
    f.v1_404 = 'A';
    f.v1_405 = 'A';
    std::memset(f.v1_406, 0, 3);
  } else if (h.type == kSit && v < 3) {
    SitRec& s = as<SitRec>(record);
    if (v < 1) std::memset(s.v1_1787, 0, sizeof s.v1_1787);
    if (v < 2) std::memset(s.v2_1794, 0, sizeof s.v2_1794);
    s.v3_1752 = 0;
    s.v3_1753 = 0;
    s.v3_1810 = 0;
    s.v3_1811 = 0x40;
  }
}

MapOutcome map_record(const uint8_t* record, const std::string& local_sysid, EntryImage& image,
                      std::string& why) {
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
