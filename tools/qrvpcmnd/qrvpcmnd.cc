// qrvpcmnd: the development system's BMS steps. Takes a function keyword and a mapset or
// macro name, sets the development region and directories up and hands the request to the
// development module qrvmsdf.
//
//   MAPGEN (-M) | BMSGEN (-O) | BMSCOPY (-C) mapset     BMSIN (-I) | BMSING | BMSINA macro
//   /r{region} in any of the first four places names the development region.
// Exit: qrvmsdf's result; 1 without a name; 255 for an unknown keyword; 8 after "-H"; a
// set-up step's code; the result of the region configuration when it fails.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "platform/loader/loader.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/setup.h"
#include "tools/common/devel_block.h"
#include "tools/common/devel_request.h"
#include "tools/common/tool_common.h"

namespace qrv {
namespace {

constexpr size_t kCommandMax = 128;

// One function of the command. short_form is nullptr where there is none, so it must be tested
// before it is compared or printed.
struct Keyword {
  const char* word;
  const char* short_form;
  std::vector<const char*> progress;
  bool mapset;  // the name is a mapset (upper-cased), else a macro (as typed)
};

const std::vector<Keyword>& keywords() {
  static const std::vector<Keyword> k = {
      {"MAPGEN", "-M", {"Assembling Mapset..."}, true},
      {"BMSGEN", "-O", {"Generating BMS macros..."}, true},
      {"BMSCOPY", "-C", {"Generating BMS COBOL copybook..."}, true},
      {"BMSIN", "-I", {"Importing BMS macros..."}, false},
      {"BMSING", nullptr, {"Assembling Mapset..."}, false},
      {"BMSINA", nullptr,
       {"Importing BMS macros...", "Assembling Mapset...", "Generating BMS COBOL copybook..."}, false},
  };
  return k;
}

cfg::CfgBlock g_block;
// The four command words as fixed-width, blank-padded fields. They are laid out as the start of
// the request area, so QRVPCMND can copy the whole block there unchanged.
char g_words[tools::kRequestWordsLength];
char g_control[tools::kDevelControlLength];
char g_request[tools::kDevelAreaLength];
char g_work[tools::kDevelAreaLength];

// Start of field i, which must be 0 to 3. The fields have no terminating zero, so a reader needs
// word_width(i) as well; word() and set_word() apply it.
char* word_field(int i) {
  static const size_t at[4] = {tools::kRequestKeyword, tools::kRequestOperand1, tools::kRequestOperand2,
                               tools::kRequestOperand3};
  return g_words + at[i];
}
size_t word_width(int i) {
  return i == 0 ? tools::kRequestKeywordLength : i == 1 ? tools::kRequestOperand1Length : tools::kRequestOperandLength;
}
std::string word(int i) { return tools::trim_right(std::string(word_field(i), word_width(i))); }
void set_word(int i, const std::string& text) { cfg::put_text(word_field(i), word_width(i), text); }

// The arguments joined by single blanks, empty ones included (a leading empty argument gives
// a leading blank), cut at 128; split at runs of blanks into the four words.
void read_words(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + std::string(argv[i]);
  text.resize(std::min(text.size(), kCommandMax));
  std::memset(g_words, ' ', sizeof g_words);
  size_t p = 0;
  for (int field = 0; p <= text.size(); ++field) {
    size_t end = text.find(' ', p);
    if (end == std::string::npos) end = text.size();
    // An empty word is accepted as the keyword only: '' MAPGEN leaves the keyword blank and puts
    // MAPGEN in the second field, which ends as an unknown function.
    if (field > 0 && end == p) break;
    // Words from the fourth on share the last field, each replacing the one before: of a b c d e
    // the fields keep a, b, c and e.
    set_word(std::min(field, 3), text.substr(p, end - p));
    p = end;
    while (p < text.size() && text[p] == ' ') ++p;
    if (p >= text.size()) break;
  }
}

// Prints the sign apart from nine zero-filled digits, so -5 shows as -000000005, and hands the
// code back so that a caller can report and return in one statement.
int32_t setup_error(int32_t code) {
  std::printf("PXL Development System Set up error = %c%09d\n", code < 0 ? '-' : '+', code < 0 ? -code : code);
  std::fflush(stdout);
  return code;
}

// Success is judged by the two fields of g_block, cleared first so that an earlier call's values
// cannot count. The entry's return code is dropped.
bool config(const char* entry) {
  g_block.status = g_block.detail = 0;
  int32_t rc = 1;
  (void)call_by_name(entry, &rc, &g_block);
  return g_block.status == 0 && g_block.detail == 0;
}

// The region word, the development region and its configuration. 0, or the code to end with.
int32_t configure(cfg::CfgRecord* r) {
  // The first word that starts with /r or -r, in either case, is taken as the region whatever
  // follows: /rDEV1 gives DEV1, and a bare /R gives a blank name. Letters after the eighth are
  // cut.
  for (int i = 0; i < 4; ++i) {
    const std::string w = word(i);
    if (w.size() < 2 || (w[0] != '/' && w[0] != '-') || (w[1] != 'R' && w[1] != 'r')) continue;
    cfg::put_text(r->region_name, 8, w.substr(2, 8));
    // Closes the gap, so /rDEV1 BMSGEN MAP1 leaves BMSGEN as the keyword and MAP1 as the name for
    // the later steps.
    for (int j = i; j < 3; ++j) set_word(j, word(j + 1));
    set_word(3, "");
    break;
  }
  // ZJREGN is consulted only when there is no region name. A name that was given is written to the
  // variable instead, so that a called module reading it sees the same region.
  if (cfg::get_text(r->region_name, 8).empty()) {
    const char* z = std::getenv("ZJREGN");
    cfg::put_text(r->dev_region, 8, z != nullptr ? std::string(z).substr(0, 8) : "");
  } else {
    std::memcpy(r->dev_region, r->region_name, 8);
    ::setenv("ZJREGN", cfg::get_text(r->region_name, 8).c_str(), 1);
  }
  // Once a development region is known, the outcome of its configuration call does not stop the
  // run.
  if (!cfg::get_text(r->dev_region, 8).empty()) {
    (void)config(cfg::kCfgCreateD);
    return 0;
  }
  (void)config(cfg::kCfgDOnly);
  // No region was known before the call above, which may have filled dev_region in. The two names
  // are made equal here, before the region configuration is asked for.
  if (cfg::get_text(r->dev_region, 8).empty()) {
    std::memcpy(r->dev_region, r->region_name, 8);
  } else {
    ::setenv("ZJREGN", cfg::get_text(r->dev_region, 8).c_str(), 1);
    std::memcpy(r->region_name, r->dev_region, 8);
  }
  g_block.status = g_block.detail = 0;
  int32_t rc = 1;
  (void)call_by_name(cfg::kCfgCreateR, &rc, &g_block);
  if (g_block.status == 0 && g_block.detail == 0) return 0;
  std::printf("Development Region Configuration file error = %05u\n", g_block.status);
  std::fflush(stdout);
  // rc can be 0 although the block reports an error; 1 is returned then, because 0 tells the
  // caller to go on.
  return rc != 0 ? rc : 1;
}

// Variables of blank directory fields name the start directory.
void directory_defaults(const cfg::CfgRecord* r, const std::string& start) {
  // The order must match dev_dirs, since index i pairs the two: a blank fifth directory sets
  // ZJCBLGNT. The variable of a filled field is left alone here.
  static const char* const kDevVars[7] = {"ZJCBLSRC", "ZJBMSSRC", "ZJCPYSRC", "ZJMFSSRC",
                                          "ZJCBLGNT", "ZJBMSMST", "ZJBMSCPY"};
  for (int i = 0; i < 7; ++i)
    if (cfg::get_text(r->dev_dirs[i], 256).empty()) ::setenv(kDevVars[i], start.c_str(), 1);
  if (cfg::get_text(r->tran_path, 256).empty()) ::setenv("ZJTRANP", start.c_str(), 1);
  if (cfg::get_text(r->map_path, 256).empty()) ::setenv("ZJMAPP", start.c_str(), 1);
}

void usage() {
  for (const Keyword& k : keywords())
    std::printf("%-8s %s\n", k.word, k.short_form != nullptr ? k.short_form : "");
  std::fflush(stdout);
}

void blank_lines() { std::printf("\n\n"); }

}  // namespace

int32_t QRVPCMND(int argc, char** argv) {
  read_words(argc, argv);
  if (word(0) == "-H" || word(0) == "/H" || word(0) == "-h" || word(0) == "/h") {
    usage();
    return tools::kExitWords;
  }
  char buf[4096];
  // Taken before the set-up runs, because the chdir below returns to it whatever became of the
  // current directory, and directory_defaults puts it into the variables.
  const std::string start = ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
  skel::save_start_directory();
  if (int32_t s = skel::startup_setup(); s != 0) return setup_error(s);
  if (start.empty() || ::chdir(start.c_str()) != 0) return setup_error(errno != 0 ? errno : 1);
  cfg::CfgRecord* r = area::load_configuration(&g_block);
  if (r == nullptr) return setup_error(1);
  // The region has to be settled first: the two set-up steps below work from the record that
  // configure completes.
  if (int32_t s = configure(r); s != 0) return s;
  if (int32_t s = skel::region_environment_setup(r); s != 0) return setup_error(s);
  if (int32_t s = skel::region_directory_setup(r); s != 0) return setup_error(s);
  skel::restore_start_directory();
  directory_defaults(r, start);

  // Has to follow configure, because removing a region word is what moves the keyword into the
  // first field.
  set_word(0, tools::upper(word(0)));
  tools::fill_devel_control(g_control);
  std::memcpy(g_control + tools::kDevelSitOffset, "WBTSIT  ", 8);
  std::memcpy(g_control + tools::kDevelGroupOffset, "WBTGROUP", 8);
  blank_lines();
  const Keyword* found = nullptr;
  for (const Keyword& k : keywords()) {
    // The typed word is upper-cased by now, so -m and mapgen match too.
    if (word(0) == k.word || (k.short_form != nullptr && word(0) == k.short_form)) {
      found = &k;
      break;
    }
  }
  if (found == nullptr) {
    std::printf("Unknown command line function: %.10s\n", word_field(0));
  } else {
    for (const char* line : found->progress) std::printf("%s\n", line);
    // The module gets the long keyword whichever form was typed: -M arrives as MAPGEN.
    set_word(0, found->word);
  }
  blank_lines();
  // Stays -1 for an unknown keyword, which main turns into 255.
  int32_t result = -1;
  if (found != nullptr && word(1).empty()) {
    std::printf("Error: %s name required.\n", found->mapset ? "MAPSET" : "BMS macro");
    result = 1;
  } else if (found != nullptr) {
    if (found->mapset) set_word(1, tools::upper(word(1)));
    // Puts the progress lines out before the module runs and writes anything of its own.
    std::fflush(stdout);
    std::memset(g_request, ' ', sizeof g_request);
    // The words fill the front of the request, the keyword at 0 and the name at 10; what lies
    // behind them stays blank.
    std::memcpy(g_request, g_words, sizeof g_words);
    std::memset(g_work, ' ', sizeof g_work);
    // Preset to the failure code, and set again below if the call does not come about.
    result = 12;
    if (!call_by_name("QRVMSDF", &result, g_control, g_request, g_work).ok()) {
      std::printf("qrvmsdf cannot be called\n");
      result = 12;
    }
    loader().cancel("qrvmsdf");
  }
  blank_lines();
  std::fflush(stdout);
  return result;
}

}  // namespace qrv

// The process status has eight bits. A result such as 256 would be cut to 0 and look like success,
// so it becomes 1; -1 becomes 255.
int main(int argc, char** argv) {
  const int32_t r = qrv::QRVPCMND(argc, argv);
  if (r == 0) return 0;
  const int status = static_cast<int>(static_cast<uint32_t>(r) & 0xFF);
  return status == 0 ? 1 : status;
}
