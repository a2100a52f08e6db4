# The edges of a capture: a port that stops taking writes, the AT test's end,
# a console that goes away.
diaglog_test(port_write_test SOURCES port_write_test.cpp)
