// The message routines every program shares, over the message module qrv0msg: one message
// block per program with four insert areas of its own.
//
// Routing: show (console), show and log, log only, and the console daemon's returned text.
// A message the file cannot give comes out as a substitute message, so none is lost; when the
// message module itself cannot be loaded the substitute is written here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "global/calls/msgblock.h"

namespace qrv::skel {

class Messages {
 public:
  explicit Messages(const char* letters = "  ");

  // Calls the message module by name once (the load call); the result is not tested.
  void load();
  // Prepares the block and opens the message file; a failure shows one substitute message
  // "Message file missing." on the console and the program goes on.
  void open();
  void close();

  void set_letters(const char* letters);
  const char* letters() const { return block_.letters; }

  // Sets the identifier (four digits, or a number) and up to four inserts.
  void set(const char* number, std::initializer_list<std::string> inserts);
  void set(int number, std::initializer_list<std::string> inserts) {
    set(four_digits(number).c_str(), inserts);
  }

  // Routes the block as it stands.
  void show();          // +9
  void show_and_log();  // +7 +9
  void log_only();      // +7
  // +6 (and +9 when `console`): the finished text comes back (at most 256 characters).
  std::string text(bool console = false);

  msg::MsgBlock& block() { return block_; }

  // A number as four digits with leading zeros (the last four digits of |n|).
  static std::string four_digits(int64_t n);

 private:
  void prepare();
  void get(const char* switches);
  int32_t call(const char* entry, bool* called);
  void fallback();

  msg::MsgBlock block_;
  char areas_[4][msg::kInsertSize];
};

// The configuration status report: for status 1 to 7 of a configuration call, message
// `first` + status - 1 (status 2, 4 to 7 with the detail as 4 digits) under `letters`,
// shown and logged; another status routes the block as it stands. The letters the block
// had are restored afterwards.
void config_status_report(Messages& m, uint16_t status, uint16_t detail, const char* letters,
                          int first);

}  // namespace qrv::skel
