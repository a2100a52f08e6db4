# The fuzz targets live in fuzz/; in ordinary builds they replay their corpora.
add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
