# The edges of a capture: a port that stops taking writes, the AT test's end,
# a console that goes away; end to end its first bytes, reconnections,
# removed directories, stops as the modem goes, a stop during the start; and
# (as root, in a mount namespace of their own) a read-only base directory and
# a full disk.
diaglog_test(port_write_test SOURCES port_write_test.cpp)
diaglog_test(porttest_loop_test SOURCES porttest_loop_test.cpp DEVNS THREADS)
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(edge_e2e_test SOURCES edge_e2e_test.cpp LIBS diaglog_harness diaglog_hdlc MODEM)
  diaglog_test(e2e_edges_test SOURCES e2e_edges_test.cpp LIBS diaglog_harness diaglog_hdlc MODEM THREADS)
  diaglog_test(e2e_edges_mount_test SOURCES e2e_edges_mount_test.cpp LIBS diaglog_harness MODEM DEVNS)
endif()
