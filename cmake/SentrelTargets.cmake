# Each source directory builds one library from the files it holds, so adding a
# file needs no edit of a shared build file.
function(sentrel_sources out dir)
  file(GLOB _sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c" "${dir}/*.h" "${dir}/*.ui" "${dir}/*.qrc")
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()

# A static library of every source in the calling directory. A directory that has
# no source yet still yields a (empty) library so that its dependents link.
function(sentrel_library name)
  sentrel_sources(_sources ${CMAKE_CURRENT_SOURCE_DIR})
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  set(_has_cpp ${_sources})
  list(FILTER _has_cpp INCLUDE REGEX "\\.(cpp|c)$")
  if(NOT _has_cpp)
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_stub} "// no sources yet\n")
    list(APPEND _sources ${_stub})
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # moc's build step reruns only when a file it saw last time changes, so a
  # header that a glob picks up later would never be scanned. This generated
  # header lists the sources; it is rewritten only when that list changes, and
  # as a source of the target it is among the files moc's step watches.
  string(REPLACE ";" "\n// " _listing "${_sources}")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_sources.h
       CONTENT "// Sources of ${name} (generated)\n// ${_listing}\n")
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_sources.h)
endfunction()

# One test executable per *Test.cpp file. Files named *IntegrationTest.cpp start
# real peers and carry the label "integration"; the rest are "unit".
# Extra arguments are the libraries the tests link. A test file without a main()
# gets the one of gtest_main (a static library, so a main() of its own wins).
function(sentrel_add_tests dir)
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*Test.cpp")
  file(GLOB _support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  foreach(_test ${_tests})
    get_filename_component(_name ${_test} NAME_WE)
    get_filename_component(_group ${dir} NAME)
    set(_target "${_group}_${_name}")
    add_executable(${_target} ${_test} ${_support})
    target_link_libraries(${_target} PRIVATE ${ARGN} sentrel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${_target} PRIVATE ${dir})
    if(_name MATCHES "IntegrationTest$")
      set(_label integration)
      set(_timeout 600)
    else()
      set(_label unit)
      set(_timeout 120)
    endif()
    # The keyring helper is next to the agent, not next to the tests.
    gtest_discover_tests(${_target}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS ${_label} TIMEOUT ${_timeout}
        ENVIRONMENT "SENTREL_KEYRING_HELPER=${PROJECT_BINARY_DIR}/src/sentrel-keyring-helper"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
