# The simulated modem and the end-to-end harness.
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(harness_test SOURCES harness_test.cpp LIBS diaglog_harness)
  diaglog_test(diagsim_test SOURCES diagsim_test.cpp LIBS diaglog_harness diaglog_hdlc)
  diaglog_test(diagsim_stream_test SOURCES diagsim_stream_test.cpp LIBS diaglog_harness diaglog_hdlc MODEM)
endif()
