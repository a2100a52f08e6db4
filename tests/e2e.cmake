# End-to-end runs of the real binaries against the simulated modem.
if(TARGET diagsim AND TARGET diaglog_harness)
  set(e2e_libs diaglog_harness diaglog_hdlc)
  diaglog_test(e2e_capture_test SOURCES e2e_capture_test.cpp LIBS ${e2e_libs} MODEM)
  diaglog_test(e2e_stop_test SOURCES e2e_stop_test.cpp LIBS ${e2e_libs} MODEM THREADS)
  diaglog_test(e2e_reconnect_test SOURCES e2e_reconnect_test.cpp LIBS ${e2e_libs} MODEM)
  diaglog_test(e2e_porttest_test SOURCES e2e_porttest_test.cpp LIBS ${e2e_libs} MODEM DEVNS)
endif()
