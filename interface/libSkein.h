/*
 * libSkein: real-time H.264 and AAC transport over RTP/UDP, send-only.
 *
 * The host drives the library through the sixteen functions below. A
 * typical sending host:
 *
 *   Skein_Initialize();
 *   RtpTransmitter_Create(&tx, &callbacks);
 *   RtpTransmitter_SetLogFolder(tx, "/var/log/myapp");   (optional)
 *   RtpTransmitter_Start(tx, &params);
 *   ... RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, au, size, ts, 2);
 *   ... RtpTransmitter_PushEncodedAudioFrame(tx, adts, size, ts);
 *   ... RtpTransmitter_Update(tx, &params);              (new video_bps)
 *   RtpTransmitter_Stop(tx);
 *   RtpTransmitter_Delete(tx);
 *   Skein_Shutdown();
 *
 * Build against it with `pkg-config --cflags --libs libSkein`. The header
 * is C11 (the callback table's anonymous unions) or C++; the library's
 * SONAME is libSkein.so.1, kept while the records and functions below
 * keep their layout and meaning.
 *
 * Results: every function returns a one-byte boolean, true (1) on success
 * and false (0) on failure or a missing argument. The reason of a failure
 * is written to the instance's debug log (the log folder, below) or, before
 * an instance exists, to standard error.
 *
 * Records: plain C structs with natural alignment in host byte order; their
 * sizes and offsets are fixed (see each record) so that a managed host can
 * declare them field by field (sequential layout, one-byte booleans).
 *
 * Threads: an object's Start, Stop, Update, SetLogFolder and Delete may be
 * called from any host thread, also at once: they run one after the other,
 * each in its turn, and the turns are served in the order the calls came
 * (a call made from inside a callback while another runs or waits is
 * refused instead). Stop and Delete close the running instance before they
 * wait for their turn: from then on no callback starts and no push or
 * Update enters it, so the calls ahead of them end soon, and none that
 * comes later is served before them. Update returns within a second: its
 * wait for its turn and its waits in the library (for room for its
 * request, for a media start or stop under way) all count against that one
 * bound, and it returns false, the rate in force kept, once it is spent.
 * Delete makes the calls still waiting for their turn return false, waits
 * until no call of another thread is inside the object (pushes included)
 * and frees it: the handle must not be used by any thread once Delete has
 * returned. Video and audio pushes may run on two threads at once (one thread
 * per medium is the intended use); a push may also run while another thread
 * calls Stop, which then makes the push return false. Pushes of one medium
 * from several threads at once are serialized: each waits for the push of
 * that medium that runs, at most one second, and returns false (the frame
 * is not sent, the debug log says why) when it did not get its turn by
 * then. Many objects may live in one process. No function here is a
 * cancellation point: a host thread cancelled (pthread_cancel) while inside
 * one is cancelled at its next cancellation point after the call returned,
 * so the call leaves nothing behind in the object.
 *
 * Processes: an object belongs to the process that created it. In a child
 * made by fork() every call on an object of the parent returns false (one
 * line on standard error per object says why) and reaches nothing of the
 * parent's instance; an object the child creates works as in any process.
 *
 * Callbacks: every callback of a running object comes from one thread of
 * its own (one per Start, "tuHost"), never from the thread that called
 * into the library nor from a thread that sends; one callback at a time,
 * and of one kind in the order the library raised them. A slow callback
 * costs nothing but its own late reports: the library sends and takes
 * pushes meanwhile, and what it has to tell waits: an encoder rate, a
 * full-intra request and the statistics of a medium are replaced by a
 * newer one of their kind (the host is told the latest, never a backlog);
 * the notices wait in their order, up to 64, and one more is dropped (the
 * debug log says so once, and the count at Stop). Once Stop (or Delete)
 * has begun no callback starts but each sending medium's last statistics
 * (RtpSendStats.last 1), which Stop delivers after the callback that runs;
 * Stop waits for those callbacks, so it returns within about a second
 * after they have returned. A callback must not call Stop, Delete or a
 * push of any object: such a call from inside a callback is refused
 * (returns false). Records passed to a callback are valid only during the
 * call. A null slot is never called. A
 * call a callback makes (Update) waits for the library at most a second,
 * as a host thread's call does, and returns false when the library could
 * not take it then. A push waits at most ten seconds for
 * its frame and otherwise returns false. A refused call writes its reason
 * once a second at most (the next line counts those left out), however
 * often it is repeated.
 *
 * Log folder: by default "<LOGUTILITY_OUTDIR>/YYYY-MM-DD/" or, without that
 * environment variable, "./Logs/YYYY-MM-DD/" under the working directory.
 * Missing folders are created with mode 0700. The debug log file is
 * "<folder>/tulo_tx_HH-MM-SS_dblog.txt" (tulo_rx_ for a receiver); it
 * rotates at 4 MiB, keeping nine earlier files. Start fails, with the
 * reason on standard error, for a folder of more than 255 characters, one
 * owned by another user or one writable by others; log files are never
 * opened through a symbolic link.
 *
 * The receiver's SDP: the library sends H.264 as payload type RTP_PT_H264
 * (105; RFC 6184, packetization mode 1) and AAC as RTP_PT_AAC (98; RFC
 * 3640 MPEG4-GENERIC, AAC-hbr), each medium's RTCP on the port given for
 * it (ports[1], ports[3]). For QoS preset 0 a standard receiver takes this
 * SDP (IP4 and the address the stream is sent to; "a=rtcp:PORT" after a
 * medium whose RTCP port is not its RTP port + 1):
 *
 *   v=0
 *   o=- 0 0 IN IP4 127.0.0.1
 *   s=stream
 *   c=IN IP4 127.0.0.1
 *   t=0 0
 *   m=video 5004 RTP/AVP 105
 *   a=rtpmap:105 H264/90000
 *   a=fmtp:105 packetization-mode=1; profile-level-id=PPCCLL; sprop-parameter-sets=SPS,PPS
 *   m=audio 5006 RTP/AVP 98
 *   a=rtpmap:98 MPEG4-GENERIC/48000/CH
 *   a=fmtp:98 streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; config=ASC
 *
 * PPCCLL: the SPS's profile_idc, constraint flags and level_idc (its bytes
 * 1 to 3 after the NAL header) as six hex digits; SPS and PPS: the first
 * SPS and PPS NAL units of the stream, without start codes, in base64. A
 * host that does not know them before the stream leaves out both
 * parameters: the library puts the last SPS and PPS pushed in front of
 * every IDR picture. CH: the channel count; ASC: the AudioSpecificConfig as
 * four hex digits, object type << 11 | sampling-frequency index << 7 |
 * channel configuration << 3 (AAC LC, 48 kHz, stereo: 1190). The sample
 * rate is 48000: the audio clock is 48 kHz. skein-send writes this SDP
 * (`--sdp`). Presets 1 and 3 put FEC parity into the video's own payload
 * type and sequence numbers, and presets 2 and 4 send all video as
 * RTP_PT_FEC (109, FEC renumbering format): their video needs the
 * project's receiver (skein-farend); their audio is the same.
 *
 * Tuning files: the engine reads its tuning files (condition.conf,
 * arc.conf, prty_tbl_5e-6.dat) only from a folder named in its
 * configuration, checked as the log folder is; no folder can be named
 * through these functions, so a transmitter runs on the built-in settings
 * and tables and opens no tuning file, whatever the working directory
 * holds.
 */
#ifndef LIBSKEIN_H
#define LIBSKEIN_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SKEIN_API __attribute__((visibility("default")))
#else
#define SKEIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- callbacks ----------------------------------------------------------
 * Each callback gets the table's `user` pointer as its last argument. */

/* Transmitter slot 0: the rate the host's video encoder should produce,
 * `bps` bits per second of encoded video (the pushed access units, as they
 * reach the packetizer). It is the share of video_bps (the ceiling of all
 * the video the library sends: the encoded video, FEC parity and
 * retransmissions) that the preset's repair traffic leaves, at least 64000:
 *   preset 0: video_bps itself (nothing is added);
 *   presets 1 and 3: video_bps less the FEC parity it sends;
 *   preset 2: video_bps less the FEC parity and the retransmissions;
 *   preset 4 (and above): what the receiver's reports say the link
 *   carries, less parity and retransmissions, at most video_bps.
 * Told at Start, after each Update that moves it, and otherwise only for a
 * step that matters: a fall of at least an eighth of the rate told last at
 * once, a rise of at least an eighth once it has lasted two seconds (a
 * parity share that moves with each FEC block is no such step). Setting a
 * told rate back with Update, from any thread and however late, changes
 * nothing (see RtpTransmitter_Update). An Update with another rate made
 * from inside this callback (the host's answer to the rate it was given)
 * moves the ceiling at once, but the rate that comes of it is told as the
 * library's own changes are, only for such a step: a host that answers
 * each report with another rate sets off no loop of reports. */
typedef void (*RtpEncoderRateCallback)(uint32_t bps, void* user);
/* Transmitter slot 1: the peer asked for a full intra picture (RTCP FIR);
 * the host should make its encoder emit an IDR picture soon. */
typedef void (*RtpIntraRequestCallback)(void* user);
/* Receiver slots 0 (media 0) and 1 (media 1): one received frame. Never
 * called by this send-only library. */
typedef void (*RtpFrameCallback)(const uint8_t* data, uint32_t size, uint32_t timestamp, void* user);

/* Statistics of one medium, at the statistics interval (10 s), and once
 * more at Stop: each sending medium's last statistics (last 1), which Stop
 * delivers before it returns, count the frames it dropped. */
typedef struct RtpSendStats {
  uint32_t send_bps;       /*  0 data and other packets sent, bits/s */
  uint32_t parity_bps;     /*  4 FEC parity sent, bits/s */
  uint32_t retrans_bps;    /*  8 retransmissions sent, bits/s */
  uint32_t target_bps;     /* 12 rate the sender aims at, bits/s */
  uint32_t rtt_us;         /* 16 round-trip time, microseconds */
  float decoder_loss;      /* 20 loss ratio after repair, 0..1 */
  float ip_loss;           /* 24 loss ratio on the network, 0..1 */
  uint32_t medium;         /* 28 RTP_MEDIUM_VIDEO or RTP_MEDIUM_AUDIO: whose figures these are */
  uint32_t reports;        /* 32 1 once RTCP from the receiver was heard on this medium since
                                 Start (RTP_NOTICE_FIRST_PACKET), else 0: rtt_us and the loss
                                 ratios are then not measured */
  uint32_t last;           /* 36 1 in the medium's last statistics, which Stop delivers, else 0 */
  uint32_t dropped_frames; /* 40 last: the frames whose pushes returned true that Stop dropped,
                                 in whole or in part, because the link had not taken them
                                 within Stop's bound (see RtpTransmitter_Stop); else 0 */
} RtpSendStats;            /* 44 bytes */

/* RTP payload types on the wire (see the receiver's SDP above). */
#define RTP_PT_H264 105u
#define RTP_PT_AAC 98u
#define RTP_PT_FEC 109u /* presets 2 and 4: every video packet */

#define RTP_MEDIUM_AUDIO 1u
#define RTP_MEDIUM_VIDEO 2u

typedef struct RtpReceiveStats {
  uint32_t receive_bps;    /*  0 received, bits/s */
  uint32_t parity_bps;     /*  4 FEC parity received, bits/s */
  uint32_t retrans_bps;    /*  8 retransmissions received, bits/s */
  uint32_t target_bps;     /* 12 the sender's target rate, bits/s */
  uint32_t rtt_us;         /* 16 round-trip time, microseconds */
  float ip_loss;           /* 20 loss ratio on the network */
  float decoder_loss;      /* 24 loss ratio after repair */
  float send_loss;         /* 28 loss ratio the sender reports */
  float frame_rate;        /* 32 frames per second */
} RtpReceiveStats;         /* 36 bytes; never delivered by this library */

/* Slots 2 and 3: statistics; the record is valid only during the call. */
typedef void (*RtpReceiveStatsCallback)(const RtpReceiveStats* stats, void* user);
typedef void (*RtpSendStatsCallback)(const RtpSendStats* stats, void* user);
/* Slot 4: a notice code (RTP_NOTICE_*, other values may appear). */
typedef void (*RtpNoticeCallback)(uint32_t code, void* user);

#define RTP_NOTICE_LOWRATE_RESTART 0x07000012u /* media sent again after a low-rate stop */
#define RTP_NOTICE_LOWRATE_STOP 0x0700000Cu    /* media stopped: the link rate is too low */
#define RTP_NOTICE_CHANNEL_GOOD 0x07000040u
#define RTP_NOTICE_CHANNEL_BAD 0x07000080u
#define RTP_NOTICE_CHANNEL_VERYBAD 0x07000100u
#define RTP_NOTICE_FIRST_SENT 0x07001000u      /* a medium's first packet went out: once per medium */
#define RTP_NOTICE_FIRST_PACKET 0x07002000u    /* a medium's first RTCP packet from the peer: once per medium,
                                                  and again when its RTCP comes back after RTP_NOTICE_NO_PACKET */
#define RTP_NOTICE_NO_PACKET 0x07004000u       /* a medium heard nothing from the peer for 15 s; every 15 s
                                                  while the silence lasts */
/* A medium's packet could not be sent (the socket refused it, e.g. for no
 * route to the address): the code is RTP_NOTICE_SEND_ERROR with the error
 * number (errno, e.g. 101 ENETUNREACH) in its low 12 bits. Raised at the
 * first failed send of a medium and again only after one of its packets
 * went out since, at most once a second; a full socket buffer is no such
 * failure. */
#define RTP_NOTICE_SEND_ERROR 0x07008000u
#define RTP_NOTICE_IS_SEND_ERROR(code) (((code) & 0xFFFFF000u) == RTP_NOTICE_SEND_ERROR)
#define RTP_NOTICE_SEND_ERRNO(code) ((int)((code) & 0xFFFu))

/* Given to Create and copied: the table need not outlive the call. The
 * first two slots mean different things to the two objects: anonymous
 * unions, which take C11 or C++ (under -std=c99 gcc and clang take them as
 * an extension: -pedantic warns of them, -pedantic-errors refuses them). */
typedef struct RtpCallbackTable {
  union {                                  /*  0 */
    RtpEncoderRateCallback on_encoder_rate; /* transmitter */
    RtpFrameCallback on_frame0;             /* receiver, media 0 */
  };
  union {                                  /*  8 */
    RtpIntraRequestCallback on_intra_request; /* transmitter */
    RtpFrameCallback on_frame1;               /* receiver, media 1 */
  };
  RtpReceiveStatsCallback on_receive_stats; /* 16 */
  RtpSendStatsCallback on_send_stats;       /* 24 */
  RtpNoticeCallback on_notice;              /* 32 */
  void (*reserved)(void);                   /* 40 never called */
  void* user;                               /* 48 handed back to every call */
} RtpCallbackTable;                         /* 56 bytes */

/* ---- transmitter ---------------------------------------------------- */

/* mode */
#define RTP_MODE_AUDIO 0u        /* AAC only */
#define RTP_MODE_VIDEO 1u        /* H.264 only */
#define RTP_MODE_VIDEO_AUDIO 2u  /* both, video first */

/* qos_preset (any other value: every guard on, with adaptive rate) */
#define RTP_QOS_NONE 0u          /* plain RTP */
#define RTP_QOS_FEC 1u           /* FEC and shaper, 80 ms buffer */
#define RTP_QOS_FEC_ARQ 2u       /* FEC, NACK retransmission, shaper, sync, 150 ms */
#define RTP_QOS_FEC_FAST 3u      /* FEC and a fast shaper, 200 ms */

/* push formats */
#define RTP_FORMAT_PLAIN 1       /* one frame, sent as given */
#define RTP_FORMAT_ANNEXB 2      /* H.264 Annex-B access unit, SPS/PPS cached */
#define RTP_FORMAT_PLAIN_ALT 3   /* as 1: the value hosts of an earlier interface pass for their plain frames */

typedef struct RtpTransmitterParams {
  char address[50];      /*  0 peer IPv4/IPv6 address text, or the multicast group */
                         /* 50 two bytes padding */
  uint32_t video_bps;    /* 52 video ceiling, bits/s (1 to 2147483647): all the video sent,
                                 encoded video, FEC parity and retransmissions (not RTCP);
                                 the encoder's share of it is told to on_encoder_rate
                                 (where it bends: "Pushing ahead" at the pushes) */
  uint8_t multicast;     /* 56 bit 0: address is a multicast group */
                         /* 57 three bytes padding */
  uint32_t ports[4];     /* 60 peer ports (1 to 65535): video RTP, video RTCP, audio RTP, audio RTCP */
  uint32_t mode;         /* 76 RTP_MODE_* */
  uint32_t qos_preset;   /* 80 RTP_QOS_* */
  uint32_t log_level;    /* 84 debug-log level, 0 (emergencies) .. 7 (debug): 4 (warnings) is the one to run with,
                                 which logs why a call or push was refused; a zeroed record gives 0, which logs
                                 almost nothing; 7 for a bug report */
  uint32_t test_mode;    /* 88 0 normal; 0xFFFFFFFF: no debug log at all; any other value: Start fails */
} RtpTransmitterParams;  /* 92 bytes */

/* How the video ceiling holds with presets 1, 2 and 4 (and above): over
 * any stretch of time, the video sent (encoded video, FEC parity and
 * retransmissions, whatever the peer's feedback asks for) is at most
 * video_bps x 1.05 for the stretch plus 150 ms of video_bps. The 5 % is
 * the shaper's room to catch up with a backlog, the 150 ms a burst after
 * a quieter stretch; what does not fit waits for its turn. Preset 3's
 * fast shaper catches up with a backlog at up to 100 times its rate, and
 * preset 0 has no shaper: each packet leaves as it is pushed. */

/* *out = a new transmitter with a copy of *callbacks. False when either
 * argument is null (*out untouched). */
SKEIN_API bool RtpTransmitter_Create(void** out, const RtpCallbackTable* callbacks);
/* Stops the transmitter if it runs, then frees it, once no call of another
 * thread is inside it (calls still waiting for their turn return false).
 * False for null. The handle must not be used once Delete has returned. */
SKEIN_API bool RtpTransmitter_Delete(void* transmitter);
/* Starts sending toward params->address: returns once every medium's
 * channel is up (true) or the start failed (false; the debug log says
 * why). False when the transmitter already runs: Stop it first. False,
 * with the reason on standard error, for a record that is not valid: mode
 * other than 0, 1 or 2; a peer port of a medium of the mode 0 or above
 * 65535; an empty address; with video, video_bps 0 or above 2147483647;
 * test_mode other than 0 and 0xFFFFFFFF.
 * Fields of a medium the mode leaves out are not checked. */
SKEIN_API bool RtpTransmitter_Start(void* transmitter, const RtpTransmitterParams* params);
/* Stops the running instance and waits for its threads; true once stopped,
 * false when it was not running. The transmitter may be started again.
 * The frames the pushes handed over that the link has not yet taken (the
 * link is slower than the pushes, or Stop follows the last push at once)
 * still go out first, as the shaper paces them, for at most half a
 * second; what is left then is dropped. Each sending medium's last
 * statistics (on_send_stats with last 1, delivered before Stop returns)
 * count the frames so dropped (dropped_frames), and the debug log names
 * them. */
SKEIN_API bool RtpTransmitter_Stop(void* transmitter);
/* Folder of the debug log and the statistics files (at most 255
 * characters: a longer one makes Start fail, except with test_mode
 * 0xFFFFFFFF, which writes no file and does not use the folder); takes
 * effect at the next Start. */
SKEIN_API bool RtpTransmitter_SetLogFolder(void* transmitter, const char* folder);

/* Pushes block until the library has packetized the frame (the data may be
 * reused when the call returns) and return true when it went out to the
 * send path: the frame is then sent, unless Stop comes before the link has
 * taken it, when it is sent within Stop's bound or counted in the medium's
 * last statistics as dropped (RtpSendStats.dropped_frames). They return
 * false before Start, after Stop, while the medium is stopped
 * (e.g. for a too low link rate), for null data, a size below 1, a frame
 * the packetizer refused (such as an access unit too large for one frame),
 * or a frame the library has no room for yet (the host pushes faster than
 * it sends: see below). Such a refused frame is not sent at all (but an access unit
 * larger than the library's packet ring, about 2 MB of video at the
 * default packet size, goes out as it is packetized: when the link does
 * not take its rest within a second, the push returns false with its first
 * part sent); the frames pushed after it go out as pushed, so the pictures
 * that refer to a refused one cannot be decoded up to the next IDR
 * picture: a host whose video push returned false has its encoder emit an
 * IDR picture next.
 *
 * Pushing ahead: at presets 1 to 4 a host that pushes video faster than
 * real time (a file pushed as fast as it is read, or the frames a stalled
 * host catches up with) gets them sent at the rate, not at the machine's
 * speed. A video push is refused while the pushes run more than 250 ms
 * ahead of their timestamps (counted from a push that found nothing
 * waiting to be sent; a host that fell behind its timestamps' pace stays
 * behind by up to 2 s) and the send path holds more than it sends at its
 * rate within the receiver's buffer time (RTP_QOS_*); the debug log says so
 * once per run of refused pushes. The frames taken count their deadlines
 * from their timestamps' time, not from the push. A host pushing in real
 * time is never refused for this, nor one that stalled for up to 2 s and
 * then pushes the frames it owes at once; one that stalled longer has the
 * frames past those 2 s and 250 ms weighed as pushed ahead. A frame late at
 * the receiver (the encoder produces more than on_encoder_rate told, a
 * frame larger than the rate carries within the buffer time) is sent
 * ahead of the shaper's rate, but at presets 1, 2 and 4 within the
 * ceiling's bound above; to bring frames
 * in time the shaper sends up to 1.5 times the rate for a moment, within
 * that bound too. Preset 3's fast shaper sends late frames at once, up to
 * 100 times its rate, and preset 0 has no shaper: each frame goes out as
 * it is pushed, so there the ceiling holds only for a host that pushes in
 * real time at the rate told.
 *
 * timestamp: the RTP timestamp of the frame (its low 32 bits are used):
 * 90 kHz for video, 48 kHz for audio; it goes out as given. Audio frames
 * carry increasing timestamps. Video access units are pushed in decode
 * order, each with its presentation time: with B-pictures the timestamps
 * do not increase from push to push; such frames go out as given, though
 * the frame rate of the send statistics counts only frames whose timestamp
 * is past the last one counted.
 *
 * Video: one H.264 access unit per push. Format 1 or 3 (also the plain
 * video push): the NAL units as given, each behind an Annex-B start code.
 * Format 2: an Annex-B access unit whose SPS and PPS may come only now and
 * then: the last SPS and PPS seen are put in front of every IDR picture,
 * and a unit made only of SPS and PPS is cached, not sent (true). Other
 * formats: false (the debug log says why).
 *
 * Audio: one AAC frame with its ADTS header per push, 7 to 4096 bytes. The
 * library can carry several ADTS frames in one push, but standard RFC 3640
 * (AAC-hbr) receivers such as GStreamer's rtpmp4gdepay read the AU-index
 * field, which the library fills with the AU's position in the packet, as
 * interleaving and lose audio: push exactly one ADTS frame each time. */
SKEIN_API bool RtpTransmitter_PushEncodedVideoFrame(void* transmitter, const uint8_t* data, int32_t size,
                                                    uint64_t timestamp);
SKEIN_API bool RtpTransmitter_PushEncodedVideoFrameWithFormat(void* transmitter, const uint8_t* data, int32_t size,
                                                              uint64_t timestamp, int32_t format);
SKEIN_API bool RtpTransmitter_PushEncodedAudioFrame(void* transmitter, const uint8_t* data, int32_t size,
                                                    uint64_t timestamp);
/* New video bit rate (params->video_bps, 64000 to 2147483647 bits/s; the
 * other fields are ignored) for a running transmitter with video; the
 * minimum rate of 64000 set at Start stays. False, the rate in force kept,
 * for a rate out of that range (the reason in the debug log), when the
 * transmitter is not running and when the library could not take it
 * within a second of the call (see Threads; the reason in the debug log).
 * video_bps means here what it means at Start: the ceiling of all the video
 * sent; the rate on_encoder_rate is given is the encoder's share of it.
 * Called with one of the rates on_encoder_rate was given since the ceiling
 * last moved (the latest 64 distinct ones; from inside the callback or
 * from any other thread the host handed it to, however late), it is taken
 * as that report's echo: it changes nothing, reports nothing and returns
 * true, so a host that sets its rate to the reports, at once or late, never
 * drives its own rate down. A ceiling equal to such a rate is therefore
 * not set by that call; any other value is (and once the ceiling has
 * moved, the rates told before are no echoes any more, except that from
 * inside on_encoder_rate the rate that callback was given always is).
 *
 * The encoder rate reported to on_encoder_rate is never below 64000 nor
 * above the video_bps in force when it is told, whatever the peer's
 * reports (an Update from inside on_encoder_rate that lowers video_bps by
 * less than an eighth tells nothing: the rate told last stays the
 * encoder's until the next step). */
SKEIN_API bool RtpTransmitter_Update(void* transmitter, const RtpTransmitterParams* params);

/* ---- receiver -------------------------------------------------------
 * The library is send-only: a receiver can be created and its Start fills
 * the start information, but the start itself always fails (false). A
 * Start refused before it looks for ports (for a test_mode or a log folder
 * the transmitter's Start refuses too) or that finds too few free ones
 * fills it with every port 0. */

typedef struct RtpReceiverParams {
  char address[50];      /*  0 peer address text, or the multicast group */
  uint8_t multicast;     /* 50 bit 0: multicast; the given ports are used */
                         /* 51 one byte padding */
  uint32_t ports[4];     /* 52 local ports when multicast: video RTP, video RTCP, audio RTP, audio RTCP */
  uint32_t mode;         /* 68 RTP_MODE_* */
  uint32_t qos_preset;   /* 72 RTP_QOS_* */
  uint32_t log_level;    /* 76 */
  uint32_t test_mode;    /* 80 as the transmitter's */
} RtpReceiverParams;     /* 84 bytes */

typedef struct RtpReceiverStartInfo {
  uint32_t ports[4];     /*  0 local ports chosen (absent media untouched) */
  uint32_t mode;         /* 16 the requested mode */
  uint32_t qos_preset;   /* 20 the requested preset */
} RtpReceiverStartInfo;  /* 24 bytes */

SKEIN_API bool RtpReceiver_Create(void** out, const RtpCallbackTable* callbacks);
SKEIN_API bool RtpReceiver_Delete(void* receiver);
SKEIN_API bool RtpReceiver_Start(void* receiver, const RtpReceiverParams* params, RtpReceiverStartInfo* info);
SKEIN_API bool RtpReceiver_Stop(void* receiver);
SKEIN_API bool RtpReceiver_SetLogFolder(void* receiver, const char* folder);

/* ---- library --------------------------------------------------------
 * Library-wide start (clock, sockets, random seed) before the first Start
 * and end after the last Stop. Pairs may nest; both always return true. */
SKEIN_API bool Skein_Initialize(void);
SKEIN_API bool Skein_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBSKEIN_H */
