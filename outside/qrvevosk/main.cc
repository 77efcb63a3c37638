// qrvevosk: the task-process program. Started by the console daemon with "/rNAME" and the
// word of the region-global process; calls QRVEVOSK once with the command text and ends
// with its code (0 to 255 as is, any other value 255).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/loader/loader.h"
#include "region/skeleton/command_line.h"
#include "task/qrvevosk/task_arguments.h"

using namespace qrv;

namespace {

const std::vector<std::string> kUsage = {"ZJ task process.", " Parameters:",
                                         "      /r{region-name}  ZJ region name",
                                         "      /e               show the terminal in this process",
                                         "      /i{transaction}  the transaction started first"};

}  // namespace

int main(int argc, char** argv) {
  const std::string text = skel::command_text(argc, argv);
  std::string region;
  skel::CommandReader reader(kUsage);
  bool ok = reader.read(text, [&](const skel::Word& w) {
    // The terminal switches go to the initialiser with the command text.
    if (skel::whole_switch(w, "E")) return true;
    if (w.upper.size() >= 3 && (w.upper[0] == '/' || w.upper[0] == '-') && w.upper[1] == 'I') return true;
    if (w.upper.size() < 2 || (w.upper[0] != '/' && w.upper[0] != '-') || w.upper[1] != 'R') {
      return false;
    }
    if (region.empty()) region = w.typed.substr(2);
    return true;
  });
  if (!ok) return 8;
  if (region.empty()) {
    for (const std::string& line : kUsage) std::printf("%s\n", line.c_str());
    return 8;
  }
  TaskArguments args{};
  std::memcpy(args.text, text.data(), text.size() < sizeof args.text - 1 ? text.size() : sizeof args.text - 1);
  int32_t rc = 0;
  LoadStatus st = call_by_name("QRVEVOSK", &rc, &args);
  if (!st.ok()) {
    std::fprintf(stderr, "qrvevosk: QRVEVOSK cannot be called: %s\n", st.text.c_str());
    return 255;
  }
  return rc >= 0 && rc <= 255 ? rc : 255;
}
