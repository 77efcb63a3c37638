/*
 * Builds a fresh task harness for each command test and lets the test's own lambdas act as the
 * programs it runs. CommandTest::program stores a lambda by name in a map shared by the whole
 * process, and cmd_hook, called from the running test program, looks it up there and calls it.
 * SetUp must succeed before the other helpers are used, since they reach the region through the
 * harness.
 */
#include "tests/commands/command_test.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/loader/loader.h"

namespace qrv {
namespace {

std::map<std::string, ProgramBody>& bodies() {
  static std::map<std::string, ProgramBody> m;
  return m;
}

}  // namespace

void CommandTest::SetUp() {
  char tmpl[] = "/tmp/qrvcmdXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  setenv("ZJTRANP", (dir_ + ";" + QRV_BUILD_DIR + "/test/cmdmods").c_str(), 1);
  harness_ = std::make_unique<TaskHarness>();
  ASSERT_TRUE(harness_->ok()) << harness_->error();
  ASSERT_TRUE(loader().load("qrveexin").ok());
  CallPin pin;
  ASSERT_TRUE(loader().enter("QRVEEXIN", &pin).ok());
  reinterpret_cast<int32_t (*)(ExecVector*)>(pin.address())(&v());
  // Position 1 means an empty table to traces(), so entries made during the set-up are not seen by
  // the tests.
  area()->trace_table->next.set(1);
}

void CommandTest::TearDown() {
  harness_.reset();
  // The stored lambdas often capture locals of the test by reference, so none may stay for the
  // next test.
  bodies().clear();
  std::filesystem::remove_all(dir_);
}

void CommandTest::program(const std::string& name, ProgramBody body) {
  bodies()[name] = std::move(body);
}

void CommandTest::write_table(const std::string& file, std::size_t size, uint8_t fill) {
  std::ofstream out(dir_ + "/" + file, std::ios::binary);
  std::string bytes(size, static_cast<char>(fill));
  if (size > 0) bytes[0] = 'T';
  out << bytes;
}

ProgramEntry* CommandTest::definition(const std::string& name) {
  TmpRequest r{};
  std::memcpy(r.key, name8(name).data(), 8);
  r.function = kTmpPrograms;
  r.operation = kOpFind;
  v().anchor->kj_tmp(&r);
  return r.result == 0 ? static_cast<ProgramEntry*>(r.entry) : nullptr;
}

std::vector<TraceEntry> CommandTest::traces(uint8_t type) {
  std::vector<TraceEntry> out;
  const TraceTable* t = area()->trace_table.get();
  const uint16_t n = t->next.get();
  // Positions count from 1 and next is the first free one: with next at 3, the entries are
  // slots[0] and slots[1].
  for (uint16_t i = 1; i < n && i <= kTraceSlots; ++i) {
    if (t->slots[i - 1].type == type) out.push_back(t->slots[i - 1]);
  }
  return out;
}

uint32_t resp(const vosk_eib& e) { return vosk_be32(e.eibresp); }
uint32_t resp2(const vosk_eib& e) { return vosk_be32(e.eibresp2); }
std::string name8(const std::string& s) {
  std::string n = s.substr(0, 8);
  n.resize(8, ' ');
  return n;
}

}  // namespace qrv

// Called by the test programs when they run.
extern "C" __attribute__((visibility("default"))) int cmd_hook(const char* name, vosk_program* p,
                                                               void*, int starts) {
  auto& m = qrv::bodies();
  auto it = m.find(name);
  if (it != m.end()) it->second(p, starts);
  return 0;
}
