// Module files, fuzzed: every input is the whole file of a module, as
// KpReadModuleResource and LoadTypeLib meet it on disk. Each resource asked
// for must get the answer a reader of the file's bytes in memory gives
// (written below from the reader's contract, with its own bounds checks):
// the section's exact bytes, or which of a missing type, a missing id and a
// malformed file it is, with the caller's buffer left alone on failure.
// Besides a few fixed resources, the ones the file's own section names spell
// are asked for, so that mutated names are looked up too. LoadTypeLib of the
// file must load resource TYPELIB 1 (and "path\2" resource 2) exactly when
// it reads and parses, and a library that loads must be walkable. Anything
// else aborts.
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Resources.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/TypeLibrary.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const HRESULT kBadFormat = kp::HResultFromWin32(kp::ERROR_BAD_EXE_FORMAT);
const HRESULT kNoType = kp::HResultFromWin32(kp::ERROR_RESOURCE_TYPE_NOT_FOUND);
const HRESULT kNoName = kp::HResultFromWin32(kp::ERROR_RESOURCE_NAME_NOT_FOUND);

struct Answer {
  HRESULT hr = E_FAIL;
  std::span<const uint8_t> bytes;
};

// [offset, offset + size) inside the file, without overflow.
bool Inside(std::span<const uint8_t> file, uint64_t offset, uint64_t size) {
  uint64_t end = 0;
  return !__builtin_add_overflow(offset, size, &end) && end <= file.size();
}

template <typename T>
T ReadStruct(std::span<const uint8_t> file, uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// The reader's contract, over the file's bytes: a little-endian ELF64 file
// whose section table, section-name table and wanted section lie inside it;
// the sections are looked at in table order and the first one named
// kp_res.<type>.<id> answers, every name up to it must be a terminated
// string inside the name table, and a section without bytes in the file
// (SHT_NOBITS) is no resource.
Answer Expected(std::span<const uint8_t> file, std::string_view type, uint32_t id) {
  if (file.size() < sizeof(Elf64_Ehdr)) return {kBadFormat, {}};
  const auto header = ReadStruct<Elf64_Ehdr>(file, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    return {kBadFormat, {}};
  if (header.e_shoff == 0 && header.e_shnum == 0) return {kNoType, {}};
  if (header.e_shoff == 0 || header.e_shnum == 0) return {kBadFormat, {}};
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx == SHN_UNDEF ||
      header.e_shstrndx >= header.e_shnum ||
      !Inside(file, header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)))
    return {kBadFormat, {}};
  auto section = [&](size_t i) {
    return ReadStruct<Elf64_Shdr>(file, header.e_shoff + i * sizeof(Elf64_Shdr));
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  if (names.sh_type != SHT_STRTAB || !Inside(file, names.sh_offset, names.sh_size))
    return {kBadFormat, {}};
  const std::string_view table(reinterpret_cast<const char*>(file.data() + names.sh_offset),
                               names.sh_size);
  const std::string prefix = "kp_res." + std::string(type) + ".";
  const std::string wanted = prefix + std::to_string(id);
  bool typeSeen = false;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_name >= table.size()) return {kBadFormat, {}};
    const std::string_view rest = table.substr(s.sh_name);
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) return {kBadFormat, {}};
    const std::string_view name = rest.substr(0, end);
    typeSeen |= name.starts_with(prefix);
    if (name != wanted) continue;
    if (s.sh_type == SHT_NOBITS || !Inside(file, s.sh_offset, s.sh_size)) return {kBadFormat, {}};
    return {S_OK, file.subspan(s.sh_offset, s.sh_size)};
  }
  return {typeSeen ? kNoName : kNoType, {}};
}

struct Query {
  std::string type;
  uint32_t id;
};

// The resources the file's well-formed section names spell, up to a few,
// found without regard to anything else being well formed.
void AddSpelledQueries(std::span<const uint8_t> file, std::vector<Query>& queries) {
  if (file.size() < sizeof(Elf64_Ehdr)) return;
  const auto header = ReadStruct<Elf64_Ehdr>(file, 0);
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
      !Inside(file, header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)))
    return;
  const auto names =
      ReadStruct<Elf64_Shdr>(file, header.e_shoff + size_t{header.e_shstrndx} * sizeof(Elf64_Shdr));
  if (!Inside(file, names.sh_offset, names.sh_size)) return;
  const std::string_view table(reinterpret_cast<const char*>(file.data() + names.sh_offset),
                               names.sh_size);
  for (size_t i = 0; i < header.e_shnum && queries.size() < 8; ++i) {
    const auto s = ReadStruct<Elf64_Shdr>(file, header.e_shoff + i * sizeof(Elf64_Shdr));
    if (s.sh_name >= table.size()) continue;
    std::string_view name = table.substr(s.sh_name);
    name = name.substr(0, name.find('\0'));
    if (!name.starts_with("kp_res.")) continue;
    name.remove_prefix(7);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
        name.size() - dot > 11)
      continue;
    uint64_t id = 0;
    bool digits = true;
    for (const char c : name.substr(dot + 1)) {
      digits &= c >= '0' && c <= '9';
      id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    bool typeChars = true;
    for (const char c : name.substr(0, dot))
      typeChars &=
          (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (digits && typeChars && id <= 0xFFFFFFFFu)
      queries.push_back({std::string(name.substr(0, dot)), static_cast<uint32_t>(id)});
  }
}

// The input as a file, in memory; the readers open it by its /proc path.
const std::string& ModulePath(std::span<const uint8_t> bytes) {
  static const int fd = memfd_create("kestrova-resource-fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Check(fd >= 0 && ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Check(wrote > 0);
    done += static_cast<size_t>(wrote);
  }
  return path;
}

void CheckLoadTypeLib(const std::string& path, std::span<const uint8_t> file, uint32_t id) {
  HRESULT expected = TYPE_E_CANTLOADLIBRARY;
  const bool isModule = file.size() >= 4 && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0;
  const bool isLibrary = file.size() >= 4 && std::memcmp(file.data(), "KPTL", 4) == 0;
  kp::TypeLibDescription description;
  if (id == 1 && isLibrary) {
    expected = kp::ParseTypeLib(file, description);
  } else if (isModule || id != 1) {
    // "path\N" of a file that is no module reads no resource either.
    const Answer resource = Expected(file, "TYPELIB", id);
    if (resource.hr == S_OK) expected = kp::ParseTypeLib(resource.bytes, description);
  }
  const std::string named = id == 1 ? path : path + "\\" + std::to_string(id);
  kp::ComPtr<ITypeLib> library;
  const HRESULT hr =
      LoadTypeLib(std::u16string(named.begin(), named.end()).c_str(), library.GetAddressOf());
  Check(hr == expected && SUCCEEDED(hr) == (library.Get() != nullptr));
  if (FAILED(hr)) return;
  Check(library->GetTypeInfoCount() == description.types.size());
  for (UINT t = 0; t < library->GetTypeInfoCount(); ++t) {
    kp::ComPtr<ITypeInfo> info;
    Check(library->GetTypeInfo(t, info.GetAddressOf()) == S_OK);
    TYPEATTR* attributes = nullptr;
    Check(info->GetTypeAttr(&attributes) == S_OK);
    Check(attributes->guid == description.types[t].guid);
    info->ReleaseTypeAttr(attributes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const std::string& path = ModulePath(file);
  std::vector<Query> queries = {
      {"TYPELIB", 1}, {"TYPELIB", 2}, {"STRING", 100}, {"REGISTRY", 101}, {"BITMAP", 4294967295u}};
  AddSpelledQueries(file, queries);
  for (const Query& q : queries) {
    const Answer expected = Expected(file, q.type, q.id);
    std::vector<uint8_t> bytes = {0xA5};
    const HRESULT hr = KpReadModuleResource(path.c_str(), q.type, q.id, bytes);
    Check(hr == expected.hr);
    if (hr == S_OK)
      Check(bytes == std::vector<uint8_t>(expected.bytes.begin(), expected.bytes.end()));
    else
      Check(bytes == std::vector<uint8_t>{0xA5});
  }
  CheckLoadTypeLib(path, file, 1);
  CheckLoadTypeLib(path, file, 2);
  return 0;
}
