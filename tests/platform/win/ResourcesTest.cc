/*
 * Checks reading resources out of ELF module files by type and id, and tracing an address back to
 * the file of the module that holds it. Tests on real modules take a path from KpModulePathOf or
 * realpath, hand it to KpReadModuleResource and compare the HRESULT and the bytes.
 * KpStableModulePath is checked against links set up in a temporary folder. For malformed input,
 * ElfImage builds a small valid module in memory, a case damages it, TemporaryFile puts it on
 * disk, and the reader must answer with the expected code.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/com/Resources.h"

namespace {

// A file that can't be opened gives an empty vector rather than an error, so a caller has to check
// the size as well. The stream-buffer iterators take raw bytes and skip no whitespace.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// /proc/self/exe is a link to the running executable, and realpath turns it into the absolute name
// that KpModulePathOf is compared with. A failure gives an empty string.
std::string SelfPath() {
  char buffer[PATH_MAX];
  const char* resolved = ::realpath("/proc/self/exe", buffer);
  return resolved != nullptr ? std::string(resolved) : std::string();
}

void AFunctionOfThisExecutable() {}

const HRESULT kBadFormat = kp::HResultFromWin32(kp::ERROR_BAD_EXE_FORMAT);
const HRESULT kNoType = kp::HResultFromWin32(kp::ERROR_RESOURCE_TYPE_NOT_FOUND);
const HRESULT kNoName = kp::HResultFromWin32(kp::ERROR_RESOURCE_NAME_NOT_FOUND);

TEST(ModuleResources, TheBuildAttachesFilesThatReadBackByteForByte) {
  const std::string self =
      KpModulePathOf(reinterpret_cast<const void*>(&AFunctionOfThisExecutable));
  ASSERT_EQ(self, SelfPath());

  std::vector<uint8_t> text;
  ASSERT_EQ(KpReadModuleResource(self.c_str(), "STRING", 100, text), S_OK);
  EXPECT_EQ(std::string(text.begin(), text.end()), "Kestrova");

  std::vector<uint8_t> bitmap;
  ASSERT_EQ(KpReadModuleResource(self.c_str(), "BITMAP", 102, bitmap), S_OK);
  EXPECT_EQ(bitmap, ReadFile(std::string(KP_WIN_FIXTURES) + "/AllBytes.bin"));
  // Without the size check, an unreadable fixture and an empty resource would compare equal.
  EXPECT_EQ(bitmap.size(), 256u);
}

TEST(ModuleResources, MissingTypesNamesAndFilesAreToldApart) {
  const std::string self = SelfPath();
  struct Case {
    const char* path;
    std::string_view type;
    uint32_t id;
    HRESULT expected;
  };
  // A type that is empty or holds a dot or a space is a bad argument, not a failed lookup: section
  // names such as kp_res.DATA.5 use the dot to part type from id.
  const std::vector<Case> cases = {
      {self.c_str(), "ICON", 1, kNoType},
      {self.c_str(), "STRIN", 100, kNoType},  // a prefix of a type is no type
      {self.c_str(), "STRING", 101, kNoName},
      {self.c_str(), "STRING", 10, kNoName},  // nor is a prefix of an id
      {"/nonexistent/module.so", "STRING", 100, kp::HResultFromWin32(kp::ERROR_FILE_NOT_FOUND)},
      {"/", "STRING", 100, kBadFormat},  // a directory
      {nullptr, "STRING", 100, E_INVALIDARG},
      {self.c_str(), "", 100, E_INVALIDARG},
      {self.c_str(), "STRING.100", 100, E_INVALIDARG},
      {self.c_str(), "A B", 100, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.id));
    // The output starts with three marker bytes, so clearing or partly filling it before a failure
    // would show.
    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(KpReadModuleResource(c.path, c.type, c.id, bytes), c.expected);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3})) << "left alone on failure";
  }
}

// A registry records a module by the link its SONAME names, where that link
// is there and leads to the same file, so that an upgrade keeps it true.
TEST(ModulePath, ARegistrationNamesTheLibraryByItsMajorVersionsLink) {
  char pattern[] = "/tmp/kestrova-stable-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // /tmp may itself be reached through a link; the canonical folder keeps the expected strings
  // from differing only in that.
  const std::filesystem::path folder = std::filesystem::canonical(pattern);
  // Each file holds its own name, and the temporary stream closes at the end of the statement, so
  // the file is complete before anything links to it.
  const auto file = [&](const char* name) {
    std::ofstream(folder / name) << name;
    return (folder / name).string();
  };
  const auto link = [&](const char* target, const char* name) {
    std::filesystem::create_symlink(target, folder / name);
  };
  const std::string installed = file("libKestrova.so.0.1.0");
  link("libKestrova.so.0.1.0", "libKestrova.so.0");
  const std::string alone = file("libAlone.so.2.0.1");
  const std::string elsewhere = file("libElsewhere.so.1.4.0");
  file("libElsewhere.so.1");  // a file of its own, not a link to it
  const std::string stale = file("libStale.so.3.0.0");
  file("libStale.so.3.1.0");
  link("libStale.so.3.1.0", "libStale.so.3");  // the upgrade's, not this one's
  const std::string plain = file("libPlain.so");
  const std::string major = (folder / "libKestrova.so.0").string();

  // libKestrova.so.0.1.0 is recorded as libKestrova.so.0 because that link exists and leads back
  // to it. In the other rows the path comes back unchanged, even for a file that doesn't exist and
  // for an empty string.
  const struct {
    std::string path;
    std::string recorded;
  } cases[] = {
      {installed, major},      // the package's layout
      {major, major},          // already the SONAME's name
      {alone, alone},          // no link beside it
      {elsewhere, elsewhere},  // the name holds another file
      {stale, stale},          // the link leads to another version
      {plain, plain},          // no version in the name
      {(folder / "gone.so.1.0.0").string(), (folder / "gone.so.1.0.0").string()},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KpStableModulePath(c.path), c.recorded) << c.path;
  // The cases use EXPECT, not ASSERT, so a mismatch still reaches this removal.
  std::filesystem::remove_all(folder);
}

TEST(ModulePath, NamesTheLibraryThatHoldsTheAddress) {
  const std::string platform = KpModulePathOf(reinterpret_cast<const void*>(&KpReadModuleResource));
  ASSERT_FALSE(platform.empty());
  EXPECT_EQ(platform.front(), '/');
  // The file itself, whose name may carry the library's version.
  EXPECT_TRUE(std::regex_match(platform, std::regex(".*/libkestrova-platform\\.so(\\.[0-9]+)*")))
      << platform;
  // The platform carries no resources, and its file says so.
  std::vector<uint8_t> bytes;
  EXPECT_EQ(KpReadModuleResource(platform.c_str(), "STRING", 100, bytes), kNoType);

  int onTheStack = 0;
  EXPECT_EQ(KpModulePathOf(&onTheStack), "");
  EXPECT_EQ(KpModulePathOf(nullptr), "");
}

TEST(ModuleResources, ASharedModuleFindsItsOwnFileAndResource) {
  // RTLD_NOW makes an unresolved symbol fail here rather than in a later call, and RTLD_LOCAL
  // keeps the module's symbols out of global lookup, so dlsym on the handle fetches the function.
  void* module = ::dlopen(KP_RESOURCE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using PathFunction = int (*)(char*, int);
  const auto path = reinterpret_cast<PathFunction>(::dlsym(module, "KpFixtureModulePath"));
  ASSERT_NE(path, nullptr);
  char buffer[PATH_MAX];
  ASSERT_GT(path(buffer, sizeof(buffer)), 0);
  char expected[PATH_MAX];
  ASSERT_NE(::realpath(KP_RESOURCE_MODULE, expected), nullptr);
  EXPECT_STREQ(buffer, expected);

  std::vector<uint8_t> bytes;
  ASSERT_EQ(KpReadModuleResource(buffer, "REGISTRY", 101, bytes), S_OK);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Kestrova");
  ::dlclose(module);
}

// A small ELF64 file built by hand: the header, the section-name table, one
// resource section kp_res.DATA.5 and the section headers at the end.
struct ElfImage {
  std::vector<uint8_t> bytes;
  // The parts follow each other: header at 0 to 63, names at 64 to 88, payload at 89 to 93, then
  // padding. Rounding 94 up to a multiple of 8 puts the section headers at 96, so they are aligned
  // for Elf64_Shdr access. Three headers of 64 bytes end the file at 288.
  static constexpr size_t kNames = sizeof(Elf64_Ehdr);
  static constexpr char kNameTable[] = "\0.shstrtab\0kp_res.DATA.5";  // 25 bytes with the NUL
  static constexpr size_t kNameTableSize = sizeof(kNameTable);
  static constexpr size_t kData = kNames + kNameTableSize;
  static constexpr uint8_t kPayload[] = {'r', 'e', 's', 0, 0xFF};
  static constexpr size_t kSections = (kData + sizeof(kPayload) + 7) / 8 * 8;

  ElfImage() {
    // Section 0 stays all zero, as the null entry that ELF reserves. The size is fixed before
    // Header() and Section() hand out references, since a later resize could leave them dangling.
    bytes.assign(kSections + 3 * sizeof(Elf64_Shdr), 0);
    Elf64_Ehdr& h = Header();
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = EM_X86_64;
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof(Elf64_Ehdr);
    h.e_shoff = kSections;
    h.e_shentsize = sizeof(Elf64_Shdr);
    h.e_shnum = 3;
    h.e_shstrndx = 1;
    std::memcpy(&bytes[kNames], kNameTable, kNameTableSize);
    std::memcpy(&bytes[kData], kPayload, sizeof(kPayload));
    Elf64_Shdr& names = Section(1);
    // Names are byte offsets into the table: the leading NUL takes 0, ".shstrtab" starts at 1 and
    // its NUL sits at 10, so the resource's name starts at 11.
    names.sh_name = 1;
    names.sh_type = SHT_STRTAB;
    names.sh_offset = kNames;
    names.sh_size = kNameTableSize;
    Elf64_Shdr& data = Section(2);
    data.sh_name = 11;
    data.sh_type = SHT_PROGBITS;
    data.sh_flags = SHF_ALLOC;
    data.sh_offset = kData;
    data.sh_size = sizeof(kPayload);
  }
  Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
  Elf64_Shdr& Section(size_t i) {
    return *reinterpret_cast<Elf64_Shdr*>(bytes.data() + kSections + i * sizeof(Elf64_Shdr));
  }
};

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::vector<uint8_t>& bytes) {
    path_ = testing::TempDir() + "kp_resources_XXXXXX";
    // mkstemp replaces the six X characters in path_ itself, so Path() and the destructor see the
    // real name.
    const int fd = ::mkstemp(path_.data());
    if (fd >= 0) {
      if (!bytes.empty() &&
          ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        path_.clear();
      ::close(fd);
    }
  }
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(ModuleResources, AHandMadeModuleReadsAndEveryDamageToItIsRefused) {
  struct Case {
    const char* name;
    std::function<void(ElfImage&)> damage;
    HRESULT expected;
  };
  // The wrap cases defeat a plain sum: an e_shoff of 2^64 - 9 plus 192 bytes of headers wraps to
  // 183, which looks as if it fitted in 288. Likewise offset 2^64 - 1 plus 5 data bytes gives 4. A
  // name table of 24 bytes ends just before the final NUL.
  const std::vector<Case> cases = {
      {"intact", [](ElfImage&) {}, S_OK},
      {"empty", [](ElfImage& e) { e.bytes.clear(); }, kBadFormat},
      {"truncated header", [](ElfImage& e) { e.bytes.resize(40); }, kBadFormat},
      {"not ELF", [](ElfImage& e) { e.bytes[1] = 'X'; }, kBadFormat},
      {"32-bit", [](ElfImage& e) { e.Header().e_ident[EI_CLASS] = ELFCLASS32; }, kBadFormat},
      {"big-endian", [](ElfImage& e) { e.Header().e_ident[EI_DATA] = ELFDATA2MSB; }, kBadFormat},
      {"no section table",
       [](ElfImage& e) {
         // Zero for both offset and count describes a file without sections, which is well formed;
         // a zero offset with the count left at 3 isn't, as the next case shows.
         e.Header().e_shoff = 0;
         e.Header().e_shnum = 0;
       },
       kNoType},
      {"section count without table", [](ElfImage& e) { e.Header().e_shoff = 0; }, kBadFormat},
      {"section table past the end", [](ElfImage& e) { e.Header().e_shoff = e.bytes.size() - 10; },
       kBadFormat},
      {"section table offset wraps", [](ElfImage& e) { e.Header().e_shoff = ~uint64_t{0} - 8; },
       kBadFormat},
      {"too many sections", [](ElfImage& e) { e.Header().e_shnum = 0xFFFF; }, kBadFormat},
      {"wrong header size", [](ElfImage& e) { e.Header().e_shentsize = 40; }, kBadFormat},
      {"name table index out of range", [](ElfImage& e) { e.Header().e_shstrndx = 3; }, kBadFormat},
      {"name table not a string table", [](ElfImage& e) { e.Section(1).sh_type = SHT_PROGBITS; },
       kBadFormat},
      {"name table past the end", [](ElfImage& e) { e.Section(1).sh_offset = e.bytes.size(); },
       kBadFormat},
      {"name table size wraps", [](ElfImage& e) { e.Section(1).sh_size = ~uint64_t{0}; },
       kBadFormat},
      {"name offset past the table", [](ElfImage& e) { e.Section(2).sh_name = 1000; }, kBadFormat},
      {"name without its NUL",
       [](ElfImage& e) { e.Section(1).sh_size = ElfImage::kNameTableSize - 1; }, kBadFormat},
      {"data past the end", [](ElfImage& e) { e.Section(2).sh_size = e.bytes.size(); }, kBadFormat},
      {"data offset wraps", [](ElfImage& e) { e.Section(2).sh_offset = ~uint64_t{0}; }, kBadFormat},
      {"data not in the file", [](ElfImage& e) { e.Section(2).sh_type = SHT_NOBITS; }, kBadFormat},
      {"file cut short", [](ElfImage& e) { e.bytes.pop_back(); }, kBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfImage image;
    c.damage(image);
    TemporaryFile file(image.bytes);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(KpReadModuleResource(file.Path(), "DATA", 5, bytes), c.expected);
    if (c.expected == S_OK)
      EXPECT_EQ(bytes,
                std::vector<uint8_t>(std::begin(ElfImage::kPayload), std::end(ElfImage::kPayload)));
  }
}

TEST(ModuleResources, EveryTruncationOfAModuleIsRefusedWithoutACrash) {
  const ElfImage image;
  // The section headers end at byte 288, the end of the file, so every shorter size cuts into
  // them; 287 loses just the last byte. Sizes under 64 also lack a full ELF header.
  for (size_t size = 0; size < image.bytes.size(); ++size) {
    SCOPED_TRACE(size);
    TemporaryFile file(std::vector<uint8_t>(image.bytes.begin(), image.bytes.begin() + size));
    std::vector<uint8_t> bytes;
    EXPECT_EQ(KpReadModuleResource(file.Path(), "DATA", 5, bytes), kBadFormat);
  }
}

}  // namespace
