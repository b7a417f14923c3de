# One folder per module under src/. Every .cpp of a module goes into kestrune_core, except its
# tests (*_test.cpp), which become the module's own test program <module>_test, and the sources of
# the other operating system (*_windows.cpp here, *_posix.cpp on Windows).
function(kestrune_module_sources dir out_sources out_tests)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/internal/*.cpp)
  set(lib "")
  set(tests "")
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cpp$")
      list(APPEND tests ${source})
    elseif(WIN32 AND source MATCHES "_posix\\.cpp$")
    elseif(NOT WIN32 AND source MATCHES "_windows\\.cpp$")
    else()
      list(APPEND lib ${source})
    endif()
  endforeach()
  set(${out_sources} ${lib} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# kestrune_add_test(<name> SOURCES ... [LABELS ...]) links a test program against the core library
# and the test support library and registers each test case with CTest.
function(kestrune_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kestrune_test_support kestrune_core GTest::gmock_main ${T_LIBS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
