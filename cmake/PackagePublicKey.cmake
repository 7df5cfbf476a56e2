# The public key that verifies full installer packages is a build setting (the key pair is the
# package signer's; the repository holds no key). It is public, so it is written as it stands into
# a source generated into the build tree. Empty, every package is refused.
#
# Included: vandrelix_write_package_public_key(<output file>) writes that source from the cache value.

function(vandrelix_write_package_public_key output)
  string(STRIP "${VANDRELIX_PACKAGE_PUBLIC_KEY}" key)
  # A mistyped key would build a program that refuses every package; say so at configure time.
  if(NOT key STREQUAL "" AND NOT key MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "VANDRELIX_PACKAGE_PUBLIC_KEY must be 64 hexadecimal digits")
  endif()
  string(LENGTH "${key}" key_length)
  if(NOT key STREQUAL "" AND NOT key_length EQUAL 64)
    message(FATAL_ERROR "VANDRELIX_PACKAGE_PUBLIC_KEY must be 64 hexadecimal digits")
  endif()
  file(CONFIGURE OUTPUT "${output}" CONTENT [=[
// Generated from the build settings by cmake/PackagePublicKey.cmake; do not edit.
#include "full_update/package_verification.hpp"

namespace vandrelix::full_update {

PackagePublicKey builtin_package_public_key() { return {"@key@"}; }

}  // namespace vandrelix::full_update
]=] @ONLY)
endfunction()
