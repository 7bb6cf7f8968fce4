# zorvan_add_qtest(name SOURCES ... LIBS ... [MEDIA] [THREADS] [TIMEOUT s]): a QtTest program run by CTest under
# the offscreen platform, each run in its own temporary home (see zorvan_qtest.h); THREADS as for
# zorvan_add_test.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)

function(zorvan_add_qtest name)
  cmake_parse_arguments(T "MEDIA;THREADS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/qt_support)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test Qt6::Widgets)
  target_compile_definitions(${name} PRIVATE ZORVAN_FIXTURE_DIR="${ZORVAN_FIXTURE_DIR}"
                             ZORVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZORVAN_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             ZORVAN_PROJECT_VERSION="${PROJECT_VERSION}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(T_MEDIA)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED media)
  endif()
  if(T_THREADS)
    set_tests_properties(${name} PROPERTIES LABELS threads)
  endif()
endfunction()
