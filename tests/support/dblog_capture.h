// A debug-log handler whose lines the test reads back: every thread that
// registers with it (the test thread at once, library threads through
// their configuration) prints into one list. One capture at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tulo/runtime/dblog.h"

class DblogCapture {
 public:
  explicit DblogCapture(int32_t level = DBLOG_DEBUG);
  ~DblogCapture();
  DblogCapture(const DblogCapture&) = delete;
  DblogCapture& operator=(const DblogCapture&) = delete;

  dblog_handler_t* handler() const { return h_; }
  // Lines as "TAG|level|text".
  std::vector<std::string> lines() const;
  size_t count(const std::string& part) const;
  bool has(const std::string& part) const { return count(part) > 0; }
  // True once a line holding `part` has been printed, within ms (a guard
  // against a hang, not a time-out under test).
  bool wait_for(const std::string& part, int ms = 10000) const;

  void add(std::string line);
  // The print function that writes into the current capture, for a
  // configuration's dblog_print_cb (the instance then opens its own handler).
  static dblog_print_cb print_fn();

 private:
  dblog_handler_t* h_ = nullptr;
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};
