#include "tools/skein_send/debug_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace skein_send {

bool log_folder_trusted(const std::string& folder, std::string& why) {
  if (folder.size() > LOG_FOLDER_MAX) {
    why = "longer than " + std::to_string(LOG_FOLDER_MAX) + " characters";
    return false;
  }
  // A trailing '/' would make lstat follow a link.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const uid_t me = geteuid();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != me) {
    why = "a link owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "not a directory";
    return false;
  }
  if (st.st_uid != me) {
    why = "owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    why = "writable by others";
    return false;
  }
  return true;
}

std::string newest_log(const std::string& folder, time_t since) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return "";
  std::string best;
  time_t best_t = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind("tulo_tx_", 0) != 0 || n.size() < 18 || n.compare(n.size() - 10, 10, "_dblog.txt") != 0) continue;
    struct stat st {};
    const std::string path = folder + "/" + n;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime < since) continue;
    if (best.empty() || st.st_mtime >= best_t) {
      best = path;
      best_t = st.st_mtime;
    }
  }
  closedir(d);
  return best;
}

bool log_tail(const std::string& path, size_t count, std::vector<std::string>& lines, std::string& err) {
  lines.clear();
  // O_NONBLOCK: a FIFO put in the file's place opens without a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "not a regular file";
    close(fd);
    return false;
  }
  const off_t size = st.st_size;
  const off_t from = size > static_cast<off_t>(LOG_TAIL_BYTES) ? size - static_cast<off_t>(LOG_TAIL_BYTES) : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // cut meanwhile: what was there
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  size_t p = 0;
  // Started inside a line: it is not whole.
  if (from > 0) {
    const size_t nl = text.find('\n');
    p = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::deque<std::string> last;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    last.emplace_back(text, p, nl - p);
    if (last.size() > count) last.pop_front();
    p = nl + 1;
  }
  lines.assign(last.begin(), last.end());
  return true;
}

std::string last_refusal(const std::vector<std::string>& lines) {
  // "SSSSSS.mmm TAG       LEVEL   message": the tag padded to 9, the level to 7.
  constexpr size_t LEVEL_AT = 21, MESSAGE_AT = 29, MAX_LINES = 3;
  const auto refusal = [](const std::string& l) {
    if (l.size() <= MESSAGE_AT) return false;
    // A refused push logs at ERR; warnings of the push path (a frame's
    // time stamp behind the last) would be taken for its cause.
    return l.compare(LEVEL_AT, 7, "ERR    ") == 0;
  };
  // One refusal is logged as a few lines (the cause, then each layer that
  // gave up), and a push made again logs them again: the last lines back
  // to the first that repeats one of them.
  std::vector<std::string> same;
  for (auto it = lines.rbegin(); it != lines.rend() && same.size() < MAX_LINES; ++it) {
    if (!refusal(*it)) continue;
    const std::string msg = it->substr(MESSAGE_AT);
    if (std::find(same.begin(), same.end(), msg) != same.end()) break;
    same.push_back(msg);
  }
  std::string out;
  for (auto it = same.rbegin(); it != same.rend(); ++it) out += (out.empty() ? "" : " / ") + *it;
  return out;
}

}  // namespace skein_send
