// The fixture of the queue tests: real application programs (QPROG.mod, and QEBC.mod working
// in EBCDIC) run as tasks of the task harness on a region whose four queue files were made in
// a temporary directory; the queue-record server, the basic command module and the
// syncpoint module registered as a task process's initialiser registers them. Queue
// definitions are installed through KJ_TMP; what the files hold is read back through the
// record file handler with a block of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"
#include "global/greq/requester.h"
#include "global/process_state.h"
#include "global/records/schedule_request.h"
#include "global/records/tmp_records.h"
#include "outside/regionbuild/test_support.h"
#include "platform/loader/loader.h"
#include "platform/rfh/rfh.h"
#include "resource/queues/queue_records.h"
#include "task/records/exec_vector.h"
#include "task/testing/harness.h"

namespace qrv::queues {
namespace {

// The program's hook takes a plain function pointer, which cannot carry captures, so the body of
// the current task is parked here and trampoline calls it. task() sets it and TearDown empties it;
// while it is empty the program runs and does nothing.
std::function<void(vosk::Program&)> g_body;
void trampoline(vosk::Program* p) {
  if (g_body) g_body(*p);
}

// The response is copied out of the EIB right after a command, so a test can keep the results of
// several commands, or look at one after the task has ended.
struct Result {
  uint32_t resp = 0;
  uint8_t rcode[6] = {};
};
inline Result result_of(vosk::Program& p) {
  Result r;
  r.resp = vosk::resp(p.eib());
  std::memcpy(r.rcode, p.eib().eibrcode, 6);
  return r;
}

// resize both pads and cuts, so callers can copy exactly 8 bytes from the result: "RECQ" becomes
// "RECQ" and four blanks, and a ninth character would be dropped.
inline std::string name8(std::string s) {
  s.resize(8, ' ');
  return s;
}

// What a queue file holds for one queue: its header, or nothing.
struct Header {
  uint16_t count = 0;
  uint16_t last_read = 0;
  // Lets a test compare a whole header in one EXPECT_EQ, also through std::optional, where an
  // absent header is unequal to any Header.
  bool operator==(const Header&) const = default;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/queue_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
    // rather than a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZJDIR", dir_.c_str(), 1);
    ::setenv("ZJRDTP", dir_.c_str(), 1);
    ::setenv("ZJFILEP", dir_.c_str(), 1);
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/qmods").c_str(), 1);
    // The directory and the environment variables are ready here but the region does not exist
    // yet, so an override can put its own files into dir_.
    before_files();
    h_ = std::make_unique<TaskHarness>();
    ASSERT_TRUE(h_->ok()) << h_->error();
    ASSERT_EQ(h_->region().use_queue_files(dir_), "");
    // The three modules are loaded and entered, and their entries are called once with the task's
    // vector, where anything but 0 fails the set-up. The pins are members because terminate()
    // calls the queue server again through tstd_pin_ long after this loop.
    for (auto [module, entry, pin] : {std::tuple{"qrveexin", "QRVEEXIN", &exin_pin_},
                                      std::tuple{"qrvesync", "QRVESYNC", &sync_pin_},
                                      std::tuple{"qrvetstd", "QRVETSTD", &tstd_pin_}}) {
      ASSERT_TRUE(loader().load(module).ok()) << module;
      ASSERT_TRUE(loader().enter(entry, pin).ok()) << entry;
      ASSERT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin->address())(&h_->vector()), 0);
    }
    h_->define_program("QPROG");
    h_->define_program("QEBC");
    set_program_hook(reinterpret_cast<void (*)(void*)>(&trampoline));
  }
  // The order matters: the server closes its files while the harness and its vector still exist,
  // then the harness goes, and the directory is removed last. The error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    g_body = nullptr;
    terminate();
    h_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Files a test makes itself before the region's (which then leaves them alone).
  virtual void before_files() {}

  // The termination call of the server: its files closed.
  int32_t terminate() {
    // gtest runs TearDown even when SetUp stopped at a fatal failure, so there may be no harness
    // to terminate.
    if (h_ == nullptr) return 0;
    // The function byte tells the server this is its termination call. It goes back to 0
    // afterwards because later commands use the same vector: some tests terminate, then run more
    // tasks.
    h_->vector().pc.function = 0xFE;
    const int32_t rc = reinterpret_cast<int32_t (*)(ExecVector*)>(tstd_pin_.address())(&h_->vector());
    h_->vector().pc.function = 0;
    return rc;
  }

  // Runs the body as one task and returns how it ended, kTaskEnded for a normal end. The task
  // number is counted per process: children forked from the same state all take the same next
  // number, so it does not tell tasks of different processes apart.
  int task(std::function<void(vosk::Program&)> body, const char* program = "QPROG") {
    g_body = std::move(body);
    h_->block().task_number = ++task_number_;
    return h_->run(program);
  }

  // --- Definitions ---
  void define_ts(const std::string& name, const std::string& sysid = "", uint8_t key = 0,
                 const std::string& remote = "") {
    QueueNameEntry e{};
    std::memcpy(e.name, name8(name).data(), 8);
    // Without a system id the entry is a local queue and the remote name stays zero. With one, the
    // id is padded to 4 characters, "R2" becoming "R2" and two blanks, and the remote name falls
    // back to the local name when none is given.
    if (sysid.empty()) {
      e.system_id[0] = 0;
      e.system_id[1] = 8;
    } else {
      std::memcpy(e.system_id, (sysid + "    ").data(), 4);
      std::memcpy(e.remote_name, name8(remote.empty() ? name : remote).data(), 8);
    }
    e.security_key[2] = key;
    add(kTmpQueueNames, &e);
  }
  void define_td(const std::string& name, uint8_t kind = 0, uint8_t recoverable = 0,
                 uint32_t level = 0, const std::string& tran = "", const std::string& term = "",
                 uint8_t key = 0) {
    TdQueueEntry e{};
    // The name is copied without padding, so callers pass at least four characters, as in "RTDQ";
    // the transaction and terminal may be shorter because blanks are appended first.
    std::memcpy(e.name, name.data(), 4);
    std::memcpy(e.transaction_or_system, (tran + "    ").data(), 4);
    std::memcpy(e.terminal_or_remote, (term + "    ").data(), 4);
    // Naming a terminal is what turns the terminal trigger on: TRGQ with "T001" gets 1, TRGR
    // without a terminal gets 0.
    e.trigger_terminal_flag = term.empty() ? 0 : 1;
    e.trigger_level.set(level);
    e.recoverable = recoverable;
    e.kind = kind;
    e.extra = kind == 1 ? 1 : 0;
    e.security_key[2] = key;
    add(kTmpTdQueues, &e);
  }
  void add(uint8_t function, void* image) {
    // The request holds a pointer to the caller's entry, not the entry itself, so the entry must
    // stay alive until kj_tmp returns. A refused definition ends this helper and marks the test
    // failed, but the test body carries on.
    TmpRequest r{};
    r.function = function;
    r.operation = kOpAdd;
    r.entry = image;
    h_->vector().anchor->kj_tmp(&r);
    ASSERT_EQ(r.result, kTmpDone);
  }

  // --- The files as the handler has them ---
  std::string path(const char* logical) const { return dir_ + "/" + logical; }
  // The record of key (type, name, item) in the file, or nullopt.
  std::optional<std::string> record(const char* logical, uint8_t type, const std::string& name,
                                    uint16_t item) const {
    // The result is nullopt both when the file cannot be opened and when the key is not in it. A
    // fresh control block is used per call, so nothing stays open between two looks at a file.
    rfh::ControlBlock cb{};
    const std::string p = path(logical);
    rfh::set_name(&cb, p.data(), p.size());
    rfh::call(rfh::kOpenInput, &cb);
    if (!rfh::status_is(cb, rfh::kOk)) return std::nullopt;
    std::string area(kMaxRecord + 4, '\0');
    cb.record_area = reinterpret_cast<uint8_t*>(area.data());
    QueueKey k{};
    k.type = type;
    std::memcpy(k.name, name8(name).data(), 8);
    k.set_item(item);
    // The key of a random read is taken from the front of the record area, and the record then
    // arrives in the same area. It therefore has to be in place before the call.
    std::memcpy(area.data(), &k, kKeyLength);
    rfh::call(rfh::kReadRandom, &cb);
    std::optional<std::string> out;
    // The area has the maximum size, so the result is cut to the length the handler reports for
    // this record.
    if (rfh::status_is(cb, rfh::kOk)) out = area.substr(0, rfh::current_length(cb));
    rfh::call(rfh::kClose, &cb);
    return out;
  }
  std::optional<Header> header(const char* logical, uint8_t type, const std::string& name) const {
    // Item number 0 is the key of a queue's header; data items count from 1.
    auto r = record(logical, type, name, 0);
    if (!r) return std::nullopt;
    RecordView v = read_record(reinterpret_cast<const uint8_t*>(r->data()), r->size());
    // A record that is there but is no header gives 65535 for both fields, so a test can tell it
    // from an absent one, which is nullopt.
    if (v.kind != RecordKind::kHeader) return Header{0xFFFF, 0xFFFF};
    return Header{v.count, v.last_read};
  }
  std::optional<std::string> item_at(const char* logical, uint8_t type, const std::string& name,
                                  uint16_t n) const {
    auto r = record(logical, type, name, n);
    if (!r) return std::nullopt;
    return r->substr(kItemPrefix);
  }
  // Writes or deletes a record by hand (rewrites one that is there).
  void put(const char* logical, const std::string& rec) const {
    rfh::ControlBlock cb{};
    const std::string p = path(logical);
    rfh::set_name(&cb, p.data(), p.size());
    rfh::call(rfh::kOpenInputOutput, &cb);
    ASSERT_TRUE(rfh::status_is(cb, rfh::kOk));
    std::string area = rec;
    // The area is widened to the full record size for the handler, while the true length is passed
    // separately from rec.size().
    area.resize(kMaxRecord + 4);
    cb.record_area = reinterpret_cast<uint8_t*>(area.data());
    rfh::set_current_length(&cb, static_cast<uint16_t>(rec.size()));
    rfh::call(rfh::kWrite, &cb);
    // A write to an existing key reports a duplicate, and the same area is then rewritten, so one
    // call serves new and existing records. The check after it covers whichever of the two came
    // last.
    if (rfh::status_is(cb, rfh::kDuplicateKey)) rfh::call(rfh::kRewrite, &cb);
    EXPECT_TRUE(rfh::status_is(cb, rfh::kOk)) << rfh::status_of(cb);
    rfh::call(rfh::kClose, &cb);
  }
  void remove(const char* logical, uint8_t type, const std::string& name, uint16_t n) const {
    rfh::ControlBlock cb{};
    const std::string p = path(logical);
    rfh::set_name(&cb, p.data(), p.size());
    rfh::call(rfh::kOpenInputOutput, &cb);
    std::string area(kMaxRecord + 4, '\0');
    cb.record_area = reinterpret_cast<uint8_t*>(area.data());
    // The key is built byte by byte: type at 0, name at 1 to 8, item number at 9 and 10 with the
    // high byte first. Item 300 gives 1 and 44.
    area[0] = static_cast<char>(type);
    std::memcpy(area.data() + 1, name8(name).data(), 8);
    area[9] = static_cast<char>(n >> 8);
    area[10] = static_cast<char>(n);
    rfh::call(rfh::kDelete, &cb);
    // The record must exist: deleting one that is not there fails the test.
    EXPECT_TRUE(rfh::status_is(cb, rfh::kOk)) << rfh::status_of(cb);
    rfh::call(rfh::kClose, &cb);
  }
  static std::string header_record(uint8_t type, const std::string& name, uint16_t count,
                                   uint16_t last) {
    QueueHeader h{};
    h.key.type = type;
    std::memcpy(h.key.name, name8(name).data(), 8);
    h.set_item_count(count);
    h.set_last_item_read(last);
    // The explicit length keeps the zero bytes inside the header, where a C string would end
    // early.
    return std::string(reinterpret_cast<const char*>(&h), kHeaderLength);
  }
  static std::string item_record(uint8_t type, const std::string& name, uint16_t n,
                                 const std::string& data) {
    std::string r(kItemPrefix, '\0');
    r[0] = static_cast<char>(type);
    std::memcpy(r.data() + 1, name8(name).data(), 8);
    r[9] = static_cast<char>(n >> 8);
    r[10] = static_cast<char>(n);
    // The length field counts the data alone, not the prefix, high byte first: 5 bytes of data
    // give 0 and 5.
    r[11] = static_cast<char>(data.size() >> 8);
    r[12] = static_cast<char>(data.size());
    return r + data;
  }

  // --- Commands of a task, with RESP (a condition is answered, not raised) ---
  static Result ts_append(vosk::Program& p, const std::string& q, const std::string& data,
                          uint16_t* item = nullptr, bool first_class = false,
                          const char* sysid = nullptr) {
    std::string n = name8(q), d = data;
    uint8_t len[2], it[2] = {};
    vosk_set_be16(len, static_cast<uint16_t>(d.size()));
    // Each pair is an argument's position and its address. Two named lists are needed because a
    // conditional expression cannot choose between braced lists, and position 7 may be passed just
    // when there is a system id.
    std::initializer_list<std::pair<int, void*>> with = {
        {1, n.data()}, {2, d.data()}, {3, len}, {5, it}, {7, const_cast<char*>(sysid)}};
    std::initializer_list<std::pair<int, void*>> without = {
        {1, n.data()}, {2, d.data()}, {3, len}, {5, it}};
    const Result r = cmd(p, 0x0A02, sysid != nullptr ? with : without, 0,
                         first_class ? 0x08 : 0);
    // The field starts at zero, so a command that stores no item number hands 0 back.
    if (item != nullptr) *item = vosk_be16(it);
    return r;
  }
  // Reads next (item 0) or by item into an area of `area` bytes (0: a large one, length 0).
  static Result ts_read(vosk::Program& p, const std::string& q, std::string* out,
                        uint16_t item = 0, uint16_t area = 200) {
    std::string n = name8(q);
    std::string buf(area == 0 ? 400 : area, '\0');
    uint8_t len[2], it[2];
    vosk_set_be16(len, area);
    vosk_set_be16(it, item);
    // An item number needs both argument 5 and the 0x08 option; without them the same function
    // reads the next item.
    const Result r = item != 0
        ? cmd(p, 0x0A04, {{1, n.data()}, {2, buf.data()}, {3, len}, {5, it}}, 0, 0x08)
        : cmd(p, 0x0A04, {{1, n.data()}, {2, buf.data()}, {3, len}});
    // The length field goes in as the size of the area and is read back after the command; the
    // result is cut to the buffer if that length is larger.
    if (out != nullptr) *out = buf.substr(0, std::min<size_t>(vosk_be16(len), buf.size()));
    return r;
  }
  static Result td_write(vosk::Program& p, const std::string& q, const std::string& data) {
    std::string n = q, d = data;
    // Transient data names are 4 characters, not 8, so name8 is not used here.
    n.resize(4, ' ');
    uint8_t len[2];
    vosk_set_be16(len, static_cast<uint16_t>(d.size()));
    return cmd(p, 0x0802, {{1, n.data()}, {2, d.data()}, {3, len}});
  }
  static Result td_read(vosk::Program& p, const std::string& q, std::string* out,
                        uint16_t area = 200) {
    std::string n = q, buf(area, '\0');
    n.resize(4, ' ');
    uint8_t len[2];
    vosk_set_be16(len, area);
    const Result r = cmd(p, 0x0804, {{1, n.data()}, {2, buf.data()}, {3, len}});
    if (out != nullptr) *out = buf.substr(0, std::min<size_t>(vosk_be16(len), buf.size()));
    return r;
  }
  static Result syncpoint(vosk::Program& p, bool rollback = false) {
    // A syncpoint goes through another slot than the queue commands; rollback differs from commit
    // just by 0x80 in option byte 6.
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20, 0, 0, static_cast<uint8_t>(rollback ? 0x80 : 0), 0});
    return result_of(p);
  }
  // One command issued with RESP through the queue slot: option bytes 3 to 7.
  static Result cmd(vosk::Program& p, uint16_t fn, std::initializer_list<std::pair<int, void*>> a,
                    uint8_t o4 = 0, uint8_t o6 = 0) {
    p.issue(VOSK_SLOT_TSTDC, fn, a, {0x20, o4, 0, o6, 0});
    return result_of(p);
  }

  // A forked task process running `body` as one task; exits with body's code, 90 when it
  // could not connect, 92 when the task did not end normally.
  pid_t task_process(std::function<int(vosk::Program&)> body) {
    // The child works on its own copy of the test's memory, so what the body writes to captured
    // variables does not reach the parent. Results come back as the exit code or through a pipe.
    return fork_child([this, body] {
      if (!h_->become_task_process()) return 90;
      // 91 remains if the task ends normally without the body having set a code; an abnormal end
      // replaces any code with 92.
      int code = 91;
      if (task([&](vosk::Program& p) { code = body(p); }) != kTaskEnded) code = 92;
      h_->block().request = 2;
      h_->region().anchor()->kj_greq(&h_->block());
      return code;
    });
  }

  std::string dir_;
  std::unique_ptr<TaskHarness> h_;
  uint32_t task_number_ = 0;
  CallPin exin_pin_, sync_pin_, tstd_pin_;
};

}  // namespace
}  // namespace qrv::queues
