# End-to-end runs at the edges of a capture: its first bytes, reconnections,
# removed directories, stops as the modem goes; and (as root, in a mount
# namespace of their own) a read-only base directory and a full disk.
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(e2e_edges_test SOURCES e2e_edges_test.cpp LIBS diaglog_harness diaglog_hdlc MODEM THREADS)
endif()
if(TARGET diagsim AND TARGET diaglog_harness AND TARGET diagcheck)
  diaglog_test(e2e_edges_mount_test SOURCES e2e_edges_mount_test.cpp LIBS diaglog_harness MODEM DEVNS)
  target_compile_definitions(e2e_edges_mount_test PRIVATE DIAGCHECK_BIN="$<TARGET_FILE:diagcheck>")
  add_dependencies(e2e_edges_mount_test diagcheck)
endif()
