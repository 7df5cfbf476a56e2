# The spreadsheet column reader: a static library that the zarninner library links, and its tests.
# It takes the agent core's text module (the White_Space trim) as a source of its own rather than
# the whole core, which would bring the core's network and crypto libraries into the JNI library.
pkg_check_modules(SHEET_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SHEET_EXPAT REQUIRED IMPORTED_TARGET expat)

file(GLOB zarninner_sheet_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/sheet/*.cpp)
add_library(zarninner_sheet STATIC ${zarninner_sheet_sources}
            ${PROJECT_SOURCE_DIR}/agent-core/src/support/text.cpp)
target_include_directories(zarninner_sheet PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src
                           PRIVATE ${PROJECT_SOURCE_DIR}/agent-core/src)
target_link_libraries(zarninner_sheet PRIVATE PkgConfig::SHEET_LIBZIP PkgConfig::SHEET_EXPAT)
set_target_properties(zarninner_sheet PROPERTIES POSITION_INDEPENDENT_CODE ON
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The tests build their fixtures themselves: libxlsxwriter, libzip, and builders of their own.
pkg_check_modules(SHEET_XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
file(GLOB sheet_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/sheet_*_test.cpp)
foreach(source ${sheet_test_sources})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE zarninner_sheet PkgConfig::SHEET_LIBZIP
                        PkgConfig::SHEET_XLSXWRITER GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
endforeach()

# The first-column benchmark (bench/sheet_column/run builds it in a release tree and runs it).
set(sheet_bench_source ${PROJECT_SOURCE_DIR}/bench/sheet_column/sheet_column_bench.cpp)
if(EXISTS ${sheet_bench_source})
  add_executable(sheet_column_bench ${sheet_bench_source})
  target_link_libraries(sheet_column_bench PRIVATE zarninner_sheet PkgConfig::SHEET_XLSXWRITER)
endif()
