# The tool as root in a directory other users can write, and one capture per
# port and per base directory.
diaglog_test(security_test SOURCES security_test.cpp)
if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(security_e2e_test SOURCES security_e2e_test.cpp LIBS diaglog_harness diaglog_hdlc MODEM)
endif()
