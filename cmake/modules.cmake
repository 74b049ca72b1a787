# Every folder's sources are picked up by pattern so a new module needs no
# edit here; CONFIGURE_DEPENDS re-runs the glob when files are added.
function(qv_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# One GoogleTest executable per folder under tests/unit, each case a CTest
# test labelled "unit" (the sanitizer tree runs exactly these). Every suite
# also gets the shared helpers of tests/unit/support. A case that hangs (a
# forked child that never ends) fails after its time-out instead of stalling
# the run.
function(qv_unit_suite name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/support/*.cpp)
  add_executable(${name} ${srcs} ${support})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/support)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} PROPERTIES LABELS unit TIMEOUT 300 DISCOVERY_TIMEOUT 60)
endfunction()

# End-to-end tests: each tests/e2e/<area>/test_*.py file is one CTest test
# labelled "e2e", run with the paths of the built programs in its environment.
function(qv_e2e_suite root area)
  file(GLOB scripts CONFIGURE_DEPENDS ${root}/${area}/test_*.py)
  foreach(script IN LISTS scripts)
    get_filename_component(base ${script} NAME_WE)
    add_test(NAME e2e.${area}.${base}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v ${base}
      WORKING_DIRECTORY ${root}/${area})
    set_tests_properties(e2e.${area}.${base} PROPERTIES
      LABELS e2e TIMEOUT 600
      ENVIRONMENT "QV_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${root}/lib;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
