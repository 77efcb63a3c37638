// The fixture of the file-command tests: real application programs (FCPROG.mod, and FCEBC.mod
// working in EBCDIC) run as tasks of the task harness, on a region whose file definitions
// were installed from a definition file, over real data files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "api/vosk.hpp"
#include "global/tmp/tables.h"
#include "global/records/tmp_records.h"
#include "outside/rdinstall/rdinstall.h"
#include "outside/rdinstall/tmp_sink.h"
#include "platform/codeset/codeset.h"
#include "platform/loader/loader.h"
#include "resource/filectl/testing/file_bench.h"
#include "global/greq/requester.h"
#include "global/process_state.h"
#include "global/tmp/tmp_service.h"
#include "outside/regionbuild/test_support.h"
#include "task/records/dispatcher.h"
#include "task/testing/harness.h"

namespace qrv::fc {
namespace {

using testing::file_fields;

std::function<void(vosk::Program&)> g_body;
void trampoline(vosk::Program* p) {
  if (g_body) g_body(*p);
}

inline std::string key(int n) {
  char k[17];
  std::snprintf(k, sizeof k, "KEY%013d", n);
  return k;
}
inline std::string record(int n, size_t length = 60) {
  std::string r = key(n) + "ALT" + std::to_string(n % 2) + "    ";
  while (r.size() < length) r += static_cast<char>('a' + r.size() % 26);
  return r.substr(0, length);
}
std::string name8(std::string s) {
  s.resize(8, ' ');
  return s;
}

struct Result {
  uint32_t resp = 0, resp2 = 0;
  uint8_t rcode[6] = {};
};
Result result_of(const vosk::Eib& e) {
  Result r;
  r.resp = vosk::resp(e);
  r.resp2 = vosk::resp2(e);
  std::memcpy(r.rcode, e.eibrcode, 6);
  return r;
}

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZJTRANP", (std::string(QRV_BUILD_DIR) + "/test/fcmods").c_str(), 1);
    const std::string dir = area_.path();
    std::vector<testing::FileRecordSpec> specs = {
                  {"KSFILE", "", "", file_fields(0, 100, 24, 1, 16, 1)},
                  {"KSPATH", "", "", file_fields(3, 100, 24, 17, 8, 1, "KSFILE")},
                  {"KSPATH0", "", "", file_fields(3, 0, 0, 17, 8, 1, "KSFILE")},
                  {"KSPATHS", "", "", file_fields(3, 50, 24, 17, 8, 1, "KSFILE")},
                  {"FIXDEF", "", "", file_fields(0, 100, 100, 1, 16, 0)},
                  {"NODATA", "", "", file_fields(0, 80, 80, 1, 8, 0)},
                  {"SECFILE", "", "",
                   [](rd::FileRec& f) {
                     file_fields(0, 80, 80, 1, 8, 0)(f);
                     f.security_key[2] = 0x04;
                   }},
                  {"REMOTE", "FARFILE", "",
                   [](rd::FileRec& f) {
                     file_fields(0, 120, 120, 1, 10, 0)(f);
                     std::memcpy(f.remote_sysid, "FAR1", 4);
                   }},
                  {"ESFILE", "", "", file_fields(1, 0, 0, 1, 4, 1)},
                  {"RRFILE", "", "", file_fields(2, 80, 80, 0, 0, 0)},
                  {"COUNTER", "", "", file_fields(0, 16, 16, 1, 8, 0)},
                  {"COUNTR2", "", "", file_fields(0, 16, 16, 1, 8, 0)},
                  {"ZEROLEN", "", "", file_fields(0, 0, 0, 1, 8, 1)},
                  {"ESFULL", "", "", file_fields(1, 0, 0, 1, 4, 1)},
              };
    for (testing::FileRecordSpec& more : more_definitions()) specs.push_back(std::move(more));
    ASSERT_EQ(testing::write_definitions(specs), "");
    ASSERT_EQ(testing::create_file(dir + "/KSFILE", rfh::kIndexed, 24, 100, {0, 16},
                                   {{16, 8, true}}),
              "");
    ASSERT_EQ(testing::create_file(dir + "/FIXDEF", rfh::kIndexed, 24, 100, {0, 16}), "");
    ASSERT_EQ(testing::create_file(dir + "/SECFILE", rfh::kIndexed, 80, 80, {0, 8}), "");
    ASSERT_EQ(testing::create_file(dir + "/ESFILE", rfh::kIndexed, 5, 204, {0, 4}), "");
    ASSERT_EQ(testing::create_file(dir + "/RRFILE", rfh::kRelative, 80, 80), "");
    ASSERT_EQ(testing::create_file(dir + "/COUNTER", rfh::kIndexed, 16, 16, {0, 8}), "");
    ASSERT_EQ(testing::create_file(dir + "/COUNTR2", rfh::kIndexed, 16, 16, {0, 8}), "");
    ASSERT_EQ(testing::create_file(dir + "/ZEROLEN", rfh::kIndexed, 80, 80, {0, 8}), "");
    ASSERT_EQ(testing::create_file(dir + "/ESFULL", rfh::kIndexed, 5, 204, {0, 4}), "");
    h_ = std::make_unique<TaskHarness>();
    ASSERT_TRUE(h_->ok()) << h_->error();
    install::TmpSink sink(h_->vector().anchor->kj_tmp);
    install::InstallResult r =
        install::install_definitions({"", std::string(h_->region().area()->system_id, 4)}, sink);
    ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages.back());
    int32_t rc = -1;
    ASSERT_TRUE(call_by_name("qrvefctl.dll", &rc, &h_->vector()).ok());
    h_->define_program("FCPROG");
    h_->define_program("FCEBC");
    set_program_hook(reinterpret_cast<void (*)(void*)>(&trampoline));
  }
  void TearDown() override {
    g_body = nullptr;
    close_files();
  }
  // Further file definitions of a test's own.
  virtual std::vector<testing::FileRecordSpec> more_definitions() const { return {}; }

  // Closes this process's data files and forgets its process file entries: the next
  // command opens afresh, and a process forked now inherits no open file.
  void close_files() {
    if (h_ == nullptr || h_->vector().anchor == nullptr) return;
    for (auto* e = static_cast<ProcessFileEntry*>(h_->vector().anchor->tmp_chain); e != nullptr;
         e = e->next) {
      if (e->fhcb.open_mode != rfh::kModeNotOpen) rfh::call(rfh::kClose, &e->fhcb);
    }
    tmp::release_process_files(h_->vector().anchor);
  }

  // The recoverable data file RECFILE in the area (key-sequenced, 24 to 100 bytes, key at 0
  // of 16 bytes; its definition is the caller's) and the syncpoint modules.
  void use_recoverable_file() {
    create_recoverable_file("RECFILE");
    if (::testing::Test::HasFatalFailure()) return;
    use_syncpoint();
  }
  // A recoverable data file of RECFILE's form in the area.
  void create_recoverable_file(const char* name) {
    rfh::Attributes a;
    const std::string rec = area_.path() + "/" + name;
    a.name = rec.c_str();
    a.organisation = rfh::kIndexed;
    a.min_length = 24;
    a.max_length = 100;
    a.prime = {0, 16};
    a.recoverable = true;
    ASSERT_EQ(rfh::create(&a), 0) << a.message;
  }

  // The basic command module and the syncpoint module, their main entries called with the
  // vector as the task process's initialiser calls them: a task's syncpoint command commits.
  void use_syncpoint() {
    ASSERT_TRUE(loader().load("qrveexin").ok());
    ASSERT_TRUE(loader().load("qrvesync").ok());
    for (auto [entry, pin] : {std::pair{"QRVEEXIN", &exin_pin_}, std::pair{"QRVESYNC", &sync_pin_}}) {
      ASSERT_TRUE(loader().enter(entry, pin).ok()) << entry;
      ASSERT_EQ(reinterpret_cast<int32_t (*)(ExecVector*)>(pin->address())(&h_->vector()), 0)
          << entry;
    }
    ASSERT_NE(slot<Slot::Syncp>(h_->vector()), nullptr);
    ASSERT_NE(slot<Slot::Bseap>(h_->vector()), nullptr);
  }
  static Result syncpoint(vosk::Program& p) {
    p.issue(VOSK_SLOT_BSEAP, 0x1602, {}, {0x20});
    return result_of(p.eib());
  }

  // A forked task process that runs `body` as one task, disconnects and ends with its code:
  // body's, or 90 when it could not connect, 92 when the task did not end normally.
  pid_t task_process(std::function<int(vosk::Program&)> body) {
    return fork_child([this, body] {
      if (!h_->become_task_process()) return 90;
      int code = 91;
      if (task([&](vosk::Program& p) { code = body(p); }) != kTaskEnded) code = 92;
      h_->block().request = 2;
      h_->region().anchor()->kj_greq(&h_->block());
      return code;
    });
  }

  int task(std::function<void(vosk::Program&)> body, const char* program = "FCPROG") {
    g_body = std::move(body);
    h_->block().task_number = ++task_number_;
    return h_->run(program);
  }

  // One file command with RESP (the condition does not abend), options 4 to 7.
  static Result cmd(vosk::Program& p, uint16_t fn, std::initializer_list<std::pair<int, void*>> a,
                    uint8_t o4 = 0, uint8_t o5 = 0, uint8_t o6 = 0, uint8_t o7 = 0,
                    uint8_t o3 = 0x20) {
    p.issue(VOSK_SLOT_FCPAP, fn, a, {o3, o4, o5, o6, o7});
    return result_of(p.eib());
  }
  static Result write(vosk::Program& p, const char* file, std::string rec) {
    std::string n = name8(file);
    std::string rid = rec.substr(0, 16);
    uint8_t len[2];
    vosk_set_be16(len, static_cast<uint16_t>(rec.size()));
    return cmd(p, kWrite, {{1, n.data()}, {2, rec.data()}, {3, len}, {4, rid.data()}});
  }
  static Result read(vosk::Program& p, const char* file, std::string rid, std::string* out,
                     uint8_t o6 = 0) {
    std::string n = name8(file);
    out->assign(100, '\0');
    uint8_t len[2];
    vosk_set_be16(len, 100);
    Result r = cmd(p, kRead, {{1, n.data()}, {2, out->data()}, {3, len}, {4, rid.data()}}, 0, 0, o6);
    out->resize(vosk_be16(len));
    return r;
  }
  // Moves ZJRDTP to a new directory with a definition file that holds KSFILE's record only;
  // "" or what went wrong.
  std::string definitions_with_ksfile_only() {
    const std::string other = area_.path() + "/other";
    if (!std::filesystem::create_directory(other)) return "no directory " + other;
    ::setenv("ZJRDTP", other.c_str(), 1);
    return testing::write_definitions({{"KSFILE", "", ""}});
  }
  // KJ_TMP's lookup of a file in this process: the definition and the process file entry.
  TmpRequest find(const char* name) {
    TmpRequest r{};
    std::memcpy(r.key, name8(name).data(), 8);
    r.function = kTmpFiles;
    r.operation = kOpFind;
    h_->vector().anchor->kj_tmp(&r);
    return r;
  }
  FileDefinition* definition(const char* name) {
    return static_cast<FileDefinition*>(find(name).entry);
  }

  testing::TempArea area_;
  std::unique_ptr<TaskHarness> h_;
  uint32_t task_number_ = 0;
  CallPin exin_pin_, sync_pin_;
};

}  // namespace
}  // namespace qrv::fc
