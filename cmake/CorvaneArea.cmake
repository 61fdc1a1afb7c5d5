# corvane_area(NAME <area> [SOURCES ...] [LIBS ...] [REGISTER <function>])
#
# Declares the static library of one back-end area, corvane_<area>. When
# REGISTER names a function `void <function>(corvane::app::AppContext&)`,
# the application calls it at start to register the area's commands and
# start-up steps (see src/app_api/app_context.hpp); such an area builds on the
# app core's interface, corvane_app_api, and is linked into corvane_app.
# An area never links corvane_app itself: that library links the areas.
function(corvane_area)
  cmake_parse_arguments(A "" "NAME;REGISTER" "SOURCES;LIBS" ${ARGN})
  if("corvane_app" IN_LIST A_LIBS)
    message(FATAL_ERROR "corvane_${A_NAME}: an area links corvane_app_api, never corvane_app "
                        "(corvane_app links the areas)")
  endif()
  add_library(corvane_${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(corvane_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvane_${A_NAME} PUBLIC ${A_LIBS})
  if(A_REGISTER)
    target_link_libraries(corvane_${A_NAME} PUBLIC corvane_app_api)
    set_property(GLOBAL APPEND PROPERTY CORVANE_AREA_LIBS corvane_${A_NAME})
    set_property(GLOBAL APPEND PROPERTY CORVANE_AREA_REGISTER ${A_REGISTER})
  endif()
  corvane_register_library(corvane_${A_NAME})
endfunction()

# corvane_register_library(<target>)
#
# Adds a library of the program to the link graph that
# corvane_check_link_graph() examines.
function(corvane_register_library target)
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIBRARIES ${target})
endfunction()

# The program's own libraries that `lib` links (PUBLIC, PRIVATE or INTERFACE).
function(_corvane_link_deps lib out)
  get_property(known GLOBAL PROPERTY CORVANE_LIBRARIES)
  get_target_property(direct ${lib} LINK_LIBRARIES)
  get_target_property(iface ${lib} INTERFACE_LINK_LIBRARIES)
  set(deps "")
  foreach(item IN LISTS direct iface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST known AND NOT item IN_LIST deps)
      list(APPEND deps ${item})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(_corvane_visit lib path)
  get_property(state GLOBAL PROPERTY _CORVANE_VISIT_${lib})
  if(state STREQUAL "done")
    return()
  endif()
  if(state STREQUAL "active")
    message(FATAL_ERROR "The libraries link in a cycle: ${path} -> ${lib}. "
                        "Move what both sides need into a library below them (see src/app_api/CMakeLists.txt).")
  endif()
  set_property(GLOBAL PROPERTY _CORVANE_VISIT_${lib} active)
  _corvane_link_deps(${lib} deps)
  foreach(dep IN LISTS deps)
    if(path)
      _corvane_visit(${dep} "${path} -> ${lib}")
    else()
      _corvane_visit(${dep} "${lib}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _CORVANE_VISIT_${lib} done)
endfunction()

# corvane_check_link_graph()
#
# Refuses (at configure time) a link cycle between the program's libraries:
# static libraries in a cycle link, but every change on either side then
# rebuilds and relinks both, and neither can be tested alone.
function(corvane_check_link_graph)
  get_property(libs GLOBAL PROPERTY CORVANE_LIBRARIES)
  foreach(lib IN LISTS libs)
    _corvane_visit(${lib} "")
  endforeach()
  # The areas stand on src/app_api; src/app is the program above them, and a
  # header of it included from an area would make the app both floor and roof.
  file(GLOB_RECURSE area_sources RELATIVE ${CMAKE_SOURCE_DIR}/src
       ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp)
  foreach(src IN LISTS area_sources)
    if(src MATCHES "^app/")
      continue()
    endif()
    file(STRINGS ${CMAKE_SOURCE_DIR}/src/${src} hits REGEX "^#include \"app/")
    if(hits)
      message(FATAL_ERROR "src/${src} includes a header of src/app (${hits}); "
                          "areas build on src/app_api only.")
    endif()
  endforeach()
endfunction()

# corvane_test(NAME <area> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SHARDS n] [SERIAL])
#
# One GoogleTest binary per area: tests/<area> builds test_<area>.
# SERIAL: the tests drive windows and timers of the whole program and run
# with no other test beside them, so that a loaded machine does not starve them.
# SHARDS: the binary's tests are split into n ctest entries <area>.1 .. <area>.n
# (GoogleTest's sharding), which run side by side and each get the time limit.
function(corvane_test)
  cmake_parse_arguments(A "SERIAL" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${A_NAME} ${A_SOURCES})
  target_link_libraries(test_${A_NAME} PRIVATE ${A_LIBS} corvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(test_${A_NAME} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/json_value_equality.hpp)
  # A test's own code at -O1 (the libraries it tests keep -O2): its assertions
  # and JSON compile in a fifth less time, and it is not what a test measures.
  target_compile_options(test_${A_NAME} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(env "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}|CORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  set(names ${A_NAME})
  set(envs "${env}")
  if(A_SHARDS)
    set(names "")
    set(envs "")
    foreach(i RANGE 1 ${A_SHARDS})
      math(EXPR index "${i} - 1")
      list(APPEND names ${A_NAME}.${i})
      list(APPEND envs "${env}|GTEST_TOTAL_SHARDS=${A_SHARDS}|GTEST_SHARD_INDEX=${index}")
    endforeach()
  endif()
  foreach(name test_env IN ZIP_LISTS names envs)
    string(REPLACE "|" ";" test_env "${test_env}")
    add_test(NAME ${name} COMMAND test_${A_NAME} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${test_env}")
    if(A_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
    endif()
    if(A_SERIAL)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
