find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Line tables only: crash backtraces keep file and line, and the build spends
# about a third less time writing debug information for the JSON templates.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)

if(CORVANE_SANITIZE)
  # Without the null, alignment and vptr checks: they put a descriptor beside
  # nearly every pointer use and made each test program over half a gigabyte
  # (a sanitizer build folder of 13 GB). A null dereference still stops the
  # run with AddressSanitizer's report. Debug sections are written compressed.
  set(CORVANE_SANITIZERS -fsanitize=address,undefined -fno-sanitize=null,alignment,vptr -gz)
  add_compile_options(${CORVANE_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(${CORVANE_SANITIZERS})
endif()

# The build's commit id (12 hex digits), shown in the start banner.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE CORVANE_GIT_SHA OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT CORVANE_GIT_SHA)
  set(CORVANE_GIT_SHA "000000000000")
endif()
