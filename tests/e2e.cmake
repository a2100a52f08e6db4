# End-to-end runs of the real binaries against the simulated modem.
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(e2e_capture_test SOURCES e2e_capture_test.cpp LIBS diaglog_harness MODEM)
endif()
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(e2e_stop_test SOURCES e2e_stop_test.cpp LIBS diaglog_harness MODEM)
endif()
