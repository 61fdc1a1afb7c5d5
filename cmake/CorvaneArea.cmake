# corvane_area(NAME <area> [SOURCES ...] [LIBS ...] [REGISTER <function>])
#
# Declares the static library of one back-end area, corvane_<area>. When
# REGISTER names a function `void <function>(corvane::app::AppContext&)`,
# the application calls it at start to register the area's commands and
# start-up steps (see src/app/app_context.hpp).
function(corvane_area)
  cmake_parse_arguments(A "" "NAME;REGISTER" "SOURCES;LIBS" ${ARGN})
  add_library(corvane_${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(corvane_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvane_${A_NAME} PUBLIC ${A_LIBS})
  if(A_REGISTER)
    set_property(GLOBAL APPEND PROPERTY CORVANE_AREA_LIBS corvane_${A_NAME})
    set_property(GLOBAL APPEND PROPERTY CORVANE_AREA_REGISTER ${A_REGISTER})
  endif()
endfunction()

# corvane_test(NAME <area> SOURCES ... [LIBS ...] [LABELS ...])
#
# One GoogleTest binary per area: tests/<area> builds test_<area>.
function(corvane_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(test_${A_NAME} ${A_SOURCES})
  target_link_libraries(test_${A_NAME} PRIVATE ${A_LIBS} corvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_test(NAME ${A_NAME} COMMAND test_${A_NAME} --gtest_brief=1)
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
