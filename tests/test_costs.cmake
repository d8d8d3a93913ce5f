# Read by ctest (tests/CMakeLists.txt includes it after the test programs'
# own lists): what each discovered test asks of the processors.
#
# A test that mostly waits on real time (a stream paced at its frame rate,
# a peer that plays in real time, a relay's delays, a time-out) carries the
# label "waits" and no resource; every other test takes one slot of the
# "cpu" resource. scripts/test.sh gives ctest one slot per processor and
# runs more tests than that at once: the waiting tests fill the time the
# busy ones leave. A plain `ctest -j N` (no --resource-spec-file) ignores
# the slots.
#
# A suite is listed when its long tests keep a processor busy for at most
# half the share a busy test gets in the same run: the CPU time of the test
# program and of the peers it starts (ffmpeg, tshark, GStreamer, skein-send,
# skein-farend), against its wall time. Most wait for a stream paced at its
# frame rate, a peer or a time-out. (Measured with the whole suite at -j4 on
# a loaded machine: the suites listed were on a processor for 0.23 of their
# wall time in all, the other tests for 0.47.)
set(skein_waits_suites
  ArcBottleneck BondedPair ClockJump Ctr FarEnd FecEnc FecHdrPeer
  FfmpegInterop ForgedFeedback HostileRtcp LibMain MsgQueue PacketStore
  PeerGone Reorderbuf RtcpPeer RtcpSessionPeer RtcprecvCondThreads
  RtcpsendPeer RtpIfCallbackThreads RtpIfFecLoss RtpIfGstReceiver
  RtpIfInstance RtpIfPushTurn RtpIfSlowCallbacks RtpIfTwoInstances
  RtprecvFfmpeg RtpstackPeer SendStats SkeinFarend SkeinFarendFeedback
  SkeinFarendStray SkeinSend SkeinSendAnnexbScan SkeinSendFfmpeg
  SkeinSendGstreamer SkeinSendPreset SkeinSendPreset2Direct UdpPeerStart)
list(JOIN skein_waits_suites "|" skein_waits_alt)
foreach(program IN LISTS SKEIN_TEST_PROGRAMS)
  string(REPLACE ":" ";" program "${program}")
  list(GET program 0 name)
  list(GET program 1 label)
  foreach(test IN LISTS ${name}_TESTS)
    if(skein_waits_alt AND test MATCHES "^([A-Za-z0-9_]+/)?(${skein_waits_alt})\\.")
      set_tests_properties("${test}" PROPERTIES LABELS "${label};waits")
    else()
      set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS "cpu:1")
    endif()
  endforeach()
endforeach()
