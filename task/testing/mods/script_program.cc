// A test application program run by a script. Its name (PROG_NAME), options and linkage
// length are compile definitions. It writes marker lines "NAME:event" to the file named by
// TC_MARKS and runs the operations of TC_<NAME>_<n> (its n-th start since it was loaded),
// else of TC_<NAME>, separated by ";":
//   link X | linka X | keep X K | call X | again X Y | xctl X | xctla X | return
//   resp N | aid N B | exempt N | sysabend CODE | abend CODE | hlabel N | hprog X
//   hcond N V | haid N V | fill B | sum | area
//   xctlm X M K   transfer with cancel mode M (+0x1d7) and keep flag K of the logical level
//   klink X       LINK through the program control slot (KJXKCPAP)
//   slot S        an empty command (function X'FFFE') through application slot S
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "api/vosk.hpp"
#include "api/vosk_commands.h"

#ifndef PROG_OPTIONS
#define PROG_OPTIONS 0
#endif
#ifndef PROG_LINKAGE
#define PROG_LINKAGE 0
#endif
#define STR2(x) #x
#define STR(x) STR2(x)

namespace {

constexpr uint32_t kStorage = 130000;
unsigned char ws[kStorage];
vosk::Program prog(ws, kStorage, PROG_OPTIONS, PROG_LINKAGE);
int starts = 0;
char area[16] = "AREA-" STR(PROG_NAME);

void mark(const std::string& event) {
  const char* file = std::getenv("TC_MARKS");
  if (file == nullptr) return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s:%s\n", STR(PROG_NAME), event.c_str());
    std::fclose(f);
  }
}

std::string name8(const std::string& s) {
  std::string n = s.substr(0, 8);
  n.resize(8, ' ');
  return n;
}

// One driver command; the answer of the issue call.
int drive(uint16_t fn, std::initializer_list<std::pair<int, void*>> args,
          std::initializer_list<uint8_t> options = {}) {
  return prog.issue(VOSK_SLOT_SYSPG, fn, args, options);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PROG_NAME(void* eib, void* commarea) {
  if (!prog.enter(eib, commarea)) {
    mark("failed");
    return 0;
  }
  ++starts;
  mark("start " + std::to_string(starts));
  std::string script;
  const std::string var = std::string("TC_") + STR(PROG_NAME);
  if (const char* s = std::getenv((var + "_" + std::to_string(starts)).c_str())) script = s;
  else if (const char* s2 = std::getenv(var.c_str())) script = s2;

  std::stringstream ops(script);
  std::string op;
  while (std::getline(ops, op, ';')) {
    std::stringstream in(op);
    std::string verb, a, b, c;
    in >> verb >> a >> b >> c;
    if (verb.empty()) continue;
    std::string n1 = name8(a), n2 = name8(b);
    unsigned char len[2] = {0, 10};
    unsigned char v32[4], v16a[2], v16b[2], byte = 0;
    int r = VOSK_CONTINUE;
    if (verb == "link") {
      r = drive(0x0E02, {{1, n1.data()}});
    } else if (verb == "linka") {
      r = drive(0x0E02, {{1, n1.data()}, {2, len}, {3, area}});
    } else if (verb == "keep") {
      r = drive(0x0E02, {{1, n1.data()}}, {0, static_cast<uint8_t>(std::atoi(b.c_str()))});
    } else if (verb == "call") {
      r = drive(0x0EF2, {{1, n1.data()}, {2, len}, {3, area}});
    } else if (verb == "again") {
      r = drive(0x0EF2, {{1, n1.data()}, {2, len}, {3, area}, {4, n2.data()}});
    } else if (verb == "xctl") {
      r = drive(0x0E04, {{1, n1.data()}});
    } else if (verb == "xctla") {
      r = drive(0x0E04, {{1, n1.data()}, {2, len}, {3, area}});
    } else if (verb == "xctlm") {
      r = drive(0x0E04, {{1, n1.data()}},
                {0, static_cast<uint8_t>(std::atoi(b.c_str())),
                 static_cast<uint8_t>(std::atoi(c.c_str()))});
    } else if (verb == "klink") {
      r = vosk_link(prog.raw(), n1.data(), nullptr, 0, nullptr);
    } else if (verb == "slot") {
      r = prog.issue(std::atoi(a.c_str()), 0xFFFE, {});
    } else if (verb == "return") {
      r = drive(0x0E08, {});
    } else if (verb == "resp" || verb == "exempt" || verb == "aid") {
      vosk_set_be32(v32, static_cast<uint32_t>(std::atoi(a.c_str())));
      byte = static_cast<unsigned char>(std::strtoul(b.c_str(), nullptr, 0));
      if (verb == "resp") r = drive(0xFF00, {{1, v32}});
      else if (verb == "exempt") r = drive(0xFF00, {{1, v32}}, {0, 1});
      else r = drive(0xFF00, {{1, v32}, {2, &byte}}, {0, 0, 1});
    } else if (verb == "sysabend") {
      vosk_set_be32(v32, 0);
      n1.resize(4);
      r = drive(0xFF00, {{1, v32}, {3, n1.data()}}, {0, 0, 0, 3});
    } else if (verb == "abend") {
      n1.resize(4);
      r = drive(0x0E0C, {{1, n1.data()}});
    } else if (verb == "hlabel") {
      vosk_set_be32(v32, static_cast<uint32_t>(std::atoi(a.c_str())));
      r = drive(0x0E0E, {{2, v32}});
    } else if (verb == "hprog") {
      r = drive(0x0E0E, {{1, n1.data()}});
    } else if (verb == "hcond" || verb == "haid") {
      vosk_set_be16(v16a, static_cast<uint16_t>(std::atoi(a.c_str())));
      vosk_set_be16(v16b, static_cast<uint16_t>(std::atoi(b.c_str())));
      r = drive(verb == "hcond" ? 0x0204 : 0x0206, {{1, v16a}, {2, v16b}});
    } else if (verb == "fill") {
      std::memset(ws, std::atoi(a.c_str()), kStorage);
      continue;
    } else if (verb == "sum") {
      unsigned long sum = 0;
      for (uint32_t i = 0; i < kStorage; ++i) sum = sum * 31 + ws[i];
      mark("sum " + std::to_string(sum));
      continue;
    } else if (verb == "tran") {
      char hex[16];
      const auto* t = reinterpret_cast<const unsigned char*>(prog.eib().eibtrnid);
      std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", t[0], t[1], t[2], t[3]);
      mark(std::string("tran ") + hex);
      continue;
    } else if (verb == "area") {
      const char* got = static_cast<const char*>(prog.control().received);
      mark(std::string("area ") + (got ? std::string(got, vosk::calen(prog.eib())) : "none"));
      continue;
    }
    if (r == VOSK_RETURN) {
      mark(verb + " returns");
      return 0;
    }
    if (r >= VOSK_FIRST_LABEL) mark(verb + " label " + std::to_string(r));
  }
  mark("end");
  return 0;
}
