# The capture checker: its logic through the library, its command as a
# program, and a generator of captures that the benchmark uses too.
add_library(diagcheck_gen STATIC diagcheck_gen.cpp)
target_link_libraries(diagcheck_gen PUBLIC diaglog_hdlc)
target_include_directories(diagcheck_gen PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(diagcheck_gen_tool diagcheck_gen_main.cpp)
target_link_libraries(diagcheck_gen_tool PRIVATE diagcheck_gen)
set_target_properties(diagcheck_gen_tool PROPERTIES OUTPUT_NAME diagcheck_gen
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

diaglog_test(diagcheck_test SOURCES diagcheck_stream_test.cpp diagcheck_inputs_test.cpp
  LIBS diaglog_check diagcheck_gen)

diaglog_test(diagcheck_cli_test SOURCES diagcheck_cli_test.cpp LIBS diagcheck_gen)

if(TARGET diagsim AND TARGET diaglog_harness)
  diaglog_test(diagcheck_sim_test SOURCES diagcheck_sim_test.cpp LIBS diaglog_harness MODEM)
endif()
