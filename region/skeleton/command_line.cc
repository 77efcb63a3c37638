/*
 * Turns a program's arguments into one text, splits that into words and offers each word to the
 * program's own callback. The callback tests words with whole_switch and value_switch, which
 * compare the upper-case copy and take values from the typed one. Errors do not stop the pass, so
 * one run shows every wrong word, and only the final result tells the program to end.
 */
#include "region/skeleton/command_line.h"

#include <cstdio>
#include <cstring>

namespace qrv::skel {

std::string command_text(int argc, char** argv) { return command_text(argc, argv, kCommandTextMax); }

std::string command_text(int argc, char** argv, size_t max) {
  std::string text;
  // Empty arguments give no words, so the text never starts with a blank.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || argv[i][0] == '\0') continue;
    if (!text.empty()) text += ' ';
    text += argv[i];
  }
  // The cut is by characters, so it can shorten the last word.
  if (text.size() > max) text.resize(max);
  return text;
}

static bool starts_switch(const Word& w, char letter) {
  return w.upper.size() >= 2 && (w.upper[0] == '-' || w.upper[0] == '/') && w.upper[1] == letter;
}

bool whole_switch(const Word& w, const char* letter) {
  // The length is compared first, so "/t/x" does not pass as /T.
  return w.upper.size() == 1 + std::strlen(letter) && (w.upper[0] == '-' || w.upper[0] == '/') &&
         w.upper.compare(1, std::string::npos, letter) == 0;
}

bool value_switch(const Word& w, char letter, char* field, size_t width) {
  if (!starts_switch(w, letter)) return false;
  std::string value = w.typed.substr(2);
  // The field is written only on a match and keeps its earlier content otherwise. "/R" alone
  // blanks it.
  std::memset(field, ' ', width);
  std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
  return true;
}

void parameter_error(const Word& w, size_t width) {
  std::string shown = w.typed.substr(0, width);
  shown.resize(width, ' ');
  std::printf("ZJ command parameter error: %s\n", shown.c_str());
  std::fflush(stdout);
}

std::vector<Word> split_words(const std::string& text) {
  std::vector<Word> words;
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] == ' ') break;  // an empty word ends the reader
    size_t end = text.find(' ', p);
    if (end == std::string::npos) end = text.size();
    Word w;
    w.typed = text.substr(p, end - p);
    w.upper = w.typed;
    // Only the letters a to z change, whatever the locale.
    for (char& c : w.upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    words.push_back(std::move(w));
    p = end;
    while (p < text.size() && text[p] == ' ') ++p;
  }
  return words;
}

bool CommandReader::read(const std::string& text, const std::function<bool(const Word&)>& take) {
  for (const Word& w : split_words(text)) {
    if (whole_switch(w, "H")) {
      for (const std::string& line : usage_) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      failed_ = true;
      continue;
    }
    if (!take(w)) {
      parameter_error(w);
      failed_ = true;
    }
  }
  // failed_ is not reset, so a reader that failed once also returns false for later texts.
  return !failed_;
}

}  // namespace qrv::skel
