# The built-in texts (update server address, request-signing secret, bundle secret) are build
# settings. They reach the program only scrambled, in a source generated into the build tree, and
# are restored at run time by unscramble_builtin_text. The constants below must match it.
#
# Included: vandrelix_write_builtin_texts(<output file>) writes that source from the cache values.
# As a script (cmake -DSCRAMBLE_TEXT=... -DSCRAMBLE_SEED=... -P BuiltinTexts.cmake) it prints the
# scrambled bytes as hexadecimal, so tests can check both sides agree.

set(VANDRELIX_SCRAMBLE_STEP 59)
set(VANDRELIX_SCRAMBLE_SEED_MODULUS 7)
set(VANDRELIX_SCRAMBLE_INDEX_MODULUS 13)

# Each character becomes one byte: ((code + seed % 7 + i % 13) mod 256) XOR ((seed + 59 i) mod 256).
function(vandrelix_scramble_text text seed out_var)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" hex_length)
  set(bytes "")
  set(i 0)
  set(pos 0)
  while(pos LESS hex_length)
    string(SUBSTRING "${hex}" ${pos} 2 pair)
    math(EXPR code "0x${pair}")
    if(code GREATER 127)
      message(FATAL_ERROR "built-in texts must be ASCII")
    endif()
    math(EXPR shifted "(${code} + ${seed} % ${VANDRELIX_SCRAMBLE_SEED_MODULUS} + ${i} % ${VANDRELIX_SCRAMBLE_INDEX_MODULUS}) % 256")
    math(EXPR key "(${seed} + ${VANDRELIX_SCRAMBLE_STEP} * ${i}) % 256")
    math(EXPR byte "${shifted} ^ ${key}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND bytes ${byte})
    math(EXPR i "${i} + 1")
    math(EXPR pos "${pos} + 2")
  endwhile()
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

function(vandrelix_write_builtin_texts output)
  set(names base_url signing_secret bundle_secret)
  set(seeds 90 195 39)
  set(arrays "")
  foreach(index RANGE 2)
    list(GET names ${index} name)
    list(GET seeds ${index} seed)
    # A list cannot hold an empty element reliably, so each value is read by its own name.
    if(index EQUAL 0)
      set(value "${VANDRELIX_UPDATE_SERVER_BASE_URL}")
    elseif(index EQUAL 1)
      set(value "${VANDRELIX_UPDATE_SIGNING_SECRET}")
    else()
      set(value "${VANDRELIX_BUNDLE_SECRET}")
    endif()
    vandrelix_scramble_text("${value}" ${seed} bytes)
    list(LENGTH bytes count)
    string(REPLACE ";" ", " initializer "${bytes}")
    string(APPEND arrays "constexpr std::array<std::uint8_t, ${count}> ${name}_bytes{${initializer}};\n")
    string(APPEND arrays "constexpr std::uint8_t ${name}_seed = ${seed};\n")
  endforeach()
  file(CONFIGURE OUTPUT "${output}" CONTENT [=[
// Generated from the build settings by cmake/BuiltinTexts.cmake; do not edit.
#include "patch/update_server.hpp"

#include <array>

namespace vandrelix::patch {

namespace {

@arrays@
}  // namespace

ScrambledText builtin_text(BuiltinText which) {
  switch (which) {
    case BuiltinText::UpdateServerBaseUrl:
      return {base_url_bytes, base_url_seed};
    case BuiltinText::UpdateSigningSecret:
      return {signing_secret_bytes, signing_secret_seed};
    case BuiltinText::BundleSecret:
      break;
  }
  return {bundle_secret_bytes, bundle_secret_seed};
}

}  // namespace vandrelix::patch
]=] @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SCRAMBLE_SEED)
  vandrelix_scramble_text("${SCRAMBLE_TEXT}" ${SCRAMBLE_SEED} bytes)
  string(REPLACE ";" " " out "${bytes}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${out}")
endif()
