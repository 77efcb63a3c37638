/*
 * Cuts a command line into words at runs of blanks; only ' ' separates, so tabs and quotes stay in
 * the words.
 */
#include "platform/process/process.h"

namespace qrv {

std::vector<std::string> split_arguments(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // False only after trailing blanks, or in a text of blanks alone, so no empty word is stored.
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

}  // namespace qrv
