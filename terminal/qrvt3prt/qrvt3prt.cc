// qrvt3prt: the printer process of a region, started by the console daemon with "/r" and the
// region name when the region's SIT has PRINTER = YES. Reads the configuration, sets up the
// region's environment and runs QRVT3PRT, which serves every printer terminal of the region.
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "outside/qrv0cfg/cfg_file.h"
#include "outside/qrv0cfg/cfg_record.h"
#include "region/area/program_helpers.h"
#include "region/skeleton/command_line.h"
#include "region/skeleton/messages.h"
#include "region/skeleton/setup.h"
#include "terminal/qrvt3prt/printer.h"

using namespace qrv;

namespace {

// Messages by key ("CL0020"), shown and logged through the message file.
class MessageConsole final : public prt::Console {
 public:
  explicit MessageConsole(skel::Messages& m) : m_(m) {}
  void message(const char* key, const std::vector<std::string>& inserts) override {
    m_.set_letters(std::string(key, 2).c_str());
    const std::string number(key + 2, 4);
    std::string i[4];
    for (size_t k = 0; k < inserts.size() && k < 4; ++k) i[k] = inserts[k];
    m_.set(number.c_str(), {i[0], i[1], i[2], i[3]});
    m_.show_and_log();
  }

 private:
  skel::Messages& m_;
};

std::string print_command(const std::string& region_dir) {
  cfg::CfgFile f;
  if (!cfg::read_config(region_dir + "/region.cfg", cfg::kRegionTags, &f).ok()) return "";
  auto it = f.values.find("PRINTCOMMAND");
  return it != f.values.end() ? it->second : "";
}

}  // namespace

extern "C" int32_t QRVT3PRT(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  (void)skel::startup_setup();
  skel::Messages m("SI");
  m.load();
  m.open();
  MessageConsole console(m);
  cfg::CfgBlock block;
  cfg::CfgRecord* record = area::load_configuration(&block);
  if (record == nullptr) {
    console.message("SI2003", {});
    return 1;
  }
  skel::CommandReader reader({"ZJ printer process.", " Optional parameters:",
                              "      /r{region-name}  ZJ region name"});
  const bool ok = reader.read(skel::command_text(argc, argv), [&](const skel::Word& w) {
    return area::region_switch(w, record);
  });
  if (!ok) return 8;
  if (!area::cfg_ok(cfg::kCfgGetG, &block) ||
      skel::region_environment_setup(record) != 0 || !area::cfg_ok(cfg::kCfgGetR, &block) ||
      skel::region_directory_setup(record) != 0) {
    console.message("SI2003", {});
    return 1;
  }
  console.message("SI2000", {});
  const std::string region_dir = skel::setup_region_dir();
  const std::string command = print_command(region_dir);
  prt::ProcessOptions options;
  options.key = record->shm_key;
  options.sink = [region_dir, command](const std::string& id) {
    return std::make_unique<prt::FileSink>(region_dir + "/print", id, command);
  };
  prt::PrinterProcess process(std::move(options), console);
  const int32_t rc = process.run();
  m.close();
  return rc;
}

int main(int argc, char** argv) { return QRVT3PRT(argc, argv); }
