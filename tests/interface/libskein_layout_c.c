/* The public header as a C compiler sees it: the layouts a host relies on,
 * checked at compile time and reported to the C++ tests at run time. */
#include <stddef.h>

#include "interface/libSkein.h"
#include "interface/libskein_layout_c.h"

/* Pins record sizes and selected field offsets with compile-time assertions, so a change that
   moves one of them stops the build. The same records are then listed by name and number in a
   static table, which one function hands out, so code built by another compiler can compare its
   own layout with these values. The numbers assume 8-byte pointers. */
_Static_assert(sizeof(bool) == 1, "one-byte boolean results");
_Static_assert(sizeof(RtpCallbackTable) == 56, "RtpCallbackTable");
/* Both names of slot 1 must share this offset: a transmitter's host and a receiver's host fill the
   same slot under different names. */
_Static_assert(offsetof(RtpCallbackTable, on_intra_request) == 8, "slot 1");
_Static_assert(offsetof(RtpCallbackTable, on_frame1) == 8, "slot 1 of the receiver");
/* The last slot: 48 plus an 8-byte pointer gives the asserted size of 56, with no tail padding. */
_Static_assert(offsetof(RtpCallbackTable, user) == 48, "user");
_Static_assert(sizeof(RtpTransmitterParams) == 92, "RtpTransmitterParams");
_Static_assert(offsetof(RtpTransmitterParams, video_bps) == 52, "video_bps");
_Static_assert(offsetof(RtpTransmitterParams, ports) == 60, "ports");
_Static_assert(offsetof(RtpTransmitterParams, test_mode) == 88, "test_mode");
_Static_assert(sizeof(RtpSendStats) == 44, "RtpSendStats");
_Static_assert(sizeof(RtpReceiveStats) == 36, "RtpReceiveStats");
_Static_assert(sizeof(RtpReceiverParams) == 84, "RtpReceiverParams");
/* Eight bytes earlier than in the transmitter's record, yet both have 32 bytes from ports to the
   end (84 - 52 and 92 - 60), so one record cannot be passed for the other. */
_Static_assert(offsetof(RtpReceiverParams, ports) == 52, "receiver ports");
_Static_assert(sizeof(RtpReceiverStartInfo) == 24, "RtpReceiverStartInfo");

/* The adjacent literals join into one string, so ROW(RtpTransmitterParams, test_mode) becomes
   {"RtpTransmitterParams.test_mode", 88}. */
#define ROW(rec, field) {#rec "." #field, offsetof(rec, field)}
#define SIZE(rec) {#rec, sizeof(rec)}

/* Both names of a shared slot get a row, so on_intra_request and on_frame1 each report 8. */
static const skein_layout_row_t ROWS[] = {
    SIZE(RtpCallbackTable),
    ROW(RtpCallbackTable, on_encoder_rate),
    ROW(RtpCallbackTable, on_frame0),
    ROW(RtpCallbackTable, on_intra_request),
    ROW(RtpCallbackTable, on_frame1),
    ROW(RtpCallbackTable, on_receive_stats),
    ROW(RtpCallbackTable, on_send_stats),
    ROW(RtpCallbackTable, on_notice),
    ROW(RtpCallbackTable, reserved),
    ROW(RtpCallbackTable, user),
    SIZE(RtpTransmitterParams),
    ROW(RtpTransmitterParams, address),
    ROW(RtpTransmitterParams, video_bps),
    ROW(RtpTransmitterParams, multicast),
    ROW(RtpTransmitterParams, ports),
    ROW(RtpTransmitterParams, mode),
    ROW(RtpTransmitterParams, qos_preset),
    ROW(RtpTransmitterParams, log_level),
    ROW(RtpTransmitterParams, test_mode),
    SIZE(RtpSendStats),
    ROW(RtpSendStats, send_bps),
    ROW(RtpSendStats, parity_bps),
    ROW(RtpSendStats, retrans_bps),
    ROW(RtpSendStats, target_bps),
    ROW(RtpSendStats, rtt_us),
    ROW(RtpSendStats, decoder_loss),
    ROW(RtpSendStats, ip_loss),
    ROW(RtpSendStats, medium),
    ROW(RtpSendStats, reports),
    ROW(RtpSendStats, last),
    ROW(RtpSendStats, dropped_frames),
    SIZE(RtpReceiveStats),
    ROW(RtpReceiveStats, receive_bps),
    ROW(RtpReceiveStats, rtt_us),
    ROW(RtpReceiveStats, ip_loss),
    ROW(RtpReceiveStats, decoder_loss),
    ROW(RtpReceiveStats, send_loss),
    ROW(RtpReceiveStats, frame_rate),
    SIZE(RtpReceiverParams),
    ROW(RtpReceiverParams, address),
    ROW(RtpReceiverParams, multicast),
    ROW(RtpReceiverParams, ports),
    ROW(RtpReceiverParams, mode),
    ROW(RtpReceiverParams, qos_preset),
    ROW(RtpReceiverParams, log_level),
    ROW(RtpReceiverParams, test_mode),
    SIZE(RtpReceiverStartInfo),
    ROW(RtpReceiverStartInfo, ports),
    ROW(RtpReceiverStartInfo, mode),
    ROW(RtpReceiverStartInfo, qos_preset),
};

/* n is written without a check, so it must not be null. The count follows the table when rows are
   added. */
const skein_layout_row_t* skein_layout_c(size_t* n) {
  *n = sizeof ROWS / sizeof ROWS[0];
  /* The table has static storage: it stays valid for the whole run and the caller must not free
     it. */
  return ROWS;
}
