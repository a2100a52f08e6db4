# Run by `cmake --install` (see the top CMakeLists.txt): README.md goes to
# the doc directory beside the docs, its paths made right for that place:
# the docs are its neighbours, the installed tools are on PATH, the sample
# configuration is where it was installed. Variables: DIAGLOG_README (the
# source), DIAGLOG_README_OUT (the copy made here), DIAGLOG_DOCDIR and
# DIAGLOG_DATADIR (relative to the prefix, or absolute).
foreach(dir DIAGLOG_DOCDIR DIAGLOG_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(READ "${DIAGLOG_README}" text)
string(REGEX REPLACE "docs/([A-Za-z_]+\\.(md|png))" "\\1" text "${text}")
string(REPLACE "build/diagcheck" "diagcheck" text "${text}")
string(REPLACE "build/diaglog" "diaglog" text "${text}")
string(REPLACE "config/sample.cfg" "${DIAGLOG_DATADIR}/diaglog/sample.cfg" text "${text}")
set(note "This copy is installed with the tool: `diaglog` and `diagcheck` are\n\
the installed programs and the documents it links are beside it; `tools/`,\n\
`bench/`, `tests/` and `build/diagsim` are those of the source tree.\n\n")
string(REGEX REPLACE "^(# [^\n]*\n\n)" "\\1${note}" text "${text}")
file(WRITE "${DIAGLOG_README_OUT}" "${text}")
file(INSTALL DESTINATION "${DIAGLOG_DOCDIR}" TYPE FILE RENAME README.md FILES "${DIAGLOG_README_OUT}")
