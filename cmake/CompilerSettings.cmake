find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The compiler cache lives in the project's cache folder, which
  # scripts/build names in CCACHE_DIR. A build configured without it (the
  # README's install lines) keeps it there too, not in ~/.cache/ccache,
  # outside what the README says to delete.
  if(DEFINED ENV{CCACHE_DIR})
    set(corvane_compiler_launcher ${CCACHE_PROGRAM})
  else()
    if(DEFINED ENV{CORVANE_CACHE} AND NOT "$ENV{CORVANE_CACHE}" STREQUAL "")
      set(corvane_ccache_dir "$ENV{CORVANE_CACHE}/ccache")
    else()
      set(corvane_ccache_dir "$ENV{HOME}/.cache/corvane-pro/ccache")
    endif()
    set(corvane_compiler_launcher ${CMAKE_COMMAND} -E env CCACHE_DIR=${corvane_ccache_dir} ${CCACHE_PROGRAM})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${corvane_compiler_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_compiler_launcher})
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
