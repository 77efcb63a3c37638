// Function shipping between two running regions, each in its own installation under its
// daemon with real task processes (tests/qkn/linked_regions.h): programs of RA ship file
// commands, LINK, queue commands and START to RB, once over the QKN link (system RB01) and
// once over APPC (system RBAP); RB's mirror serves them. Then a program of RB reads, locally,
// what they left there (tests/intercomm/mods/SHIPPROG.cc).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qkn/linked_regions.h"
#include "tests/region/daemon_region.h"

namespace qrv::testing_region {
namespace {

// The lines of a program log that belong to transaction `tran`, without its name.
std::vector<std::string> lines_of(const std::string& log, const std::string& tran) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(tran + " ", 0) == 0) out.push_back(l.substr(5));
  return out;
}

std::string defined(const std::string& zjdir, char link) {
  const std::string name = std::string("SHIP") + link;
  return "[FILE " + name + " G]\nDSNAME = " + zjdir + "/" + name + ".dat\nORGANISATION = KSDS\nRECORDSIZE = 40\n"
         "MINSIZE = 40\nKEYLENGTH = 8\nKEYPOSITION = 1\n[TDQUEUE SHT" + link + " G]\nKIND = INTRA\n";
}

// One transaction of RA per kind of command, `L` standing for the link's letter; what RA's
// program records of it (ending with the syncpoint).
struct Case {
  const char* tran;
  std::vector<std::string> ra;
  bool abends = false;  // the task abends after these lines, with the code of the last
};
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"SHFL", {"write resp 0", "read resp 0 KEY00001 WRITTEN IN RA", "read-update resp 0 KEY00001 WRITTEN IN RA",
                "rewrite resp 0", "write resp 0", "startbr-gteq resp 0", "readnext resp 0 KEY00001",
                "readnext resp 0 KEY00002", "readnext resp 20", "endbr resp 0", "delete resp 0", "read resp 13"}},
      {"SHLL", {"link resp 0 HELLO DONE IN RB"}},
      {"SHBL", {"link abends RBAB"}, true},
      {"SHTL", {"writeq-ts resp 0 1", "readq-ts resp 0 ITEM FROM RA"}},
      {"SHDL", {"writeq-td resp 0"}},
      {"SHSL", {"start resp 0 *"}},
  };
  return c;
}

class ShippingRegions : public ::testing::TestWithParam<char> {
 protected:
  void SetUp() override {
    pair_.tasks = 2;
    pair_.programs = "shipmods";
    pair_.appc = true;
    std::string ra, rb = "[PROGRAM SHIPLINK G]\n";
    for (const char* t : {"SHFQ", "SHFA", "SHLQ", "SHLA", "SHBQ", "SHBA", "SHTQ", "SHTA", "SHDQ", "SHDA", "SHSQ",
                          "SHSA"})
      ra += std::string("[TRANSACTION ") + t + " G]\nPROGRAM = SHIPPROG\n";
    for (const char* t : {"SHST", "SHCQ", "SHCA"}) rb += std::string("[TRANSACTION ") + t + " G]\nPROGRAM = SHIPPROG\n";
    ra += "[PROGRAM SHIPPROG G]\n[FILE SHIPQ G]\nREMOTESYSTEM = RB01\nKEYLENGTH = 8\nKEYPOSITION = 1\nRECORDSIZE = 40\n"
          "[FILE SHIPA G]\nREMOTESYSTEM = RBAP\nKEYLENGTH = 8\nKEYPOSITION = 1\nRECORDSIZE = 40\n";
    rb += "[PROGRAM SHIPPROG G]\n" + defined(pair_.inst_b.zjdir(), 'Q') + defined(pair_.inst_b.zjdir(), 'A');
    pair_.definitions["RA"] = ra;
    pair_.definitions["RB"] = rb;
    for (char link : {'Q', 'A'}) {
      RunResult made = run_program(
          "rfhcreate", {pair_.inst_b.zjdir() + "/SHIP" + std::string(1, link) + ".dat", "-oKEYED", "-x40", "-k0,8"});
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    ASSERT_EQ(pair_.start(), "");
    ASSERT_TRUE(pair_.link_up()) << pair_.logs();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pair_.inst_b.zjdir() + "/run/appc.sock"); }))
        << pair_.logs();
  }
  void TearDown() override { pair_.stop(); }

  std::string log(const Region& r) { return file_text(r.inst->zjdir() + "/program.log"); }
  // Whether region `r` has sessions on its connection `connection` and none is owned.
  static bool sessions_free(const Region& r, const std::string& connection) {
    r.use();
    int seen = 0;
    for (const auto& [name, owner] : values(run_program("qkn_peer", {r.key(), "sessions", connection}).output)) {
      if (name.rfind("owner_", 0) != 0) continue;
      ++seen;
      if (owner != "0") return false;
    }
    return seen > 0;
  }
  // Runs transaction `tran` in region `r` and answers its recorded lines once it recorded
  // the line starting with `last`.
  std::vector<std::string> run(const Region& r, const std::string& tran, const std::string& last = " end") {
    r.use();
    EXPECT_NO_FATAL_FAILURE(start_transaction(static_cast<uint32_t>(std::stoul(r.key())), tran.c_str()));
    EXPECT_TRUE(eventually([&] { return log(r).find(tran + last + (last == " end" ? "\n" : "")) != std::string::npos; },
                           std::chrono::seconds(30)))
        << tran << "\n" << log(r) << pair_.logs();
    return lines_of(log(r), tran);
  }

  LinkedPair pair_;
};

TEST_P(ShippingRegions, CommandsOfRaRunInRb) {
  const char link = GetParam();
  for (const Case& c : cases()) {
    std::string tran = c.tran;
    tran[3] = link;
    SCOPED_TRACE(tran);
    std::vector<std::string> got = run(pair_.ra, tran, c.abends ? " link abends" : " end");
    std::vector<std::string> want = c.ra;
    if (!c.abends) {
      want.push_back("syncpoint resp 0");
      want.push_back("end");
    }
    ASSERT_EQ(got.size(), want.size()) << log(pair_.ra) << pair_.logs();
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].back() == '*') {
        EXPECT_EQ(got[i].rfind(want[i].substr(0, want[i].size() - 1), 0), 0u) << got[i];
        EXPECT_GT(got[i].size(), want[i].size()) << "no request id: " << got[i];
      } else {
        EXPECT_EQ(got[i], want[i]) << log(pair_.rb) << pair_.logs();
      }
    }
  }
  // The started transaction ran in RB with the data; the file and queues hold RA's work.
  ASSERT_TRUE(eventually([&] { return log(pair_.rb).find("SHST end\n") != std::string::npos; })) << log(pair_.rb);
  EXPECT_EQ(lines_of(log(pair_.rb), "SHST").front(), "retrieve resp 0 STARTED FROM RA");
  std::vector<std::string> want = {"read resp 0 KEY00001 REWRITTEN IN RA", "read resp 13",
                                   "readq-ts resp 0 ITEM FROM RA", "readq-td resp 0 TD ITEM FROM RA",
                                   "syncpoint resp 0", "end"};
  EXPECT_EQ(run(pair_.rb, std::string("SHC") + link), want);
  // Every conversation has ended: both ends gave their sessions back.
  for (const Region* r : {&pair_.ra, &pair_.rb}) {
    const std::string connection = r->partner + (link == 'Q' ? "01" : "AP");
    EXPECT_TRUE(eventually([&] { return sessions_free(*r, connection); })) << r->name << " " << connection;
  }
}

// RB shut down: every shipped command answers SYSIDERR at once and the task goes on; once RB
// runs again, shipping works again.
TEST_P(ShippingRegions, PartnerDownAnswersSysiderrThenWorksAgain) {
  const char link = GetParam();
  pair_.rb.use();
  const size_t ended_before = count_of(pair_.rb.console(), "CD0130");
  RunResult r = run_program("qrvgrtrm", {"/rRB"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(eventually([&] { return count_of(pair_.rb.console(), "CD0130") > ended_before; })) << pair_.rb.console();
  for (const Case& c : cases()) {
    if (c.tran[2] != 'L' && c.tran[2] != 'F') continue;
    std::string tran = c.tran;
    tran[3] = link;
    SCOPED_TRACE(tran);
    std::vector<std::string> got = run(pair_.ra, tran);
    ASSERT_EQ(got.size(), c.ra.size() + 2) << log(pair_.ra) << pair_.logs();
    for (size_t i = 0; i < c.ra.size(); ++i) {
      const std::string step = c.ra[i].substr(0, c.ra[i].find(' '));
      EXPECT_EQ(got[i].rfind(step + " resp 53", 0), 0u) << got[i];
    }
    EXPECT_EQ(got[c.ra.size()], "syncpoint resp 0");
  }
  EXPECT_TRUE(eventually([&] { return sessions_free(pair_.ra, std::string("RB") + (link == 'Q' ? "01" : "AP")); }))
      << "RA holds a session of the failed conversations";
  // RB started again.
  pair_.rb.use();
  const size_t started = count_of(pair_.rb.console(), "CD0127");
  r = run_program("qrvrem", {"/rRB"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(eventually([&] { return count_of(pair_.rb.console(), "CD0127") >= started + 2; })) << pair_.rb.console();
  if (link == 'Q') {
    ASSERT_TRUE(pair_.link_up(std::chrono::seconds(30), 2)) << pair_.logs();
  }
  std::string tran = "SHTL";
  tran[3] = link;
  const std::vector<std::string> want = {"writeq-ts resp 0 1", "readq-ts resp 0 ITEM FROM RA", "syncpoint resp 0",
                                         "end"};
  EXPECT_EQ(run(pair_.ra, tran), want) << pair_.logs();
}

INSTANTIATE_TEST_SUITE_P(Links, ShippingRegions, ::testing::Values('Q', 'A'),
                         [](const ::testing::TestParamInfo<char>& i) { return std::string(i.param == 'Q' ? "Qkn" : "Appc"); });

}  // namespace
}  // namespace qrv::testing_region
