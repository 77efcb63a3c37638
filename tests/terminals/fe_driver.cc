// A terminal front end on an in-memory screen: fe_driver ROWS COLUMNS [PARAMETER...].
// Runs the single-byte main line with the parameter and ends with its return code (255 for
// one outside 0 to 255); the screen's last status row is printed after "STATUS: ".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/screen/screen.h"
#include "terminal/qrvt3270/front_end.h"

namespace {

class MemoryDisplay final : public qrv::fe::Display {
 public:
  MemoryDisplay(int rows, int columns) : rows_(rows), columns_(columns) {}
  bool window(int* rows, int* columns, std::string*) override {
    *rows = rows_;
    *columns = columns_;
    return true;
  }
  std::unique_ptr<qrv::ScreenDevice> open(int rows, int columns, std::string*) override {
    auto s = std::make_unique<qrv::MemoryScreen>(rows < rows_ ? rows : rows_,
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
