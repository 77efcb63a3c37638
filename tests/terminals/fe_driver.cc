// A terminal front end on an in-memory screen: fe_driver ROWS COLUMNS [PARAMETER...].
// Runs the single-byte main line with the parameter and ends with its return code (255 for
// one outside 0 to 255). FE_KEYS holds keys typed at the first key wait: characters, "\n"
// for Enter. Idle key waits last 20 ms; once the file FE_STOP names exists, the next one
// answers a hang-up.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/screen/screen.h"
#include "terminal/qrvt3270/front_end.h"

namespace {

// The in-memory screen with a slow idle wait and a hang-up on request.
class DriverScreen final : public qrv::MemoryScreen {
 public:
  DriverScreen(int rows, int columns) : MemoryScreen(rows, columns) {
    if (const char* keys = std::getenv("FE_KEYS")) {
      for (const char* k = keys; *k != '\0'; ++k) {
        script.push_back(qrv::KeyRecord{'3', static_cast<uint8_t>(*k == '\n' ? 10 : *k), 0});
      }
    }
  }
  qrv::KeyRecord wait_key() override {
    if (!script.empty()) return MemoryScreen::wait_key();
    const char* stop = std::getenv("FE_STOP");
    struct stat st;
    if (stop != nullptr && ::stat(stop, &st) == 0) return qrv::KeyRecord{'9', 2, 0};
    ::usleep(20 * 1000);
    return qrv::KeyRecord{'9', 1, 0};
  }
};

class MemoryDisplay final : public qrv::fe::Display {
 public:
  MemoryDisplay(int rows, int columns) : rows_(rows), columns_(columns) {}
  bool window(int* rows, int* columns, std::string*) override {
    *rows = rows_;
    *columns = columns_;
    return true;
  }
  std::unique_ptr<qrv::ScreenDevice> open(int rows, int columns, std::string*) override {
    auto s = std::make_unique<DriverScreen>(rows < rows_ ? rows : rows_,
                                            columns < columns_ ? columns : columns_);
    screen = s.get();
    return s;
  }
  qrv::MemoryScreen* screen = nullptr;

 private:
  int rows_, columns_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  MemoryDisplay display(std::atoi(argv[1]), std::atoi(argv[2]));
  std::string parameter;
  for (int i = 3; i < argc; ++i) {
    if (!parameter.empty()) parameter += ' ';
    parameter += argv[i];
  }
  const int32_t rc = qrv::fe::run_single_byte(parameter.c_str(), display);
  return rc < 0 || rc > 255 ? 255 : static_cast<int>(rc);
}
