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
# A suite is listed (or one test of a suite, as Suite.Test, with every
# case of it) when its tests keep a processor busy for at most half
# the share a busy test gets in the same run and none of them takes more
# than 2 s of processor time: the CPU time of the test program and of the
# peers it starts (ffmpeg, GStreamer, skein-send, skein-farend), against
# its wall time. They wait for a stream paced at its frame rate, a peer or
# a time-out. Tests that encode or decode clips with ffmpeg or start
# tshark wait too, but take seconds of processor time in bursts: beside
# each other they would load the machine the real-time tests run on.
# (Measured with the whole suite at -j4 on a loaded machine: the suites
# listed were on a processor for 0.18 of their wall time in all, the other
# tests for 0.35.)
set(skein_waits_suites
  BigMem BondedPair ClockJump Ctr FarEnd FfmpegInterop ForgedFeedback
  HostileRtcp LibMain MsgQueue PacketStore PeerGone Reorderbuf
  RtcprecvCondThreads RtpIfCallbackThreads RtpIfGstReceiver
  RtpIfHostCallbacks RtpIfPushTurn RtpIfRateEcho RtpIfSlowCallbacks RtpIfSlowLink
  RtpIfTwoInstances RtprecvFfmpeg SendStats SkeinFarendFeedback
  SkeinFarendPick SkeinFarendSecondSender SkeinFarendStray
  SkeinFarendTail SkeinFarendTakesTheMediaStream SkeinSendAhead SkeinSendPreset UdpPeerStart
  RtpIfInstance.IdleStartedTransmitterWakesRarely
  SkeinFarend.SecondSenderRunPlaysOnInFfmpeg
  SkeinSend.StatisticsSayWhatWasMeasured)
# A suite's name matches its every test, Suite.Test that test's cases.
set(skein_waits_alt "")
foreach(entry IN LISTS skein_waits_suites)
  if(entry MATCHES "\\.")
    string(REPLACE "." "\\." entry "${entry}")
    list(APPEND skein_waits_alt "${entry}(/|$)")
  else()
    list(APPEND skein_waits_alt "${entry}\\.")
  endif()
endforeach()
list(JOIN skein_waits_alt "|" skein_waits_alt)
foreach(program IN LISTS SKEIN_TEST_PROGRAMS)
  string(REPLACE ":" ";" program "${program}")
  list(GET program 0 name)
  list(GET program 1 label)
  foreach(test IN LISTS ${name}_TESTS)
    if(skein_waits_alt AND test MATCHES "^([A-Za-z0-9_]+/)?(${skein_waits_alt})")
      set_tests_properties("${test}" PROPERTIES LABELS "${label};waits")
    else()
      set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS "cpu:1")
    endif()
  endforeach()
endforeach()
