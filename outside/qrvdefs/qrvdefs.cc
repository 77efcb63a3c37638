// qrvdefs: loads resource definitions from a text file into the resource-definition file
// qrvdrdat (through QRVERDIO, in the first directory of ZJRDTP) and lists the file back in
// the same text form.
//
//   qrvdefs /D<file>   load the definitions of <file>; the file is created when missing
//   qrvdefs /L         list every definition to standard output
//   qrvdefs /H         this text
//
// A load reads and checks the whole text first: a bad line, or a definition the region
// builder could not install, is reported with its line number and nothing is written. A definition already in the file is refused the same way. Passwords
// are stored only in the form the password transformation qrvucryp returns.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "outside/qrvdefs/deftext.h"
#include "outside/rdinstall/entry_images.h"
#include "platform/bytes/bytes.h"
#include "platform/loader/loader.h"
#include "global/calls/rd_client.h"
#include "global/calls/rd_records.h"

namespace {

using namespace qrv::rd;
using qrv::defs::Definition;

constexpr int kExitBadDefinition = 1;
constexpr int kExitFile = 2;
constexpr int kExitUsage = 8;

void usage() {
  std::cout << "qrvdefs: loads resource definitions into the resource-definition file and lists it\n"
               "  qrvdefs /D<file>   load the definitions of <file> (qrvdrdat is created when missing)\n"
               "  qrvdefs /L         list every definition of qrvdrdat\n"
               "  qrvdefs /H         show this text\n"
               "qrvdrdat lies in the first directory of ZJRDTP.\n";
}

std::string describe(const uint8_t* rec) {
  const RdHeader& h = as<RdHeader>(rec);
  std::string s = qrv::defs::type_name(h.type);
  std::string g = text_of(h.group);
  if (h.type == kGroup) return s + " \"" + g + "\"";
  s += " \"" + text_of(h.name) + "\"";
  if (!g.empty()) s += " of group \"" + g + "\"";
  return s;
}

std::string file_error(const RdClient& rd) {
  std::string s = "result " + std::to_string(rd.cb().result) + ", status " + rd.status();
  if (!rd.load_error().empty()) s += ": " + rd.load_error();
  return s;
}

// Replaces each given password by its stored form. Returns false, naming the user, when
// the transformation refuses one. The clear passwords are wiped either way.
bool store_passwords(std::vector<Definition>& defs, std::string& error) {
  bool ok = true;
  for (Definition& d : defs) {
    if (!d.has_password || !ok) {
      OPENSSL_cleanse(d.password.data(), d.password.size());
      continue;
    }
    CryptBlock b;
    std::memset(&b, 0, sizeof b);
    qrv::store_be16(b.function, 1);
    std::memcpy(b.user_id, as<RdHeader>(d.area).name, 8);
    std::memset(b.password, ' ', 8);
    std::memcpy(b.password, d.password.data(), d.password.size());
    int32_t rc = 0;
    qrv::LoadStatus st = qrv::call_by_name("qrvucryp", &rc, &b);
    if (!st.ok() || qrv::load_be16(b.result) != 0) {
      error = "line " + std::to_string(d.line) + ": the password of user \"" +
              text_of(as<RdHeader>(d.area).name) + "\" cannot be transformed" +
              (st.ok() ? "" : ": " + st.text);
      ok = false;
    } else {
      std::memcpy(as<UserRec>(d.area).password, b.stored, 8);
    }
    OPENSSL_cleanse(&b, sizeof b);
    OPENSSL_cleanse(d.password.data(), d.password.size());
  }
  qrv::loader().cancel("qrvucryp");
  return ok;
}

int load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "qrvdefs: " << path << " cannot be read\n";
    return kExitFile;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Definition> defs;
  qrv::defs::ParseError err;
  bool parsed = qrv::defs::parse_definitions(text, defs, err);
  OPENSSL_cleanse(text.data(), text.size());  // the text may hold passwords as entered
  if (!parsed) {
    std::cerr << "qrvdefs: " << path << " line " << err.line << ": " << err.message
              << "; nothing was written\n";
    return kExitBadDefinition;
  }
  // A definition the region builder could not install is refused here already. The
  // region's own system id is not known here: any system id given counts as remote.
  for (const Definition& d : defs) {
    qrv::install::EntryImage img;
    std::string why;
    if (qrv::install::map_record(d.area, "", img, why) == qrv::install::MapOutcome::kRefused) {
      std::cerr << "qrvdefs: " << path << " line " << d.line << ": " << describe(d.area) << " has "
                << why << "; nothing was written\n";
      for (Definition& x : defs) OPENSSL_cleanse(x.password.data(), x.password.size());
      return kExitBadDefinition;
    }
  }
  std::string error;
  if (!store_passwords(defs, error)) {
    std::cerr << "qrvdefs: " << path << " " << error << "; nothing was written\n";
    return kExitBadDefinition;
  }

  RdClient rd;
  bool created = false;
  uint8_t r = rd.call(kOpenUpdate);
  if (r == kNoFile) {
    r = rd.call(kCreateFile);
    created = r == kDone;
  }
  if (r != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be opened (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  if (!created) {
    for (const Definition& d : defs) {
      std::memcpy(rd.area(), d.area, kRdKeyLen);
      r = rd.call(kReadKey);
      if (r == kDone) {
        std::cerr << "qrvdefs: " << path << " line " << d.line << ": " << describe(d.area)
                  << " is already in the file; nothing was written\n";
        return kExitBadDefinition;
      }
      if (r != kNotFound) {
        std::cerr << "qrvdefs: the resource-definition file cannot be read (" << file_error(rd) << ")\n";
        return kExitFile;
      }
    }
  }
  size_t written = 0;
  for (; written < defs.size(); ++written) {
    std::memcpy(rd.area(), defs[written].area, kRdArea);
    if (rd.call(kWrite) != kDone) break;
  }
  if (written < defs.size()) {
    const Definition& d = defs[written];
    std::cerr << "qrvdefs: " << path << " line " << d.line << ": " << describe(d.area)
              << " cannot be written (" << file_error(rd) << "); nothing was kept\n";
    // Take back what this load wrote, so the file is as it was.
    if (created) {
      rd.call(kClose);
      rd.call(kDeleteFile);
    } else {
      for (size_t i = 0; i < written; ++i) {
        std::memcpy(rd.area(), defs[i].area, kRdArea);
        rd.call(kDelete);
      }
    }
    return kExitFile;
  }
  for (Definition& d : defs) OPENSSL_cleanse(d.area, sizeof d.area);
  if (rd.call(kClose) != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be closed (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  std::cout << "qrvdefs: " << defs.size() << " definitions loaded\n";
  return 0;
}

int list() {
  RdClient rd;
  uint8_t r = rd.call(kOpenRead);
  if (r == kNoFile) {
    std::cerr << "qrvdefs: the resource-definition file does not exist\n";
    return kExitFile;
  }
  if (r != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be opened (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  RdKey first;
  std::memset(first.bytes, 0, sizeof first.bytes);
  std::string out;
  for (r = rd.call(kStartRead, first); r == kDone; r = rd.call(kReadNext))
    qrv::defs::format_definition(rd.area(), out);
  std::memset(rd.area(), 0, kRdArea);
  if (r != kNotFound) {
    std::cerr << "qrvdefs: the resource-definition file cannot be read (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  if (rd.call(kClose) != kDone) {
    std::cerr << "qrvdefs: the resource-definition file cannot be closed (" << file_error(rd) << ")\n";
    return kExitFile;
  }
  std::cout << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string load_path;
  bool want_list = false, bad = false, help = false;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    char letter = w.size() >= 2 && (w[0] == '/' || w[0] == '-') ? static_cast<char>(std::toupper(
                                                                      static_cast<unsigned char>(w[1])))
                                                                : '\0';
    if (letter == 'H' && w.size() == 2) {
      help = true;
    } else if (letter == 'L' && w.size() == 2) {
      want_list = true;
    } else if (letter == 'D' && w.size() > 2 && load_path.empty()) {
      load_path = w.substr(2);
    } else {
      std::cout << "ZJ command parameter error: " << w << "\n";
      bad = true;
    }
  }
  if (help || bad || (load_path.empty() && !want_list)) {
    usage();
    return kExitUsage;
  }
  if (!load_path.empty()) {
    int rc = load(load_path);
    if (rc != 0) return rc;
  }
  return want_list ? list() : 0;
}
