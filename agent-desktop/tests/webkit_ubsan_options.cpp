// Linked into the gui tests: UBSan reads its suppressions from here, as ctest's environment of a
// test holds one variable only.
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" VANDRELIX_SOURCE_DIR "/cmake/webkit-ubsan.supp";
}
