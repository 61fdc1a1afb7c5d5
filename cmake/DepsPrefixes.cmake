# The prefixes of the libraries that scripts/setup built into the cache
# because the Debian release lacks them (scripts/lib/deps writes their list,
# one a line, to deps/prefixes there), put first on CMAKE_PREFIX_PATH.
# Included by Dependencies.cmake before any library is looked for.
#
# A path that an earlier configure found under deps/ in a prefix the list no
# longer names (a library's new version is a new folder; the old one may
# stay) is forgotten, so that the searches after this find the library anew
# instead of keeping the build on the old version from the cache.
if(DEFINED ENV{CORVANE_CACHE})
  set(_corvane_cache "$ENV{CORVANE_CACHE}")
else()
  set(_corvane_cache "$ENV{HOME}/.cache/corvane-pro")
endif()
set(CORVANE_DEPS_PREFIXES_FILE "${_corvane_cache}/deps/prefixes" CACHE FILEPATH
  "The list of the library prefixes scripts/setup built")
unset(_corvane_cache)
set(CORVANE_DEPS_PREFIXES "")
if(EXISTS "${CORVANE_DEPS_PREFIXES_FILE}")
  file(STRINGS "${CORVANE_DEPS_PREFIXES_FILE}" CORVANE_DEPS_PREFIXES)
  list(PREPEND CMAKE_PREFIX_PATH ${CORVANE_DEPS_PREFIXES})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVANE_DEPS_PREFIXES_FILE}")
endif()

# starts_with(OUT TEXT START): OUT is true when TEXT begins with START
# (compared as text: paths hold dots and plus signs).
function(_corvane_starts_with out text start)
  string(LENGTH "${start}" n)
  string(SUBSTRING "${text}" 0 ${n} head)
  if(head STREQUAL start)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(_corvane_deps_dir "${CORVANE_DEPS_PREFIXES_FILE}" DIRECTORY)
get_property(_corvane_cached DIRECTORY PROPERTY CACHE_VARIABLES)
set(_corvane_forgot FALSE)
foreach(_var IN LISTS _corvane_cached)
  if(_var STREQUAL "CORVANE_DEPS_PREFIXES_FILE")
    continue()
  endif()
  _corvane_starts_with(_in_deps "${${_var}}" "${_corvane_deps_dir}/")
  if(NOT _in_deps)
    continue()
  endif()
  set(_current FALSE)
  foreach(_prefix IN LISTS CORVANE_DEPS_PREFIXES)
    _corvane_starts_with(_under "${${_var}}/" "${_prefix}/")
    if(_under)
      set(_current TRUE)
    endif()
  endforeach()
  if(NOT _current)
    message(STATUS "Forgetting ${_var}: its prefix is no longer among those scripts/setup built")
    unset(${_var} CACHE)
    set(_corvane_forgot TRUE)
  endif()
endforeach()
# pkg_check_modules runs again only when it has no record of a check: drop
# them all, so that a library found through pkg-config is looked for anew.
if(_corvane_forgot)
  foreach(_var IN LISTS _corvane_cached)
    if(_var MATCHES "^__pkg_config_checked_")
      unset(${_var} CACHE)
    endif()
  endforeach()
endif()
unset(_corvane_deps_dir)
unset(_corvane_cached)
unset(_corvane_forgot)
