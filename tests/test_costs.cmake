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
# A suite is listed here when its tests, measured on the release build,
# keep a processor busy for less than a quarter of their run: the CPU time
# of the test program and the peers it starts, against its wall time.
set(skein_waits_suites
  )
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
