// qrvpbms's command line and the order of its run: read the options, import the mapset,
// call the generators qrvpcgen (the symbolic-map header) and qrvpmgen (the load module).
#include <cctype>
#include <cstring>

#include "platform/loader/loader.h"
#include "tools/common/tool_common.h"
#include "tools/qrvpbms/import.h"

namespace qrv::bms_import {

namespace {

// Longer command lines are cut to this width and shorter ones padded with blanks, so the word loop
// always works on a text of one length.
constexpr size_t kCommandWidth = 255;

// Calls a generator by name and cancels it; its result, or 8 when it cannot be called.
int32_t call_generator(const char* module, const std::function<void(const std::string&)>& show,
                       MapNode** head, uint8_t* align) {
  // Starts at 8 so that a generator which never sets its result counts as refused.
  int32_t rc = 8;
  // The two generators take different parameters: qrvpcgen gets the alignment byte as well,
  // qrvpmgen only the map list. A null align selects the shorter call.
  LoadStatus status = align != nullptr ? call_by_name(module, &rc, head, align)
                                       : call_by_name(module, &rc, head);
  if (!status.ok()) {
    show(std::string(module) + ": cannot be called: " + status.text);
    rc = 8;
  }
  (void)loader().cancel(module);
  return rc;
}

}  // namespace

const std::vector<std::string>& usage_lines() {
  static const std::vector<std::string> kLines = {
      "Usage: qrvpbms <filename.ext> <options>",
      "Where <options> are:",
      "",
      "/IG    - ignore comments (default)",
      "/SD    - default comments",
      "/S1    - SDF1 comments",
      "/S2    - SDF2 comments",
      "/AL    - align copybook",
      "/C     - generate symbolic map copbook",
      "/M     - generate load module MST",
      "/B     - /C + /M",
      "/T     - verify BMS macros",
      "/E     - EBCDIC XINIT fields",
      "/V     - verbose mode",
      "/H     - this help message",
      "",
      "Note: a \"-\" may replace the \"/\"",
  };
  return kLines;
}

// The first word is the macro file whatever it looks like, so "/B GOOD.bms" takes /B as the file
// name. A word that is not understood is reported and skipped, and reading goes on with the next.
CommandOutcome read_command_line(const std::string& command, Import& import,
                                 const std::function<void(const std::string&)>& show) {
  std::string text = command.substr(0, kCommandWidth);
  text.resize(kCommandWidth, ' ');
  auto usage = [&] {
    for (const std::string& line : usage_lines()) show(line);
    return CommandOutcome::kUsage;
  };
  Settings& s = import.settings;
  size_t pos = 0;
  bool first = true;
  while (pos < kCommandWidth - 1) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = kCommandWidth;
    std::string word = text.substr(pos, end - pos);
    pos = end;
    while (pos < kCommandWidth && text[pos] == ' ') ++pos;
    std::string four = word.substr(0, 4);
    four.resize(4, ' ');
    if (first) {
      first = false;
      // The blank in third place makes only a bare -h or /h a request for help; a path such as
      // /home/x.bms is still taken as the file name.
      std::string three = four.substr(0, 3);
      if (three == "-h " || three == "-H " || three == "/h " || three == "/H ") return usage();
      import.macro_name = word;
      continue;
    }
    if (four[0] != '-' && four[0] != '/') {
      show("Invalid command line directive:" + four);
      continue;
    }
    // Only the four-character copy is upper-cased, so an unknown /cx is reported as "/CX ", while
    // a word without a switch character was reported above as typed.
    for (char& c : four) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Two characters after the switch decide: /IGNORE counts as IG and /S1X as S1. One-letter
    // options need the blank, so /CX is not /C.
    const std::string two = four.substr(1, 2);
    if (two == "IG") s.comment_mode = '2';
    else if (two == "S1") s.comment_mode = '3';
    else if (two == "S2") s.comment_mode = '4';
    else if (two == "SD") s.comment_mode = '1';
    else if (two == "AL") s.align = 0;
    else if (two == "C ") s.copybook = true;
    else if (two == "M ") s.load_module = true;
    else if (two == "B ") s.copybook = s.load_module = true;
    else if (two == "T ") s.verify = true;
    else if (two == "E ") s.ebcdic = true;
    else if (two == "V ") s.verbose = true;
    else if (two == "H ") return usage();
    else show("Invalid command line directive:" + four);
  }
  // Tested after all words are read, so a later /H still shows the usage. The source is not opened
  // for this answer, and /V, /E, /AL or a comment option alone does not count as work.
  if (!s.copybook && !s.load_module && !s.verify) return CommandOutcome::kNothingToDo;
  return CommandOutcome::kRun;
}

int32_t run_program(const std::string& command_text,
                    const std::function<void(const std::string&)>& show) {
  int32_t result = 0;
  Import import(show);
  switch (read_command_line(command_text, import, show)) {
    case CommandOutcome::kUsage:
      return tools::kExitWords;
    case CommandOutcome::kNothingToDo:
      show("Nothing to do.");
      return result;
    case CommandOutcome::kRun:
      break;
  }
  show("BMS macro import started.");
  FileSource source;
  std::string status = source.open(import.macro_name);
  if (status != "00") {
    show("Error opening file " + import.macro_name);
    // Status 35 gets words of its own; any other is shown as it is, such as 37 for a directory.
    show(status == "35" ? "File not found" : "Status = " + status);
    return 8;
  }
  bool built = import.run(source);
  source.close();
  import.close_trail();
  // The trail is already closed here, but this return comes before the line that announces it.
  if (!built) return 8;
  result = import.result();
  MapNode* head = import.head();
  // There is no map list for a source without a QRVMSD statement; the run then ends with the
  // import's own result and no generator is called.
  if (head != nullptr) {
    // A generator that refuses keeps its result: a later success does not hide it.
    if (import.settings.copybook) {
      show("");
      show("Generating symbolic map copybook.");
      // A copy, because the generator gets its address and could otherwise change the settings.
      uint8_t align = import.settings.align;
      int32_t rc = call_generator("qrvpcgen", show, &head, &align);
      // A nonzero result replaces the earlier one, a zero does not: 8 from the copybook and 0 from
      // the load module leave 8, but 8 and then 4 give 4.
      if (rc != 0 || result == 0) result = rc;
    }
    if (import.settings.load_module) {
      show("");
      show("Generating BMS load module.");
      int32_t rc = call_generator("qrvpmgen", show, &head, nullptr);
      if (import.settings.verbose) show("Load module generation complete.");
      if (rc != 0 || result == 0) result = rc;
    }
  }
  // Errors in the macros can leave the exit code at 0, so QRVMSDF searches the output for this
  // exact text to refuse a source. A change of wording has to be made there too.
  if (import.trail_created()) {
    show("");
    show("Error trail file created (.trl)");
  }
  return result;
}

}  // namespace qrv::bms_import
