#include <gtest/gtest.h>

// fontconfig loses a few hundred bytes while it parses its configuration,
// whoever calls it; the leak checker of the sanitizer build is told so, so
// that it reports only leaks of our own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
