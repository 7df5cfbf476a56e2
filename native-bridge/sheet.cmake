# The spreadsheet column reader: a static library that the zarninner library links.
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

# Its tests (tests/sheet_*_test.cpp) are registered with the bridge's other tests through
# vandrelix_add_tests; they build their fixtures themselves with libxlsxwriter, libzip and
# builders of their own.

# The first-column benchmark (bench/sheet_column/run builds it in a release tree and runs it).
pkg_check_modules(SHEET_XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
set(sheet_bench_source ${PROJECT_SOURCE_DIR}/bench/sheet_column/sheet_column_bench.cpp)
if(EXISTS ${sheet_bench_source})
  add_executable(sheet_column_bench ${sheet_bench_source})
  target_link_libraries(sheet_column_bench PRIVATE zarninner_sheet PkgConfig::SHEET_XLSXWRITER)
endif()
