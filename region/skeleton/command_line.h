// The command-line reader every program shares. The command text is the program's arguments
// joined by single blanks, cut at 254 characters. Words are runs of non-blanks; a switch is
// written with "-" or "/" before its letter, in either case. Whole-word switches stand alone;
// value switches carry their value glued to the two characters, the value keeping its case.
// "-H" or "/H" shows the usage text. A word that is no switch of the program shows
// "ZJ command parameter error: " and the word (18 characters); the reader goes on and the
// program ends after it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qrv::skel {

inline constexpr size_t kCommandTextMax = 254;
inline constexpr size_t kWordWidth = 18;

struct Word {
  std::string typed;  // the whole word as typed
  std::string upper;  // upper-case copy
};

// The non-empty arguments after argv[0] joined by single blanks, cut at 254.
std::string command_text(int argc, char** argv);

// True when the word is exactly "-X" or "/X" (X given in upper case).
bool whole_switch(const Word& w, const char* letter);

// When the word starts with "-X" or "/X", stores the rest of the typed word in `field`, cut or
// blank-padded to `width`, and returns true.
bool value_switch(const Word& w, char letter, char* field, size_t width);

// Shows "ZJ command parameter error: " and the word's first `width` characters, blank-padded.
void parameter_error(const Word& w, size_t width = kWordWidth);

// The words of `text` as the reader takes them: runs of non-blanks, blanks between them
// skipped; a text that begins with a blank (an empty word) gives none after that point.
std::vector<Word> split_words(const std::string& text);

// `text` cut at `max` characters (the command text of a program whose limit differs).
std::string command_text(int argc, char** argv, size_t max);

class CommandReader {
 public:
  // `usage` is shown, one line each, on "-H" or "/H".
  explicit CommandReader(std::vector<std::string> usage) : usage_(std::move(usage)) {}

  // Reads every word of `text`; `take` returns true for a word the program knows. A word it
  // refuses is a parameter error. Returns false when a word was refused or usage was shown.
  bool read(const std::string& text, const std::function<bool(const Word&)>& take);

  bool failed() const { return failed_; }

 private:
  std::vector<std::string> usage_;
  bool failed_ = false;
};

}  // namespace qrv::skel
