# The edges of a capture: a port that stops taking writes, the AT test's end,
# a console that goes away.
diaglog_test(port_write_test SOURCES port_write_test.cpp)
diaglog_test(porttest_loop_test SOURCES porttest_loop_test.cpp DEVNS THREADS)
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(edge_e2e_test SOURCES edge_e2e_test.cpp LIBS diaglog_harness diaglog_hdlc MODEM)
endif()
