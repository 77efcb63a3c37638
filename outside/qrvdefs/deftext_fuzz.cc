// The definitions text: any text is read or refused with a line, and every definition read
// is written back in a form that reads again and writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "outside/qrvdefs/deftext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrv::defs;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<Definition> defs;
  ParseError err;
  if (!parse_definitions(text, defs, err)) {
    if (!defs.empty() || err.line < 1) std::abort();
    return 0;
  }
  std::string back;
  for (const Definition& d : defs) {
    std::string one;
    if (!format_definition(d.area, one)) std::abort();
    back += one;
  }
  // Passwords are never written back, so only texts without one must read the same.
  for (const Definition& d : defs) {
    if (d.has_password) return 0;
  }
  // The text written back reads again and writes the same text (an empty text field and an
  // absent one both write as absent, so the records themselves may differ there).
  std::vector<Definition> again;
  if (!parse_definitions(back, again, err) || again.size() != defs.size()) std::abort();
  std::string twice;
  for (const Definition& d : again) format_definition(d.area, twice);
  if (twice != back) std::abort();
  return 0;
}
