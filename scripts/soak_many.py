#!/usr/bin/env python3
"""Many transmitters in one host process, for scripts/soak.sh.

Loads libSkein.so through its C interface (as any host does), starts N
transmitters (video, preset 2) toward the given relay ports and pushes
synthetic H.264 access units at 25 fps and the given rate into each from its
own thread, for the given seconds. Every 5 s one line gives the process's
resident memory, descriptors and threads; at the end the push counts and
the resources left once every transmitter is deleted.

  soak_many.py LIB SECONDS BPS LOGDIR RTP:RTCP [RTP:RTCP ...]
"""
import ctypes
import os
import sys
import threading
import time

FPS = 25


class Params(ctypes.Structure):
    _fields_ = [("address", ctypes.c_char * 50), ("video_bps", ctypes.c_uint32), ("multicast", ctypes.c_uint8),
                ("ports", ctypes.c_uint32 * 4), ("mode", ctypes.c_uint32), ("qos_preset", ctypes.c_uint32),
                ("log_level", ctypes.c_uint32), ("test_mode", ctypes.c_uint32)]


assert ctypes.sizeof(Params) == 92 and Params.ports.offset == 60


def resources():
    rss = 0
    threads = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir("/proc/self/fd")), threads


def access_unit(nal_type, size, seed):
    # Start code, NAL header, then bytes that never form a start code.
    body = bytes(1 + (i * 131 + seed) % 255 for i in range(size))
    return b"\x00\x00\x00\x01" + bytes([0x60 | nal_type]) + body


def main():
    lib_path, seconds, bps, logdir = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ports = [tuple(int(x) for x in a.split(":")) for a in sys.argv[5:]]
    lib = ctypes.CDLL(lib_path)
    for name in ("Skein_Initialize", "Skein_Shutdown", "RtpTransmitter_Create", "RtpTransmitter_Delete",
                 "RtpTransmitter_Start", "RtpTransmitter_Stop", "RtpTransmitter_SetLogFolder",
                 "RtpTransmitter_PushEncodedVideoFrame"):
        getattr(lib, name).restype = ctypes.c_bool
    lib.RtpTransmitter_Create.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.RtpTransmitter_Delete.argtypes = [ctypes.c_void_p]
    lib.RtpTransmitter_Start.argtypes = [ctypes.c_void_p, ctypes.POINTER(Params)]
    lib.RtpTransmitter_Stop.argtypes = [ctypes.c_void_p]
    lib.RtpTransmitter_SetLogFolder.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.RtpTransmitter_PushEncodedVideoFrame.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                                         ctypes.c_uint64]

    before = resources()
    print("before: rss %d kB fds %d threads %d" % before, flush=True)
    assert lib.Skein_Initialize()
    callbacks = ctypes.create_string_buffer(56)  # no callbacks
    txs = []
    for i, (rtp, rtcp) in enumerate(ports):
        tx = ctypes.c_void_p()
        assert lib.RtpTransmitter_Create(ctypes.byref(tx), callbacks)
        d = os.path.join(logdir, "tx%02d" % i)
        os.makedirs(d, exist_ok=True)
        assert lib.RtpTransmitter_SetLogFolder(tx, d.encode())
        p = Params(address=b"127.0.0.1", video_bps=bps, mode=1, qos_preset=2, log_level=4, test_mode=0)
        p.ports[0], p.ports[1], p.ports[2], p.ports[3] = rtp, rtcp, 9, 9
        if not lib.RtpTransmitter_Start(tx, ctypes.byref(p)):
            print("transmitter %d did not start" % i, flush=True)
            return 1
        txs.append(tx)

    frame = bps // 8 // FPS
    stop = threading.Event()
    counts = [[0, 0] for _ in txs]

    def pusher(i, tx):
        idr = access_unit(5, 3 * frame, i)
        pf = access_unit(1, frame, i)
        t0 = time.monotonic()
        n = 0
        while not stop.is_set():
            au = idr if n % (2 * FPS) == 0 else pf
            ok = lib.RtpTransmitter_PushEncodedVideoFrame(tx, au, len(au), n * (90000 // FPS))
            counts[i][0 if ok else 1] += 1
            n += 1
            delay = t0 + n / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    threads = [threading.Thread(target=pusher, args=(i, tx)) for i, tx in enumerate(txs)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        time.sleep(5)
        print("t %.0f rss %d kB fds %d threads %d" % ((time.monotonic() - t0,) + resources()), flush=True)
    stop.set()
    for t in threads:
        t.join()
    for tx in txs:
        lib.RtpTransmitter_Stop(tx)
        lib.RtpTransmitter_Delete(tx)
    lib.Skein_Shutdown()
    for i, (ok, refused) in enumerate(counts):
        print("tx %d pushed %d refused %d" % (i, ok, refused), flush=True)
    after = resources()
    print("after: rss %d kB fds %d threads %d" % after, flush=True)
    return 0 if after[1] == before[1] and after[2] == before[2] else 1


if __name__ == "__main__":
    sys.exit(main())
