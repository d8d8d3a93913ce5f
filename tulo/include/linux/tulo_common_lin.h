// Portability header of the engine: fixed-width types, result codes, the
// shared descriptor records and the helpers every module includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tulo_detail {
// Last character of a function name, for the "%c%c_%c" prefix.
constexpr char fn_last(const char* s, std::size_t n) { return n >= 2 ? s[n - 2] : '?'; }
}  // namespace tulo_detail

// First two letters and the last letter of the calling function's name,
// the arguments of every "%c%c_%c" log format.
#define TULO_FN3 __func__[0], __func__[1], tulo_detail::fn_last(__func__, sizeof(__func__))

// Library version: the text and the word (one byte per part) that the
// debug log's banner and the version reports carry.
#define TULO_VERSION_TEXT "3.1.4.0"
constexpr uint32_t TULO_VERSION_WORD = 0x03010400u;

// Result codes of the engine.
enum : int32_t {
  TULO_OK = 1,
  TULO_ERR = -1,
  TULO_BUSY = -2,
  TULO_TIMEOUT = -3,
  TULO_LIMIT = -4,
};

// Size-checked argument descriptor.
struct tulo_obj_t {
  void* ptr;
  uint32_t size;
};

// One encoded frame.
struct coded_data_t {
  uint8_t* data;
  uint32_t size;
  uint32_t timestamp;
};

// Media word: media type << 8 | media index.
enum : uint8_t {
  TULO_MEDIA_AUDIO = 0,
  TULO_MEDIA_VIDEO = 1,
  TULO_MEDIA_FECC = 2,
};
constexpr uint8_t TULO_MEDIA_MAX = 4;
constexpr uint16_t tulo_media_word(uint8_t type, uint8_t index) {
  return static_cast<uint16_t>(type << 8 | index);
}
constexpr uint8_t tulo_media_type(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
constexpr uint8_t tulo_media_index(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }
// "A", "V", "F"; "?" for anything else.
const char* tulo_media_name(uint8_t type);

// Checks a descriptor against the record the callee expects. Logs
// "%c%c_%c:%d: obj is NULL" or "%c%c_%c:%d: invalid obj size: ..." under
// `tag` and returns -1; 1 when it matches.
int32_t tulo_obj_check(const tulo_obj_t* obj, uint32_t size, const char* tag, const char* func,
                       std::size_t func_size, int line);
#define TULO_OBJ_CHECK(obj, size, tag) tulo_obj_check((obj), (size), (tag), __func__, sizeof(__func__), __LINE__)

// Bounded copy. Unlike the C11 annex form it never aborts the host: a count
// above dest_len copies nothing, logs and returns -1.
int32_t memcpy_s(void* dest, uint64_t dest_len, const void* src, uint64_t count);
