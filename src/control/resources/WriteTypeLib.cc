// Writes the module's type library, in its binary form, to the file named
// by the one argument: the build's step that makes the TYPELIB resource
// from the same description the control answers from.
#include <cstdio>
#include <vector>

#include "control/KestrovaLib.h"
#include "platform/com/TypeLibrary.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const kp::TypeLibDescription description = kestrova::KestrovaLibDescription();
  if (FAILED(kp::ValidateTypeLib(description))) {
    std::fprintf(stderr, "%s: the type library's description is not valid\n", argv[0]);
    return 1;
  }
  const std::vector<uint8_t> bytes = kp::SerializeTypeLib(description);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "%s: %s could not be written\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
