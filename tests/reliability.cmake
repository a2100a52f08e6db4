diaglog_test(reliability_test SOURCES reliability_test.cpp)
diaglog_test(full_disk_test SOURCES full_disk_test.cpp DEVNS THREADS)
