// Resources are found through the section headers and the section-name
// table, the two parts of an ELF file every linker keeps (strip included).
// Only those tables and the one section asked for are read, so looking up a
// resource of a large module costs a few small reads.

#include "platform/com/Resources.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "platform/com/CaughtException.h"

namespace {

constexpr std::string_view kSectionPrefix = "kp_res.";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly count bytes at offset; false for anything short.
bool ReadAt(int fd, uint64_t offset, void* out, size_t count) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (count > 0) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t got = ::pread(fd, bytes, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// True when [offset, offset + size) lies inside a file of fileSize bytes.
bool InsideFile(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

bool IsResourceType(std::string_view type) {
  if (type.empty()) return false;
  for (const char c : type) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

const HRESULT kBadFormat = kp::HResultFromWin32(kp::ERROR_BAD_EXE_FORMAT);

HRESULT ReadResource(const char* modulePath, std::string_view type, uint32_t id,
                     std::vector<uint8_t>& bytes) {
  FileDescriptor file(::open(modulePath, O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return kp::HResultFromWin32(kp::ERROR_FILE_NOT_FOUND);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
    return kBadFormat;
  const uint64_t fileSize = static_cast<uint64_t>(info.st_size);

  Elf64_Ehdr header;
  if (fileSize < sizeof(header) || !ReadAt(file.Get(), 0, &header, sizeof(header)))
    return kBadFormat;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return kBadFormat;
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return kBadFormat;
  // The fields are read in the host's byte order, which is little-endian on
  // every architecture this platform builds for.
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) return kBadFormat;
  if (header.e_shoff == 0 || header.e_shnum == 0) {
    // No section table (or the extended numbering of huge files, which no
    // module of ours needs): nothing to find.
    return header.e_shoff == 0 && header.e_shnum == 0
               ? kp::HResultFromWin32(kp::ERROR_RESOURCE_TYPE_NOT_FOUND)
               : kBadFormat;
  }
  if (header.e_shentsize != sizeof(Elf64_Shdr)) return kBadFormat;
  if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) return kBadFormat;
  const uint64_t tableBytes = uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (!InsideFile(header.e_shoff, tableBytes, fileSize)) return kBadFormat;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(file.Get(), header.e_shoff, sections.data(), tableBytes)) return kBadFormat;

  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || !InsideFile(names.sh_offset, names.sh_size, fileSize))
    return kBadFormat;
  std::string nameTable(names.sh_size, '\0');
  if (!ReadAt(file.Get(), names.sh_offset, nameTable.data(), nameTable.size())) return kBadFormat;

  const std::string typePrefix = std::string(kSectionPrefix) + std::string(type) + ".";
  const std::string wanted = typePrefix + std::to_string(id);
  bool typeSeen = false;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= nameTable.size()) return kBadFormat;
    const size_t end = nameTable.find('\0', section.sh_name);
    if (end == std::string::npos) return kBadFormat;
    const std::string_view name(nameTable.data() + section.sh_name, end - section.sh_name);
    if (name.starts_with(typePrefix)) typeSeen = true;
    if (name != wanted) continue;
    if (section.sh_type == SHT_NOBITS || !InsideFile(section.sh_offset, section.sh_size, fileSize))
      return kBadFormat;
    std::vector<uint8_t> data(section.sh_size);
    if (!ReadAt(file.Get(), section.sh_offset, data.data(), data.size())) return kBadFormat;
    bytes = std::move(data);
    return S_OK;
  }
  return kp::HResultFromWin32(typeSeen ? kp::ERROR_RESOURCE_NAME_NOT_FOUND
                                       : kp::ERROR_RESOURCE_TYPE_NOT_FOUND);
}

std::optional<std::string> RealPath(const char* path) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

std::string KpStableModulePath(const std::string& path) {
  try {
    namespace fs = std::filesystem;
    const fs::path file(path);
    const std::string name = file.filename().string();
    const size_t so = name.find(".so.");
    if (so == std::string::npos) return path;
    const size_t majorEnd = name.find('.', so + 4);
    if (majorEnd == std::string::npos || majorEnd == so + 4) return path;
    const fs::path stable = file.parent_path() / name.substr(0, majorEnd);
    std::error_code error;
    if (!fs::equivalent(stable, file, error) || error) return path;
    return stable.string();
  } catch (...) {
    return path;
  }
}

HRESULT KpReadModuleResource(const char* modulePath, std::string_view type, uint32_t id,
                             std::vector<uint8_t>& bytes) {
  try {
    if (modulePath == nullptr || !IsResourceType(type)) return E_INVALIDARG;
    return ReadResource(modulePath, type, id, bytes);
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

std::string KpModulePathOf(const void* addressInModule) {
  try {
    Dl_info info{};
    link_map* module = nullptr;
    if (addressInModule == nullptr ||
        ::dladdr1(addressInModule, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) ==
            0 ||
        module == nullptr)
      return {};
    // The main program's entry has an empty name; its file is the process's
    // executable.
    const char* name = module->l_name;
    if (name == nullptr || name[0] == '\0') return RealPath("/proc/self/exe").value_or("");
    return RealPath(name).value_or(name[0] == '/' ? std::string(name) : std::string());
  } catch (...) {
    return {};
  }
}
