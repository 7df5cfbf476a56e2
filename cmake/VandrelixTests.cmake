# vandrelix_add_tests(DIR <folder> LIBS <libs...> [LABEL <label>] [ENVIRONMENT <VAR=value...>])
#
# Every "<name>_test.cpp" in the folder becomes one test program "<prefix>_<name>_test", and each
# of its GoogleTest cases becomes one CTest test. A file named "<name>_process_test.cpp" gets the
# label "process" (it starts real children); "<name>_gui_test.cpp" gets "gui" (it needs a display).
# With VANDRELIX_REQUIRE_ALL_CASES on, a case that needs a display or root fails without it.
# Every other file gets LABEL, "unit" by default.
function(vandrelix_add_tests)
  cmake_parse_arguments(ARG "" "DIR;PREFIX;LABEL" "LIBS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${ARG_PREFIX}_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${ARG_DIR})
    # Tests that run the project's own scripts find them here; __FILE__ may be relative under a
    # compiler cache.
    target_compile_definitions(${target} PRIVATE VANDRELIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(VANDRELIX_REQUIRE_ALL_CASES)
      target_compile_definitions(${target} PRIVATE VANDRELIX_REQUIRE_ALL_CASES)
    endif()
    set(label ${ARG_LABEL})
    set(environment ${ARG_ENVIRONMENT})
    set(locks "")
    if(name MATCHES "_process_test$")
      set(label process)
    elseif(name MATCHES "_gui_test$")
      set(label gui)
      # GTK and WebKitGTK keep start-up allocations for the life of the process.
      list(APPEND environment ASAN_OPTIONS=detect_leaks=0)
      # One test at a time has windows on the shared virtual display, so a real pointer click
      # lands on the window it aims at.
      set(locks virtual-display)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} ENVIRONMENT "${environment}" RESOURCE_LOCK "${locks}")
  endforeach()
endfunction()
