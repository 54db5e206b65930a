# Writes build_info.cc with the source revision; rewrites it only when the
# revision changed, so an unchanged tree does not relink.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "0000000")
endif()
set(text "#include \"runtime/build_info.h\"\nconst char* const kBuildDate = __DATE__;\nconst char* const kBuildTime = __TIME__;\nconst char* const kBuildRevision = \"${rev}\";\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
