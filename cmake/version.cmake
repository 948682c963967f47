# Writes OUTPUT, the header of the version velmora --version prints: VERSION,
# and git describe's answer when SOURCE_DIR is a git checkout. The file is
# rewritten only when its text changes.
set(describe "")
find_program(GIT git)
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --tags --always --dirty
    OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(describe "")
  endif()
endif()
string(REGEX REPLACE "[^-+._A-Za-z0-9]" "" describe "${describe}")
set(text "// Written by cmake/version.cmake at build time.
#pragma once
static const char kVelmoraVersion[] = \"${VERSION}\";
static const char kVelmoraGitDescribe[] = \"${describe}\";
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
