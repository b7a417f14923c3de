# Modules. Each folder under src/ (and each library under tools/) is one module with its own
# CMakeLists.txt calling
#
#   kestrune_module(<name> [DEPS <module>...] [LIBS <target>...] [TEST_DEPS <target>...]
#                   [POSIX_TESTS])
#
# which builds the static library kestrune_<name> from the folder's .cpp files (except its tests,
# *_test.cpp, and the other system's sources: *_windows.cpp here, *_posix.cpp on Windows). DEPS are
# the modules it may include, linked PUBLIC; LIBS are outside libraries. The tests become one
# program, <name>_test, registered test by test with CTest. kestrune_check_layering() (called once
# every module is declared) fails the build when a file includes a module its module does not
# depend on, directly or through its DEPS, so an include against the layers never builds.

function(kestrune_module_sources dir out_sources out_tests out_headers)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/internal/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/internal/*.hpp)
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
  set(${out_headers} ${headers} PARENT_SCOPE)
endfunction()

function(kestrune_module name)
  cmake_parse_arguments(M "POSIX_TESTS" "" "DEPS;LIBS;TEST_DEPS" ${ARGN})
  kestrune_module_sources(${CMAKE_CURRENT_SOURCE_DIR} sources tests headers)
  set(target kestrune_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(${target} ${scope} kestrune_${dep})
  endforeach()
  target_link_libraries(${target} ${scope} ${M_LIBS})

  set_property(GLOBAL APPEND PROPERTY kestrune_modules ${name})
  set_property(GLOBAL PROPERTY kestrune_deps_${name} ${M_DEPS})
  set_property(GLOBAL PROPERTY kestrune_files_${name} ${sources} ${headers} ${tests})
  # POSIX_TESTS: the tests are written against POSIX sockets; the Windows build leaves them out.
  if(tests AND KESTRUNE_BUILD_TESTS AND NOT (WIN32 AND M_POSIX_TESTS))
    kestrune_add_test(${name}_test SOURCES ${tests} LABELS ${name} LIBS ${target} ${M_TEST_DEPS})
  endif()
endfunction()

# kestrune_add_test(<name> SOURCES ... [LABELS ...] [LIBS ...]) builds a test program with the test
# support library and registers each test case with CTest.
function(kestrune_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrune_test_support GTest::gmock_main)
  # A cross build lists the tests when CTest runs (under the emulator, in the test run's
  # environment), not while building.
  set(discovery POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${KESTRUNE_TEST_TIMEOUT}
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery})
endfunction()

# The modules `name` may include: itself and everything reachable through DEPS.
function(kestrune_reachable name out)
  set(seen ${name})
  set(queue ${name})
  while(queue)
    list(POP_FRONT queue current)
    get_property(deps GLOBAL PROPERTY kestrune_deps_${current})
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The layers, lowest first; a module may depend only on modules of lower layers.
# (modules of one layer are joined by |).
set(KESTRUNE_LAYERS
  core platform logger|config|net|filelist auth|registry|patchlist|manifest|pipe|process|news
  updater|autoupdate|signin app shell|cli)

function(kestrune_layer_of module out)
  set(index 0)
  foreach(layer IN LISTS KESTRUNE_LAYERS)
    if(module MATCHES "^(${layer})$")
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Every DEPS entry points down the layer list; a module missing from it is refused too.
function(kestrune_check_deps modules problems_var)
  set(problems "")
  foreach(module IN LISTS modules)
    kestrune_layer_of(${module} own)
    if(own EQUAL -1)
      # Tools sit outside the launcher's layers; a module of src/ must have its place.
      get_property(files GLOBAL PROPERTY kestrune_files_${module})
      list(FILTER files INCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/")
      if(files)
        string(APPEND problems "  ${module} has no place in KESTRUNE_LAYERS (cmake/modules.cmake)\n")
      endif()
      continue()
    endif()
    get_property(deps GLOBAL PROPERTY kestrune_deps_${module})
    foreach(dep IN LISTS deps)
      kestrune_layer_of(${dep} theirs)
      if(NOT theirs LESS own)
        string(APPEND problems "  ${module} depends on ${dep}, which is not in a lower layer\n")
      endif()
    endforeach()
  endforeach()
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()

function(kestrune_check_layering)
  get_property(modules GLOBAL PROPERTY kestrune_modules)
  kestrune_check_deps("${modules}" problems)
  foreach(module IN LISTS modules)
    kestrune_reachable(${module} allowed)
    get_property(files GLOBAL PROPERTY kestrune_files_${module})
    foreach(file IN LISTS files)
      file(STRINGS ${file} bracketed REGEX "^#[ \t]*include[ \t]+<[a-z_]+/")
      foreach(line IN LISTS bracketed)
        string(REGEX REPLACE "^#[ \t]*include[ \t]+<([a-z_]+)/.*" "\\1" used "${line}")
        if(used IN_LIST modules)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
          string(APPEND problems "  ${shown} includes ${used}/ with angle brackets; use quotes\n")
        endif()
      endforeach()
      file(STRINGS ${file} includes REGEX "^#[ \t]*include[ \t]+\"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" used "${line}")
        if(used IN_LIST modules AND NOT used IN_LIST allowed)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
          string(APPEND problems "  ${shown} includes ${used}/, which ${module} does not depend on\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Includes against the module layers:\n${problems}"
                        "Declare the dependency in the module's kestrune_module(... DEPS ...) if it "
                        "belongs to a lower layer; never include a higher one.")
  endif()
endfunction()
