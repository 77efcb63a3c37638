// The template walk: selectors, field lists, the data's end, and malformed templates that end
// the walk without touching anything outside the data and the template.
#include "resource/qrvecnv/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codeset/codeset.h"

namespace qrv::cnv {
namespace {

using Bytes = std::vector<uint8_t>;

void be16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
Bytes selector(size_t position, const std::string& key, uint8_t as_is = 0) {
  Bytes b{1};
  be16(b, 6 + key.size());
  be16(b, position);
  b.push_back(as_is);
  b.insert(b.end(), key.begin(), key.end());
  return b;
}
Bytes always() { return {1, 0, 3}; }
struct Field {
  size_t position, length;
  uint8_t leave = 0;
};
Bytes fields(std::initializer_list<Field> list) {
  Bytes b{2};
  be16(b, 3 + 6 * list.size());
  for (const Field& f : list) {
    be16(b, f.position);
    be16(b, f.length);
    b.push_back(f.leave);
    b.push_back(0);
  }
  return b;
}
Bytes tmpl(std::initializer_list<Bytes> records) {
  Bytes t(10, 0xEE);  // records start at +0x0a
  for (const Bytes& r : records) t.insert(t.end(), r.begin(), r.end());
  return t;
}

// Converts `data` (ASCII to EBCDIC unless `from_ebcdic`) with the template; the template
// area is copied into a buffer with guard bytes on both sides.
std::string run(std::string data, const Bytes& t, bool from_ebcdic = false,
                size_t template_length = SIZE_MAX) {
  std::vector<uint8_t> guard(t.size() + 64, 0xA5);
  std::copy(t.begin(), t.end(), guard.begin() + 32);
  std::string buffer = "<<<<" + data + ">>>>";
  vosk_convert_request r{};
  r.data = buffer.data() + 4;
  vosk_set_be32(r.data_length, static_cast<uint32_t>(data.size()));
  r.template_area = guard.data() + 32;
  vosk_set_be32(r.template_length, static_cast<uint32_t>(std::min(template_length, t.size())));
  r.direction = from_ebcdic ? 0 : 1;
  EXPECT_EQ(convert(r), 0);
  EXPECT_EQ(buffer.substr(0, 4), "<<<<");
  EXPECT_EQ(buffer.substr(buffer.size() - 4), ">>>>");
  return buffer.substr(4, data.size());
}

std::string e(const std::string& ascii) {
  std::string out(ascii.size(), '\0');
  latin1_to_ebcdic(ascii.data(), out.data(), ascii.size());
  return out;
}

TEST(Convert, SelectorsAndFieldLists) {
  // An always-matching selector converts with its list whatever the data holds.
  EXPECT_EQ(run("ABCDEFGH", tmpl({always(), fields({{1, 2}, {5, 2, 1}, {7, 2}})})),
            e("AB") + "CDEF" + e("GH"));
  // A 2-byte key at position 1 (L = 8) is looked at only for data of 8 bytes or more.
  const Bytes keyed = tmpl({selector(1, "AB"), fields({{1, 3}}), always(), fields({{4, 1}})});
  EXPECT_EQ(run("ABCDEFGH", keyed), e("ABC") + "DEFGH");
  EXPECT_EQ(run("ABCDEFG", keyed), "ABC" + e("D") + "EFG");
  // From EBCDIC, a key given in ASCII (+5 0) is compared as EBCDIC; +5 1 as it stands.
  EXPECT_EQ(run(e("XYZZY123"), tmpl({selector(1, "XY"), fields({{1, 8}})}), true), "XYZZY123");
  EXPECT_EQ(run(e("XYZZY123"), tmpl({selector(1, "XY", 1), fields({{1, 8}})}), true), e("XYZZY123"));
  // A field at the data's last byte with length 5 converts one byte.
  EXPECT_EQ(run("ABCDE", tmpl({always(), fields({{5, 5}})})), "ABCD" + e("E"));
  // A position past the data ends the list: later entries are not looked at.
  EXPECT_EQ(run("ABCDE", tmpl({always(), fields({{9, 1}, {1, 1}})})), "ABCDE");
  // A field list met on its own is passed over.
  EXPECT_EQ(run("ABCDE", tmpl({fields({{1, 5}}), always(), fields({{2, 1}})})), "A" + e("B") + "CDE");
}

TEST(Convert, MalformedTemplatesEndTheWalk) {
  struct Case {
    const char* what;
    Bytes t;
    size_t length = SIZE_MAX;
  } cases[] = {
      {"L = 0", tmpl({{1, 0, 0}, always(), fields({{1, 5}})})},
      {"L = 2", tmpl({{2, 0, 2}, always(), fields({{1, 5}})})},
      {"selector with L = 4", tmpl({{1, 0, 4, 0}, always(), fields({{1, 5}})})},
      {"position-0 entry", tmpl({always(), fields({{0, 5}, {1, 5}})})},
      {"record past the end", tmpl({always(), {2, 0x40, 0, 0, 1, 0, 5, 0, 0}})},
      {"cut short by its length", tmpl({always(), fields({{1, 5}})}), 10 + 3 + 5},
      {"selector at position 0", tmpl({selector(0, "A"), fields({{1, 5}})})},
      {"shorter than a header", tmpl({}), 11},
      {"unknown type", tmpl({{7, 0, 3}, always(), fields({{1, 5}})})},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(run("ABCDE", k.t, false, k.length), "ABCDE") << k.what;
  }
  // A field list of L = 3 + 6 + 3 holds one entry; the three bytes after it are not one.
  Bytes partial = fields({{1, 1}});
  partial[2] = 12;
  partial.insert(partial.end(), {0, 2, 0});
  EXPECT_EQ(run("ABCDE", tmpl({always(), partial})), e("A") + "BCDE");
}

TEST(Convert, SecondAddressingForm) {
  Bytes t(8, 0);
  be16(t, 4);  // the first record at +8 + 4
  t.insert(t.end(), {0xEE, 0xEE});
  const Bytes a = always(), f = fields({{1, 2}});
  t.insert(t.end(), a.begin(), a.end());
  t.insert(t.end(), f.begin(), f.end());
  std::string data = "ABC";
  vosk_convert_request r{};
  r.data = data.data();
  vosk_set_be32(r.data_length, 3);
  r.template_area = t.data();
  vosk_set_be32(r.template_length, static_cast<uint32_t>(t.size()));
  r.addressing = 2;
  r.direction = 1;
  convert(r);
  EXPECT_EQ(data, e("AB") + "C");
}

}  // namespace
}  // namespace qrv::cnv
