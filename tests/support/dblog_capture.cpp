/*
 * Collects debug-log output into one locked list that tests can search. The log handler calls a
 * plain function, which finds the current capture through a file-level pointer and drops the line
 * when there is none.
 */
#include "support/dblog_capture.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace {

DblogCapture* g_capture = nullptr;

void capture_print(const char* tag, int32_t level, const char* format, va_list ap) {
  char text[512];
  // Text beyond 511 characters is cut.
  vsnprintf(text, sizeof text, format, ap);
  if (g_capture != nullptr) g_capture->add(std::string(tag) + "|" + std::to_string(level) + "|" + text);
}

}  // namespace

DblogCapture::DblogCapture(int32_t level) {
  // Set before the handler opens, and cleared only after it closes, so lines printed during either
  // step are kept.
  g_capture = this;
  dblog_init(0, nullptr, &h_, capture_print, level, nullptr, nullptr);
}

DblogCapture::~DblogCapture() {
  if (h_ != nullptr) dblog_fin(&h_);
  g_capture = nullptr;
}

dblog_print_cb DblogCapture::print_fn() { return capture_print; }

void DblogCapture::add(std::string line) {
  std::lock_guard<std::mutex> lk(m_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> DblogCapture::lines() const {
  std::lock_guard<std::mutex> lk(m_);
  return lines_;
}

size_t DblogCapture::count(const std::string& part) const {
  std::lock_guard<std::mutex> lk(m_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) n++;
  return n;
}

bool DblogCapture::wait_for(const std::string& part, int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Each check takes and frees the lock, so printing threads can add lines between polls.
  while (!has(part)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
