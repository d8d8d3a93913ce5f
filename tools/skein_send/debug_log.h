// The library's debug log as skein-send reads it back: the newest log
// file of a folder, and the last lines of it. The folder and its files are
// anyone's: a folder the library would refuse is not read from, and a log
// file is read only when it is a regular file (no link, FIFO or device),
// and only its last bytes.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace skein_send {

// Longest log folder the library takes.
constexpr size_t LOG_FOLDER_MAX = 255;
// Bytes read from the end of a log file at most.
constexpr size_t LOG_TAIL_BYTES = 64 * 1024;

// The checks the library makes of a log folder before it writes there: at
// most LOG_FOLDER_MAX characters, a directory (a link to one owned by this
// process's user), owned by this process's user and not writable by
// others. False with why set.
bool log_folder_trusted(const std::string& folder, std::string& why);

// The newest "tulo_tx_*_dblog.txt" of folder that is a regular file (not a
// link) changed at `since` or later (0: any); "" when none is.
std::string newest_log(const std::string& folder, time_t since = 0);

// The last `count` whole lines within the last LOG_TAIL_BYTES of the
// regular file at path, opened without following a link and without
// waiting; false with err set when it is no regular file or unreadable.
bool log_tail(const std::string& path, size_t count, std::vector<std::string>& lines, std::string& err);

// What the last lines of level ERR among lines say: back to
// the first message that repeats a later one, at most three, joined by
// " / "; "" when there is none.
std::string last_refusal(const std::vector<std::string>& lines);

}  // namespace skein_send
