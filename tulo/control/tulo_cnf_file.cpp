/*
 * Reads a text file of settings into a configuration record that already holds its defaults. A key
 * table is built once from the record's media types; each line is tried against the keys in table
 * order, its value is cut out, and one switch converts and stores it. Values are stored as they
 * are read, so a failure leaves the effect of earlier lines in place. The local ports are compared
 * after the last line, because only then are their final values known.
 */
#include "tulo/control/tulo_cnf_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "MAIN";

// Decimal integers, saturated to the range of the field they go to.
int32_t to_i32(const char* s) { return tulo_text_to_int(s); }
uint32_t to_u32(const char* s) { return static_cast<uint32_t>(tulo_text_to_int(s, 0, UINT32_MAX)); }
// The low 16 bits, as a 16-bit field takes an integer.
uint16_t to_u16(const char* s) { return static_cast<uint16_t>(to_i32(s) & 0xFFFF); }

// Per-media keys share one kind and are told apart by the media index in cnf_key_t, so apply needs
// one case per setting, not one per key text.
enum class key_kind {
  port_setting_mode,
  testmode,
  n_media,
  test_loss_ratio,
  bl_mcu_member,
  tulo_cpuid,
  enc_cpuid,
  dec_cpuid,
  shmid,
  addr,
  mcast_addr,
  mcast_ifname,
  local_port,
  remote_port,
  qosv,
  qosconf,
  sig_local_port,
  sig_remote_port,
  msg_local_port_begin,
};

struct cnf_key_t {
  char text[64];
  key_kind kind;
  uint32_t media;       // per-media keys
  uint32_t value_size;  // room for the value with its terminator
};

// Must equal the number of entries build_keys writes: 15 single keys plus 4 per media, 15 + 4 * 4
// = 31. With a smaller number build_keys would write past the array in read_lines; with a larger
// one the loop there would compare lines with unset text.
constexpr uint32_t KEY_NUM = 31;

// The names become part of the key texts, so changing one, even the spelling of the default,
// changes which lines a file can use.
const char* media_name(uint8_t type, bool second_video) {
  switch (type) {
    case TULO_MEDIA_AUDIO: return "audio";
    case TULO_MEDIA_VIDEO: return second_video ? "video2" : "video";
    case TULO_MEDIA_FECC: return "fecc";
    default: return "unkown";
  }
}

// The keys in matching order, with the media names of the record's types
// and connection 0.
void build_keys(const tulo_cnf_t& cnf, cnf_key_t* keys) {
  const char* names[TULO_MEDIA_NUM];
  uint32_t videos = 0;
  for (uint32_t m = 0; m < TULO_MEDIA_NUM; m++) {
    const uint8_t type = cnf.media[m].type;
    if (type == TULO_MEDIA_VIDEO) videos++;
    // videos already counts this entry, so the test for 2 picks the second video.
    names[m] = media_name(type, type == TULO_MEDIA_VIDEO && videos == 2);
  }
  constexpr uint32_t cid = 0;
  uint32_t n = 0;
  // Claims the next table entry and returns its text buffer for snprintf to fill. The order of
  // these calls is the matching order; a key that begins with the whole text of another has to
  // come before it, or the shorter one takes its lines.
  auto next = [&](key_kind kind, uint32_t media = 0, uint32_t value_size = TULO_CNF_LINE_SIZE) -> char* {
    cnf_key_t& k = keys[n++];
    k.kind = kind;
    k.media = media;
    k.value_size = value_size;
    return k.text;
  };
  constexpr size_t K = sizeof keys[0].text;
  snprintf(next(key_kind::port_setting_mode), K, "port_setting_mode");
  snprintf(next(key_kind::testmode), K, "testmode");
  snprintf(next(key_kind::n_media), K, "n_media");
  snprintf(next(key_kind::test_loss_ratio), K, "test_loss_ratio");
  snprintf(next(key_kind::bl_mcu_member), K, "bl_mcu_member");
  snprintf(next(key_kind::tulo_cpuid), K, "tulo_cpuid");
  for (uint32_t m = 0; m < TULO_MEDIA_NUM; m++) {
    snprintf(next(key_kind::enc_cpuid, m), K, "enc_%s_cpuid", names[m]);
    snprintf(next(key_kind::dec_cpuid, m), K, "dec_%s_cpuid", names[m]);
  }
  snprintf(next(key_kind::shmid), K, "shmid");
  // Text keys pass the size of their field, so the line parser refuses a value that would not fit;
  // number keys keep the line size.
  snprintf(next(key_kind::addr, 0, sizeof cnf.cid0_addr), K, "cid%u_addr", cid);
  snprintf(next(key_kind::mcast_addr, 0, sizeof cnf.cid0_mcast_addr), K, "cid%u_mcast_addr", cid);
  snprintf(next(key_kind::mcast_ifname, 0, sizeof cnf.cid0_mcast_ifname), K, "cid%u_mcast_ifname", cid);
  for (uint32_t m = 0; m < TULO_MEDIA_NUM; m++) {
    snprintf(next(key_kind::local_port, m), K, "cid%u_%s__local__port", cid, names[m]);
    snprintf(next(key_kind::remote_port, m), K, "cid%u_%s__remote_port", cid, names[m]);
  }
  snprintf(next(key_kind::qosv), K, "cid%u_qosv", cid);
  snprintf(next(key_kind::qosconf), K, "cid%u_qosconf", cid);
  snprintf(next(key_kind::sig_local_port), K, "cid%u_sig_local__port", cid);
  snprintf(next(key_kind::sig_remote_port), K, "cid%u_sig_remote_port", cid);
  snprintf(next(key_kind::msg_local_port_begin), K, "msg_local_port_begin");
}

// The value was extracted into a buffer no larger than the field.
template <size_t N>
void set_text(char (&dst)[N], const char* value) {
  tulo_msg_get_text(dst, N, value, N);
}

// Stores one value. -1 ends the read (a refused n_media or qosconf).
[[nodiscard]] int32_t apply(const cnf_key_t& k, const char* v, tulo_cnf_t* cnf) {
  switch (k.kind) {
    case key_kind::port_setting_mode: {
      // A refused mode keeps the earlier mode and its ports.
      const int32_t before = cnf->port_setting_mode;
      cnf->port_setting_mode = to_i32(v);
      if (tulo_cnf_set_default_ports(cnf) != 1) cnf->port_setting_mode = before;
      break;
    }
    case key_kind::testmode: cnf->testmode = to_i32(v); break;
    case key_kind::n_media: {
      // Checked before the 8-bit store, so 260 cannot pass as 4.
      const int64_t n = tulo_text_to_int(v, INT32_MIN, INT32_MAX);
      if (n < 0 || n > TULO_MEDIA_NUM) {
        dblog_printf(TAG, DBLOG_ERR,
                     "tulo_app_main_config_read_cnffile: number of media(%d) is bigger than TULO_MEDIA_NUM:%d",
                     static_cast<int>(n), static_cast<int>(TULO_MEDIA_NUM));
        return -1;
      }
      cnf->n_media = static_cast<uint8_t>(n);
      break;
    }
    case key_kind::test_loss_ratio: {
      const double r = strtod(v, nullptr);
      // The ratio becomes a share of the 32-bit range: 0.5 gives 2147483647. A NaN fails the
      // comparisons and so ends in the branch that stores 0.
      if (r >= 0.0 && r < 1.0) {
        cnf->test_loss_ratio = static_cast<uint32_t>(r * 4294967295.0);
      } else {
        // Debug log, not stderr, as every key line: stderr gets only what cannot reach the log.
        dblog_printf(TAG, DBLOG_WARNING, "invalid parameter of test_loss_ratio %lf [0.0 =< l < 1.0] -> set 0", r);
        cnf->test_loss_ratio = 0;
      }
      break;
    }
    case key_kind::bl_mcu_member: cnf->bl_mcu_member = to_i32(v) > 0 ? 1 : 0; break;
    case key_kind::tulo_cpuid: cnf->tulo_cpuid = to_i32(v); break;
    case key_kind::enc_cpuid: cnf->media[k.media].enc_cpuid = to_i32(v); break;
    case key_kind::dec_cpuid: cnf->media[k.media].dec_cpuid = to_i32(v); break;
    case key_kind::shmid: cnf->shmid = to_u32(v); break;
    case key_kind::addr:
      set_text(cnf->cid0_addr, v);
      cnf->bl_remote = strncmp(v, "127.0.0.1", 9) == 0 || strncmp(v, "::1", 3) == 0 ? 0 : 1;
      break;
    case key_kind::mcast_addr: set_text(cnf->cid0_mcast_addr, v); break;
    case key_kind::mcast_ifname: set_text(cnf->cid0_mcast_ifname, v); break;
    case key_kind::local_port: cnf->local_port[k.media] = to_i32(v); break;
    case key_kind::remote_port: cnf->remote_port[k.media] = to_i32(v); break;
    case key_kind::qosv: cnf->qosv = to_u32(v); break;
    case key_kind::qosconf: {
      const size_t len = strlen(v);
      // One character per switch, in Q_ARQ to Q_PPR order: "110100" turns on ARQ, FEC and SHP. A
      // shorter value is refused because the loop would read past its end; characters after the
      // sixth are ignored.
      if (len < QMODE_NUM) {
        dblog_printf(TAG, DBLOG_ERR,
                     "tulo_app_main_config_read_cnffile: length of qos value(%d) is smaller than QMODE_NUM:%d",
                     static_cast<int>(len), static_cast<int>(QMODE_NUM));
        return -1;
      }
      for (uint32_t q = 0; q < QMODE_NUM; q++) cnf->qosconf[q] = v[q] == '1' ? 1 : 0;
      break;
    }
    case key_kind::sig_local_port: cnf->sig_local_port = to_u16(v); break;
    case key_kind::sig_remote_port: cnf->sig_remote_port = to_u16(v); break;
    case key_kind::msg_local_port_begin: cnf->msg_local_port_begin = to_u32(v); break;
  }
  return 1;
}

}  // namespace

int32_t tulo_app_main_config_read_cnffile_parse_line(char* line, uint32_t line_size, char* value,
                                                     uint32_t value_size) {
  if (line == nullptr || line_size == 0 || value == nullptr || value_size == 0) return -1;
  // Makes strchr and strcspn stop inside the buffer even if the caller passed an unterminated
  // line.
  line[line_size - 1] = '\0';
  const char* v = strchr(line, '=');
  if (v == nullptr) {
    v = "";
  } else {
    v++;
    while (*v == ' ' || *v == '\t') v++;
  }
  // For "n_media = 2 # two" v points at "2 # two" and the length is 1.
  const size_t len = strcspn(v, "\t\n\r #");
  // Refuses rather than cuts: with a value_size of 16, 15 characters fit and 16 do not, as the
  // terminator needs a place.
  if (len >= line_size || len >= value_size) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_app_main_config_read_cnffile_parse_line: parse error '%s'", line);
    return -1;
  }
  // Set first because an empty value skips the copy; the result is then still 1.
  value[0] = '\0';
  if (len > 0) tulo_strncpy_wnull(value, static_cast<int32_t>(value_size), v, static_cast<int32_t>(len));
  return 1;
}

// The lines of an open file, then the local-port check.
[[nodiscard]] static int32_t read_lines(FILE* f, tulo_cnf_t* cnf) {
  cnf_key_t keys[KEY_NUM];
  build_keys(*cnf, keys);

  char line[TULO_CNF_LINE_SIZE];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#') continue;
    for (const cnf_key_t& k : keys) {
      if (strncmp(line, k.text, strlen(k.text)) != 0) continue;
      // Must hold the largest value_size in the table. The parser is told the field's size, not
      // this buffer's, so a text field larger than TULO_CNF_LINE_SIZE would need a bigger buffer
      // here.
      char value[TULO_CNF_LINE_SIZE];
      // A value too long for its field is a parse error; the later keys
      // still get their chance at the line.
      if (tulo_app_main_config_read_cnffile_parse_line(line, sizeof line, value, k.value_size) != 1) continue;
      // A refused value ends the whole read at once, so neither the later lines nor the port check
      // run.
      if (apply(k, value, cnf) != 1) return -1;
      // Each key to the debug log, not stderr: the library writes there only
      // what cannot reach the log.
      dblog_printf(TAG, DBLOG_INFO, "cnf: %s='%s'", k.text, value);
      break;
    }
  }

  // Cut to 16 bits, so 65546 and 10 count as the same port. All four media take part whatever
  // n_media says, and zeros are compared too: two entries at 0 fail.
  const uint16_t ports[TULO_MEDIA_NUM + 1] = {
      static_cast<uint16_t>(cnf->local_port[0]), static_cast<uint16_t>(cnf->local_port[1]),
      static_cast<uint16_t>(cnf->local_port[2]), static_cast<uint16_t>(cnf->local_port[3]), cnf->sig_local_port};
  for (uint32_t i = 0; i < TULO_MEDIA_NUM + 1; i++) {
    for (uint32_t j = i + 1; j < TULO_MEDIA_NUM + 1; j++) {
      if (ports[i] == ports[j]) {
        dblog_printf(TAG, DBLOG_ERR, "tulo_app_main_config_read_cnffile: same udp local ports are included:%u",
                     ports[i]);
        return -1;
      }
    }
  }
  return 1;
}

int32_t tulo_app_main_config_read_cnffile(const char* path, tulo_cnf_t* cnf) {
  if (cnf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_app_main_config_read_cnffile: tulo_cnf is NULL");
    return -1;
  }
  if (path == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_app_main_config_read_cnffile: tulo_cnffile is NULL");
    return -1;
  }
  // Owns the handle for the whole read; read_lines only borrows it, so its early returns need no
  // close.
  std::unique_ptr<FILE, tulo_file_closer> f(fopen(path, "r"));
  if (f == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_app_main_config_read_cnffile: cannot open '%s'", path);
    return -1;
  }
  return read_lines(f.get(), cnf);
}
