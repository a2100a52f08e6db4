diaglog_test(hdlc_test SOURCES hdlc_test.cpp LIBS diaglog_hdlc)
