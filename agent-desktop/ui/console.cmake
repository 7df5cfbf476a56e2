# The web console: esbuild (installed by scripts/install-deps, never fetched here) bundles the
# script and the style sheet into the build tree, beside the page and the icon; that folder is
# embedded as console_assets(). Its outputs are a fixed list because the embed step cannot glob
# files that do not exist yet at configure time.
set(VANDRELIX_UI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(VANDRELIX_CONSOLE_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/console)
set(VANDRELIX_ESBUILD ${VANDRELIX_UI_DIR}/node_modules/esbuild/bin/esbuild)
if(NOT EXISTS ${VANDRELIX_ESBUILD})
  message(FATAL_ERROR "The web console's build tools are missing (${VANDRELIX_UI_DIR}/node_modules): "
                      "run scripts/install-deps")
endif()
find_program(VANDRELIX_NODE node REQUIRED)

file(GLOB console_sources CONFIGURE_DEPENDS ${VANDRELIX_UI_DIR}/src/*)
set(console_files index.html app.js style.css icon.svg)
set(console_outputs)
foreach(file ${console_files})
  list(APPEND console_outputs ${VANDRELIX_CONSOLE_BUILD_DIR}/${file})
endforeach()
set(esbuild_options --bundle --minify --target=es2020,chrome100,safari15 --log-level=warning)
add_custom_command(
  OUTPUT ${console_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VANDRELIX_CONSOLE_BUILD_DIR}
  COMMAND ${VANDRELIX_NODE} ${VANDRELIX_ESBUILD} ${VANDRELIX_UI_DIR}/src/main.js ${esbuild_options} --format=iife
          --outfile=${VANDRELIX_CONSOLE_BUILD_DIR}/app.js
  COMMAND ${VANDRELIX_NODE} ${VANDRELIX_ESBUILD} ${VANDRELIX_UI_DIR}/src/style.css ${esbuild_options}
          --outfile=${VANDRELIX_CONSOLE_BUILD_DIR}/style.css
  COMMAND ${CMAKE_COMMAND} -E copy ${VANDRELIX_UI_DIR}/src/index.html ${VANDRELIX_UI_DIR}/src/icon.svg
          ${VANDRELIX_CONSOLE_BUILD_DIR}
  DEPENDS ${console_sources}
  COMMENT "Building the web console"
  VERBATIM)
vandrelix_embed_assets(console_source DIR ${VANDRELIX_CONSOLE_BUILD_DIR} FILES ${console_files}
                       NAMESPACE vandrelix::desktop FUNCTION console_assets NAME console_assets)

# The console's own tests run through CTest like every test: node:test with jsdom on the built
# console (label js), and Debian's chromium driven by playwright-core on the console as the
# program serves it (label browser). jsdom and playwright-core need the Node.js that package.json's
# "engines" names, newer than Debian 12's own; with an older one each of these tests fails saying
# so, while the console itself builds with it.
file(READ ${VANDRELIX_UI_DIR}/package.json console_package)
string(JSON console_node_needed GET "${console_package}" engines node)
string(REGEX REPLACE "^>=" "" console_node_needed "${console_node_needed}")
execute_process(COMMAND ${VANDRELIX_NODE} --version OUTPUT_VARIABLE console_node_found
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" console_node_found "${console_node_found}")
if(console_node_found VERSION_LESS console_node_needed)
  set(console_test_runner ${VANDRELIX_NODE} -e
      "console.error('the web console tests (jsdom, playwright-core) need Node.js ${console_node_needed} or newer, and ${VANDRELIX_NODE} is ${console_node_found}'), process.exit(1)"
      --)
else()
  set(console_test_runner ${VANDRELIX_NODE} --test)
endif()
file(GLOB console_js_tests CONFIGURE_DEPENDS ${VANDRELIX_UI_DIR}/tests/*.test.js)
foreach(test_file ${console_js_tests})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME console_js_${name} COMMAND ${console_test_runner} ${test_file} WORKING_DIRECTORY ${VANDRELIX_UI_DIR})
  set_tests_properties(console_js_${name} PROPERTIES LABELS js
                       ENVIRONMENT VANDRELIX_CONSOLE_DIR=${VANDRELIX_CONSOLE_BUILD_DIR})
endforeach()

add_executable(console_page_server tests/console_page_server.cpp)
target_link_libraries(console_page_server PRIVATE vandrelix_desktop PkgConfig::HTTPLIB)
find_program(VANDRELIX_CHROMIUM NAMES chromium chromium-browser)
file(GLOB console_browser_tests CONFIGURE_DEPENDS ${VANDRELIX_UI_DIR}/tests/browser/*.test.js)
foreach(test_file ${console_browser_tests})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME console_browser_${name} COMMAND ${console_test_runner} ${test_file}
           WORKING_DIRECTORY ${VANDRELIX_UI_DIR})
  set_tests_properties(console_browser_${name} PROPERTIES LABELS browser
    ENVIRONMENT "VANDRELIX_CONSOLE_SERVER=$<TARGET_FILE:console_page_server>;VANDRELIX_CHROMIUM=${VANDRELIX_CHROMIUM};ASAN_OPTIONS=detect_leaks=0")
endforeach()
