// A managed host of libSkein as the desktop application is one: the sixteen
// functions P/Invoked by name from libSkein.so, the records marshalled
// field by field with sequential layout, one-byte booleans, and the
// callback delegates kept alive for the life of the objects.
//
// It creates a transmitter, starts it toward local UDP sockets it reads,
// pushes H.264 access units and AAC frames, stops and deletes it, and runs
// a receiver through its (send-only) start. Start (QoS preset 0) must
// succeed; with --expect-rtp the pushed frames must also arrive as RTP on
// both sockets (for builds whose packet handlers run).
//
//   mono SkeinMonoHost.exe [--expect-rtp]     (LD_LIBRARY_PATH finds libSkein.so)
using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;

[StructLayout(LayoutKind.Sequential)]
struct RtpCallbackTable {
  public IntPtr Slot0;     // transmitter: encoder rate; receiver: frame of media 0
  public IntPtr Slot1;     // transmitter: intra request; receiver: frame of media 1
  public IntPtr ReceiveStats;
  public IntPtr SendStats;
  public IntPtr Notice;
  public IntPtr Reserved;
  public IntPtr User;
}

[StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
struct RtpTransmitterParams {
  [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 50)] public string Address;
  public uint VideoBps;
  public byte Multicast;
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public uint[] Ports;
  public uint Mode;
  public uint QosPreset;
  public uint LogLevel;
  public uint TestMode;
}

[StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
struct RtpReceiverParams {
  [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 50)] public string Address;
  public byte Multicast;
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public uint[] Ports;
  public uint Mode;
  public uint QosPreset;
  public uint LogLevel;
  public uint TestMode;
}

[StructLayout(LayoutKind.Sequential)]
struct RtpReceiverStartInfo {
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public uint[] Ports;
  public uint Mode;
  public uint QosPreset;
}

[StructLayout(LayoutKind.Sequential)]
struct RtpSendStats {
  public uint SendBps, ParityBps, RetransBps, TargetBps, RttUs;
  public float DecoderLoss, IpLoss;
  public uint Medium, Reports, Last, DroppedFrames;
}

[StructLayout(LayoutKind.Sequential)]
struct RtpReceiveStats {
  public uint ReceiveBps, ParityBps, RetransBps, TargetBps, RttUs;
  public float IpLoss, DecoderLoss, SendLoss, FrameRate;
}

[UnmanagedFunctionPointer(CallingConvention.Cdecl)] delegate void EncoderRateFn(uint bps, IntPtr user);
[UnmanagedFunctionPointer(CallingConvention.Cdecl)] delegate void IntraRequestFn(IntPtr user);
[UnmanagedFunctionPointer(CallingConvention.Cdecl)] delegate void FrameFn(IntPtr data, uint size, uint ts, IntPtr user);
[UnmanagedFunctionPointer(CallingConvention.Cdecl)] delegate void ReceiveStatsFn(ref RtpReceiveStats s, IntPtr user);
[UnmanagedFunctionPointer(CallingConvention.Cdecl)] delegate void SendStatsFn(ref RtpSendStats s, IntPtr user);
[UnmanagedFunctionPointer(CallingConvention.Cdecl)] delegate void NoticeFn(uint code, IntPtr user);

static class Skein {
  const string Lib = "Skein";
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)] public static extern bool Skein_Initialize();
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)] public static extern bool Skein_Shutdown();
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_Create(out IntPtr tx, ref RtpCallbackTable cb);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)] public static extern bool RtpTransmitter_Delete(IntPtr tx);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_Start(IntPtr tx, ref RtpTransmitterParams p);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)] public static extern bool RtpTransmitter_Stop(IntPtr tx);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_SetLogFolder(IntPtr tx, [MarshalAs(UnmanagedType.LPStr)] string folder);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_PushEncodedVideoFrame(IntPtr tx, byte[] data, int size, ulong ts);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_PushEncodedVideoFrameWithFormat(IntPtr tx, byte[] data, int size, ulong ts,
                                                                           int format);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_PushEncodedAudioFrame(IntPtr tx, byte[] data, int size, ulong ts);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpTransmitter_Update(IntPtr tx, ref RtpTransmitterParams p);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpReceiver_Create(out IntPtr rx, ref RtpCallbackTable cb);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)] public static extern bool RtpReceiver_Delete(IntPtr rx);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpReceiver_Start(IntPtr rx, ref RtpReceiverParams p, out RtpReceiverStartInfo info);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)] public static extern bool RtpReceiver_Stop(IntPtr rx);
  [DllImport(Lib)] [return: MarshalAs(UnmanagedType.I1)]
  public static extern bool RtpReceiver_SetLogFolder(IntPtr rx, [MarshalAs(UnmanagedType.LPStr)] string folder);
}

static class Host {
  static int failures = 0;
  // Kept alive for the objects' life: the library holds only their pointers.
  static EncoderRateFn onRate = (bps, user) => Interlocked.Increment(ref rateCalls);
  static IntraRequestFn onIntra = user => Interlocked.Increment(ref intraCalls);
  static FrameFn onFrame = (d, s, t, user) => Interlocked.Increment(ref frameCalls);
  static ReceiveStatsFn onRecvStats = (ref RtpReceiveStats s, IntPtr user) => Interlocked.Increment(ref statsCalls);
  static SendStatsFn onSendStats = (ref RtpSendStats s, IntPtr user) => Interlocked.Increment(ref statsCalls);
  static NoticeFn onNotice = (code, user) => Interlocked.Increment(ref noticeCalls);
  static int rateCalls, intraCalls, frameCalls, statsCalls, noticeCalls;

  static void Check(bool ok, string what) {
    Console.WriteLine((ok ? "ok   " : "FAIL ") + what);
    if (!ok) failures++;
  }

  static RtpCallbackTable Table(bool receiver) {
    var t = new RtpCallbackTable();
    t.Slot0 = receiver ? Marshal.GetFunctionPointerForDelegate(onFrame) : Marshal.GetFunctionPointerForDelegate(onRate);
    t.Slot1 = receiver ? Marshal.GetFunctionPointerForDelegate(onFrame) : Marshal.GetFunctionPointerForDelegate(onIntra);
    t.ReceiveStats = Marshal.GetFunctionPointerForDelegate(onRecvStats);
    t.SendStats = Marshal.GetFunctionPointerForDelegate(onSendStats);
    t.Notice = Marshal.GetFunctionPointerForDelegate(onNotice);
    t.User = new IntPtr(0x5eed);
    return t;
  }

  static void Layouts() {
    Check(Marshal.SizeOf(typeof(RtpCallbackTable)) == 56, "RtpCallbackTable is 56 bytes");
    Check(Marshal.SizeOf(typeof(RtpTransmitterParams)) == 92, "RtpTransmitterParams is 92 bytes");
    Check(Marshal.OffsetOf(typeof(RtpTransmitterParams), "VideoBps").ToInt32() == 52, "video_bps at 52");
    Check(Marshal.OffsetOf(typeof(RtpTransmitterParams), "Ports").ToInt32() == 60, "ports at 60");
    Check(Marshal.OffsetOf(typeof(RtpTransmitterParams), "TestMode").ToInt32() == 88, "test_mode at 88");
    Check(Marshal.SizeOf(typeof(RtpSendStats)) == 44, "RtpSendStats is 44 bytes");
    Check(Marshal.SizeOf(typeof(RtpReceiveStats)) == 36, "RtpReceiveStats is 36 bytes");
    Check(Marshal.SizeOf(typeof(RtpReceiverParams)) == 84, "RtpReceiverParams is 84 bytes");
    Check(Marshal.OffsetOf(typeof(RtpReceiverParams), "Ports").ToInt32() == 52, "receiver ports at 52");
    Check(Marshal.SizeOf(typeof(RtpReceiverStartInfo)) == 24, "RtpReceiverStartInfo is 24 bytes");
  }

  static Socket Bound() {
    var s = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
    s.Bind(new IPEndPoint(IPAddress.Loopback, 0));
    s.ReceiveTimeout = 100;
    return s;
  }

  static uint PortOf(Socket s) { return (uint)((IPEndPoint)s.LocalEndPoint).Port; }

  // RTP packets with payload type pt read from s within the time left.
  static int ReadRtp(Socket s, int pt, DateTime until) {
    var buf = new byte[2048];
    int n = 0;
    while (DateTime.UtcNow < until) {
      int len;
      try {
        len = s.Receive(buf);
      } catch (SocketException) {
        if (n > 0) break;
        continue;
      }
      if (len >= 12 && (buf[0] >> 6) == 2 && (buf[1] & 0x7f) == pt) n++;
    }
    return n;
  }

  static byte[] Nal(int type, int size, byte fill) {
    var b = new byte[size];
    b[2] = 0; b[3] = 1;
    b[4] = (byte)(0x60 | type);
    for (int i = 5; i < size; i++) b[i] = fill;
    return b;
  }

  static byte[] Concat(params byte[][] parts) {
    var all = new List<byte>();
    foreach (var p in parts) all.AddRange(p);
    return all.ToArray();
  }

  // One AAC-LC ADTS frame, 48 kHz stereo, of len bytes.
  static byte[] Adts(int len) {
    var b = new byte[len];
    b[0] = 0xFF; b[1] = 0xF1; b[2] = 0x4C;
    b[3] = (byte)(0x80 | ((len >> 11) & 3));
    b[4] = (byte)((len >> 3) & 0xFF);
    b[5] = (byte)(((len & 7) << 5) | 0x1F);
    b[6] = 0xFC;
    for (int i = 7; i < len; i++) b[i] = (byte)i;
    return b;
  }

  static void Transmitter(string logs, bool expectRtp) {
    var table = Table(false);
    IntPtr tx;
    Check(Skein.RtpTransmitter_Create(out tx, ref table) && tx != IntPtr.Zero, "RtpTransmitter_Create");
    Check(Skein.RtpTransmitter_SetLogFolder(tx, logs), "RtpTransmitter_SetLogFolder");
    var frame = Concat(Nal(5, 1200, 0x11));
    Check(!Skein.RtpTransmitter_PushEncodedVideoFrame(tx, frame, frame.Length, 0), "a push before Start fails");
    var p = new RtpTransmitterParams { Address = "127.0.0.1", VideoBps = 2000000, Ports = new uint[4], Mode = 2,
                                       QosPreset = 0, LogLevel = 7, TestMode = 0 };
    Check(!Skein.RtpTransmitter_Update(tx, ref p), "Update before Start fails");
    Check(!Skein.RtpTransmitter_Stop(tx), "Stop before Start fails");
    using (Socket vrtp = Bound(), vrtcp = Bound(), artp = Bound(), artcp = Bound()) {
      p.Ports = new uint[] { PortOf(vrtp), PortOf(vrtcp), PortOf(artp), PortOf(artcp) };
      bool started = Skein.RtpTransmitter_Start(tx, ref p);
      Console.WriteLine("RtpTransmitter_Start: " + started);
      Check(started, "RtpTransmitter_Start (preset 0)");
      var sps = Nal(7, 12, 0x42);
      var pps = Nal(8, 8, 0x43);
      int pushedV = 0, pushedA = 0;
      for (int i = 0; i < 10; i++) {
        var au = i == 0 ? Concat(sps, pps, Nal(5, 3000, 0x21)) : Nal(1, 1500, (byte)i);
        if (Skein.RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, au, au.Length, (ulong)(i * 3000), 2)) pushedV++;
        var adts = Adts(300);
        if (Skein.RtpTransmitter_PushEncodedAudioFrame(tx, adts, adts.Length, (ulong)(i * 1024))) pushedA++;
      }
      var bogus = Nal(1, 100, 0);
      Check(!Skein.RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, bogus, bogus.Length, 0, 9),
            "an unknown push format fails");
      if (started) {
        Check(pushedV == 10 && pushedA == 10, "every push succeeds while running");
        var until = DateTime.UtcNow.AddSeconds(3);
        if (expectRtp) {
          Check(ReadRtp(vrtp, 105, until) > 0, "H.264 RTP arrives");
          Check(ReadRtp(artp, 98, until) > 0, "AAC RTP arrives");
        }
        p.VideoBps = 1000000;
        Check(Skein.RtpTransmitter_Update(tx, ref p), "Update while running");
        Check(!Skein.RtpTransmitter_Start(tx, ref p), "a second Start is refused");
        Check(Skein.RtpTransmitter_Stop(tx), "RtpTransmitter_Stop");
      } else {
        Check(pushedV == 0 && pushedA == 0, "pushes fail without a running instance");
        Check(!Skein.RtpTransmitter_Update(tx, ref p), "Update without a running instance fails");
        Check(!Skein.RtpTransmitter_Stop(tx), "Stop without a running instance fails");
      }
      Check(!Skein.RtpTransmitter_Stop(tx), "a second Stop fails");
    }
    Check(Skein.RtpTransmitter_Delete(tx), "RtpTransmitter_Delete");
    Check(!Skein.RtpTransmitter_Delete(IntPtr.Zero), "Delete of null fails");
  }

  static void Receiver(string logs) {
    var table = Table(true);
    IntPtr rx;
    Check(Skein.RtpReceiver_Create(out rx, ref table) && rx != IntPtr.Zero, "RtpReceiver_Create");
    Check(Skein.RtpReceiver_SetLogFolder(rx, logs), "RtpReceiver_SetLogFolder");
    var p = new RtpReceiverParams { Address = "127.0.0.1", Ports = new uint[4], Mode = 1, QosPreset = 2,
                                    LogLevel = 7, TestMode = 0 };
    RtpReceiverStartInfo info;
    Check(!Skein.RtpReceiver_Start(rx, ref p, out info), "RtpReceiver_Start fails (send-only library)");
    Check(info.Mode == 1 && info.QosPreset == 2, "the start information echoes mode and preset");
    Check(info.Ports != null && info.Ports[0] >= 10000 && info.Ports[1] > info.Ports[0], "free video ports found");
    Check(!Skein.RtpReceiver_Stop(rx), "RtpReceiver_Stop without a running instance fails");
    var tp = new RtpTransmitterParams { Address = "127.0.0.1", Ports = new uint[4] };
    Check(!Skein.RtpTransmitter_Start(rx, ref tp), "a receiver is refused as a transmitter");
    Check(Skein.RtpReceiver_Delete(rx), "RtpReceiver_Delete");
  }

  static int Main(string[] args) {
    bool expectRtp = Array.IndexOf(args, "--expect-rtp") >= 0;
    Layouts();
    string logs = Path.Combine(Path.GetTempPath(), "skein-mono-" + Guid.NewGuid().ToString("N"));
    Directory.CreateDirectory(logs);
    try {
      Check(Skein.Skein_Initialize(), "Skein_Initialize");
      Transmitter(Path.Combine(logs, "tx"), expectRtp);
      Receiver(Path.Combine(logs, "rx"));
      Check(Skein.Skein_Shutdown(), "Skein_Shutdown");
    } finally {
      Directory.Delete(logs, true);
    }
    Console.WriteLine("callbacks: rate {0} intra {1} frame {2} stats {3} notice {4}", rateCalls, intraCalls,
                      frameCalls, statsCalls, noticeCalls);
    GC.KeepAlive(onRate); GC.KeepAlive(onIntra); GC.KeepAlive(onFrame);
    GC.KeepAlive(onRecvStats); GC.KeepAlive(onSendStats); GC.KeepAlive(onNotice);
    Console.WriteLine(failures == 0 ? "SkeinMonoHost: all checks passed" : "SkeinMonoHost: " + failures + " failed");
    return failures == 0 ? 0 : 1;
  }
}
