/*
 * Tests the file-backed registry behind the Reg* calls, using only its root HKEY_CLASSES_ROOT. The
 * first tests cover names, values, sizes, enumeration, deletion and refused arguments; the later
 * ones cover the file itself: its format, its place, links to it, several writers, full disks,
 * killed writers and transactions. A change is expected to reach the file before its call returns,
 * unless a transaction is open, so tests compare the file's bytes or read them again after Reload.
 * Tests that fork do their checks in the child and report by exit status or pipe, since a child's
 * failed expectations do not reach the parent's test result.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ScratchRegistry.h"
#include "platform/com/Registry.h"

namespace {

using kp::test::ReadBytes;
using kp::test::ReadString;
using kp::test::ScopedKey;
using kp::test::SetString;

// Gives each test handles that live as long as it needs them, and helpers that read values and
// subkey names back whole.
class Registry : public kp::test::ScratchRegistry {
 protected:
  // Creates HKCR\<path> and answers its handle (kept by the fixture).
  HKEY Create(const std::u16string& path, DWORD* disposition = nullptr) {
    // The entry is added first so that the call can write the handle straight into it. The handle
    // returned is borrowed: it is good only until keys_ is cleared or the fixture ends.
    keys_.emplace_back(std::make_unique<ScopedKey>());
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, keys_.back()->out(), disposition),
              ERROR_SUCCESS)
        << kp::Utf16ToUtf8(path);
    return keys_.back()->get();
  }

  // Asks for the size first, then fetches exactly that many bytes. A missing value and a value
  // without data both come back empty, so a test that must tell them apart calls the registry
  // itself.
  static std::vector<BYTE> Query(HKEY key, const OLECHAR* name, DWORD* type) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {};
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
    return data;
  }

  static std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      OLECHAR name[256];
      // On the way in this is the room including the NUL, on the way out the length without it, so
      // it must be set again for each key. 256 holds the longest key name, 255 characters, and its
      // NUL.
      DWORD cch = 256;
      const LSTATUS status = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      // Another error would come back for every index, and without this the loop would not end.
      if (status != ERROR_SUCCESS) break;
      names.emplace_back(name, cch);
    }
    return names;
  }

  // Held by pointer, so that a ScopedKey stays at its address while the vector grows.
  std::vector<std::unique_ptr<ScopedKey>> keys_;
};

// The memory of the text, two bytes a character. A NUL is included only if the view covers it, so
// the caller decides whether the expected data ends in one.
std::vector<BYTE> Bytes(std::u16string_view text) {
  std::vector<BYTE> out(reinterpret_cast<const BYTE*>(text.data()),
                        reinterpret_cast<const BYTE*>(text.data() + text.size()));
  return out;
}

TEST_F(Registry, KeysAndValuesOfAnyTextRoundTripThroughTheFile) {
  // Names and data that an escaping mistake would lose: quotes, backslashes
  // in data, line breaks, NULs inside data, a character outside the BMP, a
  // lone surrogate, and the file's own keywords.
  const std::u16string oddKey = u"key \"quoted\" \n line\ttab \U0001F600 end";
  const std::u16string oddValueName = u"value \"with\" = sz \\ and \r\n";
  // The NUL is added by itself because building a string from a literal pointer stops at the first
  // NUL, and the text after it would be lost.
  const std::u16string oddText = std::u16string(u"C:\\path\\\"x\"\nkey \"a\"\nend\n") + u'\0' +
                                 u"after NUL " + char16_t{0xD800} + u"!";
  HKEY key = Create(u"Kestrova.Test\\" + oddKey + u"\\Leaf");
  ASSERT_EQ(SetString(key, nullptr, u"the default"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, oddValueName.c_str(), oddText), ERROR_SUCCESS);
  const DWORD number = 0xDEADBEEF;
  ASSERT_EQ(RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  const std::vector<BYTE> blob = {0, 0xFF, '\n', '"', '\\', 0x7F, 0x80};
  ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), 7), ERROR_SUCCESS);
  // Three bytes are no whole number of UTF-16 characters, so they cannot be kept as text; they
  // must come back unpadded and still typed REG_SZ.
  const std::vector<BYTE> oddSz = {'a', 0, 'b'};  // a string of an odd byte count, no NUL
  ASSERT_EQ(RegSetValueExW(key, u"Odd", 0, REG_SZ, oddSz.data(), 3), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Empty", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
  keys_.clear();

  EXPECT_TRUE(ReadBytes(path()).starts_with("KESTROVA REGISTRY 1\n"));
  Reload();
  ScopedKey leaf;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"Kestrova.Test\\" + oddKey + u"\\Leaf").c_str(), 0,
                          KEY_READ, leaf.out()),
            ERROR_SUCCESS);
  DWORD type = 0;
  // 12 takes in the literal's own NUL: the text has 11 characters, and the stored value ends in a
  // NUL.
  EXPECT_EQ(Query(leaf.get(), nullptr, &type), Bytes({u"the default", 12}));
  EXPECT_EQ(type, REG_SZ);
  std::u16string withNul = oddText;
  withNul += u'\0';
  EXPECT_EQ(Query(leaf.get(), oddValueName.c_str(), &type), Bytes(withNul));
  EXPECT_EQ(type, REG_SZ);
  // The four bytes of the number, viewed as two UTF-16 characters so that the same helper can be
  // used.
  EXPECT_EQ(Query(leaf.get(), u"Number", &type),
            Bytes({reinterpret_cast<const char16_t*>(&number), 2}));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(Query(leaf.get(), u"Blob", &type), blob);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(Query(leaf.get(), u"Odd", &type), oddSz);
  EXPECT_EQ(type, REG_SZ);
  // Starts at a wrong value, so the zero below must have been set by the call.
  DWORD size = 99;
  EXPECT_EQ(RegQueryValueExW(leaf.get(), u"Empty", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, REG_NONE);

  ScopedKey parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Kestrova.Test", 0, KEY_READ, parent.out()),
            ERROR_SUCCESS);
  // One subkey with the exact name shows that the line break and quotes in it did not split it
  // into several entries.
  EXPECT_EQ(SubkeyNames(parent.get()), std::vector<std::u16string>{oddKey});
}

TEST_F(Registry, TheFileAndItsFoldersAreMadeOnTheFirstChangeAndPrivate) {
  ScopedKey key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Nothing", 0, KEY_READ, key.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadString(u"Nothing"), std::nullopt);
  // Even the folder must be missing after an open and a query that both failed to find their key.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path()).parent_path()))
      << "reading makes nothing";

  Create(u"Something");
  struct stat file {
  }, folder{};
  ASSERT_EQ(stat(path().c_str(), &file), 0);
  ASSERT_EQ(stat(std::filesystem::path(path()).parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone, and for the folder also the right to enter it.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(Registry, TheDefaultFileFollowsTheEnvironment) {
  // The environment belongs to the whole process, so each variable is put back when the test ends.
  // The optional keeps a variable that was not set apart from one set to an empty text.
  struct SavedVariable {
    const char* name;
    std::optional<std::string> value;
    explicit SavedVariable(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) value = v;
    }
    ~SavedVariable() { value ? setenv(name, value->c_str(), 1) : unsetenv(name); }
  };
  const SavedVariable saved[] = {SavedVariable("KESTROVA_REGISTRY"), SavedVariable("XDG_DATA_HOME"),
                                 SavedVariable("HOME")};
  // Without a path of its own the registry goes by the environment, which is what the cases try.
  KpSetRegistryPath(nullptr);
  const std::string base = folder().path();
  setenv("HOME", (base + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/xdg").c_str(), 1);
  setenv("KESTROVA_REGISTRY", (base + "/explicit/registry").c_str(), 1);
  struct Case {
    const char* unset;  // the variable taken away before the write
    std::string file;
  };
  const Case cases[] = {
      {nullptr, base + "/explicit/registry"},
      {"KESTROVA_REGISTRY", base + "/xdg/kestrova/registry"},
      {"XDG_DATA_HOME", base + "/home/.local/share/kestrova/registry"},
  };
  // The removals add up, so the order of the table matters: the first case has all three
  // variables, the second has lost KESTROVA_REGISTRY, and the third has only HOME left.
  for (const auto& c : cases) {
    if (c.unset != nullptr) unsetenv(c.unset);
    ScopedKey key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Here", 0, nullptr, 0, 0, nullptr, key.out(), nullptr),
        ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(c.file)) << c.file;
  }
  KpSetRegistryPath(path().c_str());
}

TEST_F(Registry, QueryAnswersMoreDataWithTheSizeAndLeavesTheBufferAlone) {
  HKEY key = Create(u"Sizes");
  ASSERT_EQ(SetString(key, u"Text", u"abc"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null buffer with a size asks how much room is needed, and that counts as success.
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u) << "three characters and the NUL";

  BYTE buffer[16];
  std::memset(buffer, '#', sizeof(buffer));
  // One byte less than needed. The call reports the full size, 8, so that a caller can get a
  // larger buffer and ask again.
  size = 7;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[0], '#');

  size = 8;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"abc");
  // The byte after the eight written is still the filler, so the call kept to the size it was
  // given.
  EXPECT_EQ(buffer[8], '#');

  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "no default value was set";

  // Enumeration: a name buffer one short of the NUL is too small.
  OLECHAR name[4];
  // "Text" has four characters and needs a fifth place for the NUL.
  DWORD cch = 4;
  // The size is both input and output, so it must be set to the buffer's room again after the
  // calls above.
  size = sizeof(buffer);
  EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 4u);
  cch = 5;
  OLECHAR wide[5];
  EXPECT_EQ(RegEnumValueW(key, 0, wide, &cch, nullptr, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(wide, cch), u"Text");
  cch = 5;
  EXPECT_EQ(RegEnumValueW(key, 1, wide, &cch, nullptr, &type, buffer, &size), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, NamesMatchInAnyCaseAndKeepTheCaseTheyWereMadeWith) {
  DWORD disposition = 0;
  HKEY made = Create(u"Kestrova.VideoCapture\\CurVer", &disposition);
  // The disposition speaks of the last key in the path; its parent is made on the way.
  EXPECT_EQ(disposition, DWORD{REG_CREATED_NEW_KEY});
  ASSERT_EQ(SetString(made, u"ThreadingModel", u"Apartment"), ERROR_SUCCESS);

  // Other letter case opens the same key, so nothing new is created.
  HKEY again = Create(u"KESTROVA.VIDEOCAPTURE\\curver", &disposition);
  EXPECT_EQ(disposition, DWORD{REG_OPENED_EXISTING_KEY});
  EXPECT_EQ(ReadString(u"kestrova.videocapture\\CURVER", u"threadingmodel"), u"Apartment");
  ASSERT_EQ(SetString(again, u"THREADINGMODEL", u"Both"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(u"Kestrova.VideoCapture\\CurVer", u"ThreadingModel"), u"Both")
      << "one value, not two";

  // Only ASCII letters fold.
  Create(u"\u00C4rger");
  // U+00C4 and U+00E4 are one letter in two cases, but outside ASCII, so they name different keys.
  // The next line folds only the ASCII letters after the first and finds the key.
  EXPECT_FALSE(kp::test::KeyExists(u"\u00E4rger"));
  EXPECT_TRUE(kp::test::KeyExists(u"\u00C4RGER"));

  ScopedKey root;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, root.out()), ERROR_SUCCESS);
  // Each name appears once, spelled as at its creation, although later calls used capitals.
  EXPECT_EQ(SubkeyNames(root.get()),
            (std::vector<std::u16string>{u"Kestrova.VideoCapture", u"\u00C4rger"}));
}

TEST_F(Registry, EnumerationIsSortedByFoldedNameAndStable) {
  HKEY key = Create(u"Order");
  // Made out of order and in mixed case. Sorting by plain character codes would put Gamma before
  // beta, so the expected order proves that names are folded before they are compared.
  for (const auto* name : {u"zeta", u"Alpha", u"beta", u"Gamma"}) {
    ScopedKey child;
    ASSERT_EQ(
        RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.out(), nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, name, name), ERROR_SUCCESS);
  }
  ASSERT_EQ(SetString(key, nullptr, u"default"), ERROR_SUCCESS);
  const std::vector<std::u16string> sorted = {u"Alpha", u"beta", u"Gamma", u"zeta"};
  EXPECT_EQ(SubkeyNames(key), sorted);
  Reload();
  // The handle from before the Reload is still good, because it names its key by path.
  EXPECT_EQ(SubkeyNames(key), sorted) << "the same order from the file";

  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    OLECHAR name[32];
    DWORD cch = 32;
    if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    values.emplace_back(name, cch);
  }
  // The default value has the empty name and therefore comes first.
  EXPECT_EQ(values, (std::vector<std::u16string>{u"", u"Alpha", u"beta", u"Gamma", u"zeta"}));

  DWORD subKeys = 0, valueCount = 0, longestKey = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &longestKey, nullptr,
                             &valueCount, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 4u);
  EXPECT_EQ(valueCount, 5u);
  // The longest subkey name, Alpha or Gamma, counted without a NUL; a caller must add one when it
  // sizes a buffer.
  EXPECT_EQ(longestKey, 5u);

  OLECHAR shortName[5];
  DWORD cch = 5;
  EXPECT_EQ(RegEnumKeyExW(key, 0, shortName, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA)
      << "\"Alpha\" needs six characters with its NUL";
  cch = 8;
  OLECHAR name[8];
  // The four subkeys have the indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExW(key, 4, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, DeleteKeyRefusesSubkeysDeleteTreeTakesThemAndOldHandlesSeeTheKeyGone) {
  HKEY top = Create(u"Top");
  // Makes both levels, but the handle is that of Bottom, the key deleted below.
  HKEY middle = Create(u"Top\\Middle\\Bottom");
  ASSERT_EQ(SetString(top, u"Kept", u"x"), ERROR_SUCCESS);

  // Middle still holds Bottom, and this call never deletes a key with subkeys; RegDeleteTreeW is
  // the one that does.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Top\\Middle"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Top\\Middle\\Bottom"), ERROR_SUCCESS);
  // A handle whose key is gone answers ERROR_KEY_DELETED, while looking for the missing key by
  // path, as in the next check, answers ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(SetString(middle, u"v", u"x"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"Top\\Middle\\Bottom"), ERROR_FILE_NOT_FOUND);
  // An empty path names the key of the handle itself, here the root.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED) << "the root stays";

  Create(u"Top\\A\\B\\C");
  Create(u"Top\\Other");
  EXPECT_EQ(RegDeleteTreeW(top, u"A"), ERROR_SUCCESS);
  EXPECT_FALSE(kp::test::KeyExists(u"Top\\A"));
  EXPECT_TRUE(kp::test::KeyExists(u"Top\\Other"));
  EXPECT_EQ(RegDeleteTreeW(top, u"A"), ERROR_FILE_NOT_FOUND);

  // Null: everything under the key, the key itself stays.
  EXPECT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(kp::test::KeyExists(u"Top"));
  EXPECT_FALSE(kp::test::KeyExists(u"Top\\Other"));
  // With a null name the key's own values go as well as its subkeys.
  EXPECT_EQ(ReadString(u"Top", u"Kept"), std::nullopt);

  EXPECT_EQ(RegDeleteValueW(top, u"Kept"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetString(top, u"Gone", u"x"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(top, u"GONE"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(u"Top", u"Gone"), std::nullopt);

  // A handle names its key by path: the key made again is the key again.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Top"), ERROR_SUCCESS);
  // The handle was not closed, yet its key is gone; after the key is made again at the same path,
  // the same handle writes to it.
  EXPECT_EQ(SetString(top, u"v", u"x"), ERROR_KEY_DELETED);
  Create(u"Top");
  EXPECT_EQ(SetString(top, u"v", u"x"), ERROR_SUCCESS);
}

TEST_F(Registry, BadHandlesPathsAndArgumentsAreRefused) {
  HKEY key = Create(u"Valid");
  // Starts as something other than null, so that the check after the table can see it was cleared.
  HKEY result = reinterpret_cast<HKEY>(uintptr_t{1});
  const DWORD three = 3;
  struct Case {
    const char* what;
    LSTATUS status;
    LSTATUS expected;
  };
  // One character more than the 255 a key name may have.
  const std::u16string longName(256, u'n');
  // The first part plus 512 more gives a path of 513 parts.
  const std::u16string deep = [] {
    std::u16string path = u"d";
    for (int i = 0; i < 512; ++i) path += u"\\d";
    return path;
  }();
  // The calls run here, one after the other, while the table is being filled; the loop below only
  // compares their results.
  const Case cases[] = {
      {"null handle", RegOpenKeyExW(nullptr, u"x", 0, KEY_READ, &result), ERROR_INVALID_HANDLE},
      {"made-up handle",
       RegOpenKeyExW(reinterpret_cast<HKEY>(uintptr_t{0x1234}), u"x", 0, KEY_READ, &result),
       ERROR_INVALID_HANDLE},
      {"other root", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"x", 0, KEY_READ, &result),
       ERROR_INVALID_HANDLE},
      {"close made-up handle", RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x1234})),
       ERROR_INVALID_HANDLE},
      {"leading backslash",
       RegCreateKeyExW(key, u"\\x", 0, nullptr, 0, 0, nullptr, &result, nullptr),
       ERROR_INVALID_PARAMETER},
      {"doubled backslash",
       RegCreateKeyExW(key, u"a\\\\b", 0, nullptr, 0, 0, nullptr, &result, nullptr),
       ERROR_INVALID_PARAMETER},
      {"trailing backslash", RegOpenKeyExW(key, u"a\\", 0, KEY_READ, &result),
       ERROR_INVALID_PARAMETER},
      {"name of 256",
       RegCreateKeyExW(key, longName.c_str(), 0, nullptr, 0, 0, nullptr, &result, nullptr),
       ERROR_INVALID_PARAMETER},
      {"513 deep", RegCreateKeyExW(key, deep.c_str(), 0, nullptr, 0, 0, nullptr, &result, nullptr),
       ERROR_INVALID_PARAMETER},
      {"no result", RegCreateKeyExW(key, u"x", 0, nullptr, 0, 0, nullptr, nullptr, nullptr),
       ERROR_INVALID_PARAMETER},
      {"dword of 3 bytes",
       RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 3),
       ERROR_INVALID_PARAMETER},
      {"data missing", RegSetValueExW(key, u"n", 0, REG_BINARY, nullptr, 4),
       ERROR_INVALID_PARAMETER},
      {"delete key null", RegDeleteKeyW(key, nullptr), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(result, nullptr) << "a failed open or create clears the result";
  // A predefined root may be closed without harm, although it was never opened.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  // A refused path must leave no part behind either, such as the key a from the path with the
  // doubled backslash.
  EXPECT_EQ(kp::test::Dump(), "HKCR\\Valid\n") << "nothing was written by the refused calls";
}

TEST_F(Registry, TwoHandlesAndAnotherProcessSeeEachOthersChanges) {
  HKEY first = Create(u"Shared");
  // Other case, same key: two separate handles to one place.
  HKEY second = Create(u"shared");
  ASSERT_EQ(SetString(first, u"A", u"from the first"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(u"Shared", u"A"), u"from the first");
  ASSERT_EQ(SetString(second, u"B", u"from the second"), ERROR_SUCCESS);

  // The child starts with a copy of the parent's memory, so it has the open handle and whatever
  // the parent had read. From then on the two share only the file.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's handle still names "Shared": it writes through it.
    const bool ok = SetString(first, u"C", u"from the child") == ERROR_SUCCESS &&
                    ReadString(u"Shared", u"B") == u"from the second";
    // Leaves at once, without the destructors and exit handlers that belong to the parent's test
    // run.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadString(u"Shared", u"C"), u"from the child") << "read again after the file changed";
  ASSERT_EQ(SetString(second, u"D", u"after"), ERROR_SUCCESS);
  // The parent must take in the child's value before it writes; writing back what it held from
  // before the fork would drop it.
  EXPECT_EQ(ReadString(u"Shared", u"C"), u"from the child") << "a write keeps the other's change";
}

TEST_F(Registry, ProcessesWritingAtOnceLoseNothing) {
  Create(u"Race");
  constexpr int kChildren = 4, kWrites = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      // Stops at the first failure, which then shows in the exit status.
      for (int i = 0; i < kWrites && ok; ++i) {
        ScopedKey key;
        const std::u16string name = kp::Utf8ToUtf16(std::to_string(c) + "-" + std::to_string(i));
        // The child's number is part of the name, so no two children make the same key and any
        // missing key is a lost write.
        ok = RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"Race\\" + name).c_str(), 0, nullptr, 0, 0,
                             nullptr, key.out(), nullptr) == ERROR_SUCCESS &&
             SetString(key.get(), nullptr, name) == ERROR_SUCCESS;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ScopedKey race;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Race", 0, KEY_READ, race.out()), ERROR_SUCCESS);
  // 4 children with 40 keys each make 160.
  EXPECT_EQ(SubkeyNames(race.get()).size(), size_t{kChildren * kWrites});
  EXPECT_EQ(ReadString(u"Race\\3-39"), u"3-39");
}

TEST_F(Registry, ThreadsSharingAHandleLoseNothing) {
  HKEY shared = Create(u"Threads");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread's number is copied, since the loop changes it while the threads run; the rest is
    // shared by reference and outlives them because they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::u16string name = kp::Utf8ToUtf16(std::to_string(t) + "-" + std::to_string(i));
        if (SetString(shared, name.c_str(), name) != ERROR_SUCCESS) ++failures;
        // A thread must see its own write at once, whatever the others are writing.
        if (ReadString(u"Threads", name.c_str()) != name) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // 4 threads with 25 values each.
  EXPECT_EQ(values, 100u);
}

TEST_F(Registry, AFileThatIsNoRegistryIsRefusedByEveryCallAndNeverWritten) {
  // The smallest file with a key and a value, in five lines: the magic, the root key, the key A,
  // its default value and the end line. Cases cut it or add to it, so their line numbers count
  // from here.
  const std::string valid = "KESTROVA REGISTRY 1\nkey\nkey \"A\"\nvalue \"\" sz \"x\"\nend\n";
  const std::string magic = "KESTROVA REGISTRY 1\n";
  struct Case {
    const char* what;
    std::string text;
    // Where KpLastRegistryError says the damage is (0: the file as a whole),
    // and what it says is there.
    int line;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0,
       "the file is empty; a registry file starts with the line \"KESTROVA REGISTRY 1\""},
      {"other text", "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\x]\n", 1,
       "not a registry file: the first line is not \"KESTROVA REGISTRY 1\""},
      {"magic only", magic, 2, "the file ends before its \"end\" line: it was cut short"},
      {"magic cut", "KESTROVA REGIS", 1, "the file ends inside its first line: it was cut short"},
      {"an empty first line", "\n" + magic + "key\nend\n", 1,
       "not a registry file: the first line is not \"KESTROVA REGISTRY 1\""},
      {"CR LF line ends", "KESTROVA REGISTRY 1\r\nkey\r\nend\r\n", 1,
       "lines that end in CR LF; a registry file's lines end in LF alone"},
      {"other version", "KESTROVA REGISTRY 2\nkey\nend\n", 1,
       "a registry file of another version (\"KESTROVA REGISTRY 2\"); this one reads "
       "\"KESTROVA REGISTRY 1\""},
      {"cut before the end line", valid.substr(0, valid.size() - 4), 5,
       "the file ends before its \"end\" line: it was cut short"},
      {"cut inside a line", valid.substr(0, valid.size() - 12), 4,
       "the file ends inside this line: it was cut short"},
      {"line after the end", valid + "key \"B\"\n", 6, "a line after the \"end\" line"},
      {"key before the root", magic + "key \"A\"\nkey\nend\n", 2,
       "a key before the root key (the bare \"key\" line that comes first)"},
      {"key before its parent", magic + "key\nkey \"A\" \"B\"\nend\n", 3,
       "a key whose parent key is not listed above it"},
      {"key twice", magic + "key\nkey \"A\"\nkey \"a\"\nend\n", 4, "a key listed twice"},
      {"a value without a key", magic + "value \"v\" sz \"x\"\nkey\nend\n", 2,
       "a value without a key"},
      {"value twice", magic + "key\nvalue \"v\" sz \"x\"\nvalue \"V\" dword 1\nend\n", 4,
       "a value listed twice under its key"},
      {"neither key nor value", magic + "key\nkey \"A\"\n[HKEY_CLASSES_ROOT\\A]\nend\n", 4,
       "a line that is neither a key nor a value"},
      {"bad escape", magic + "key\nvalue \"\\q\" sz \"x\"\nend\n", 3, "an unknown escape \\q"},
      {"short \\u escape", magic + "key\nvalue \"\\u00\" sz \"x\"\nend\n", 3,
       "a \\u escape without its four hex digits"},
      {"unterminated quote", magic + "key\nvalue \"a sz \"x\"\nend\n", 3,
       "text right after a closing quote (a quote inside a name or text is written \\\")"},
      {"quote not closed", magic + "key\nvalue \"a\" sz \"x\nend\n", 3,
       "a quote that is not closed"},
      {"name without quotes", magic + "key\nkey A\nend\n", 3,
       "a name or text without its double quotes"},
      {"empty key name", magic + "key\nkey \"\"\nend\n", 3,
       "a key name that is empty, longer than 255 characters or holds a backslash"},
      {"bad number", magic + "key\nvalue \"n\" dword 4294967296\nend\n", 3,
       "a dword that is not a decimal number of 32 bits"},
      {"unknown type", magic + "key\nvalue \"n\" qword 1\nend\n", 3,
       "a value type that is not sz, expand_sz, dword or hex(type)"},
      {"odd hex", magic + "key\nvalue \"n\" hex(3) abc\nend\n", 3,
       "hex data of an odd number of digits"},
      {"not hex", magic + "key\nvalue \"n\" hex(3) zz\nend\n", 3,
       "hex data with a character that is no hex digit"},
      {"after the data", magic + "key\nvalue \"n\" dword 1 2\nend\n", 3,
       "more after the value's data"},
      {"bad UTF-8", magic + "key\nvalue \"\xC0\xAF\" sz \"x\"\nend\n", 3, "text that is not UTF-8"},
      {"control character", magic + "key\nvalue \"a\tb\" sz \"x\"\nend\n", 3,
       "a control character inside quotes"},
      {"binary junk", std::string("KESTROVA REGISTRY 1\n\0\xFF\x01", 23), 2,
       "the file ends inside this line: it was cut short"},
      {"binary junk with line breaks", magic + std::string("key\n\0\xFF\n\x01\n", 7) + "end\n", 3,
       "a line that is neither a key nor a value"},
      {"binary from the start",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\n\0\0",
                   11),
       1, "not a registry file: the first line is not \"KESTROVA REGISTRY 1\""},
  };
  // No registry change has made the folder yet, and the stream below would not make it.
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(path(), std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    Reload();
    const std::string reason =
        path() + (c.line == 0 ? "" : ":" + std::to_string(c.line)) + ": " + c.reason;
    ScopedKey key;
    // Null from the start, so the check below shows that the refused create did not store a
    // handle.
    HKEY result = nullptr;
    DWORD size = 0;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"A", 0, KEY_READ, key.out()), ERROR_BADDB);
    EXPECT_EQ(KpLastRegistryError(), reason);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"B", 0, nullptr, 0, 0, nullptr, &result, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(KpLastRegistryError(), reason) << "the reason comes with every refusal";
    EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, u"v", u"x"), ERROR_BADDB);
    EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_BADDB);
    // Clearing the whole root is refused too; it must not serve as a way to replace a damaged
    // file.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr), ERROR_BADDB);
    EXPECT_EQ(KpRegistryBeginTransaction(), ERROR_BADDB);
    EXPECT_EQ(KpLastRegistryError(), reason);
    // A begin that fails opens nothing, so there is nothing to commit or roll back after it.
    EXPECT_EQ(KpRegistryCommitTransaction(), ERROR_TRANSACTION_NOT_ACTIVE) << "none was opened";
    EXPECT_EQ(ReadBytes(path()), c.text) << "left byte for byte";
  }

  // A FIFO in the file's place is no registry either, and does not stall.
  std::filesystem::remove(path());
  // Opening a FIFO to read normally waits for a writer, so a registry that did so without looking
  // first would hang here.
  ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
  Reload();
  EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, u"v", u"x"), ERROR_BADDB);
  EXPECT_EQ(KpLastRegistryError(), path() + ": not a regular file, so not a registry");
  // The FIFO must still be there, not replaced by a fresh registry file.
  EXPECT_TRUE(std::filesystem::is_fifo(path()));
  std::filesystem::remove(path());

  // The same file made whole is read, and the reason goes with the failure.
  {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << valid;
  }
  // There is no Reload before this: the registry must notice by itself that the file has changed.
  EXPECT_EQ(ReadString(u"A"), u"x");
  // A call that succeeds clears the reason left by the failure before it.
  EXPECT_STREQ(KpLastRegistryError(), "");
  // A failure that is not the file's carries no reason of the file's.
  ScopedKey missing;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Missing", 0, KEY_READ, missing.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_STREQ(KpLastRegistryError(), "");
}

// Writes values of `size` bytes until the registry answers a failure; answers
// it, with the file's bytes just before the failing call.
LSTATUS FillUntilFailure(HKEY key, size_t size, const std::string& path, std::string* before) {
  const std::vector<BYTE> data(size, 0x5A);
  // The bound keeps the loop from running forever when nothing limits the file; the result is then
  // ERROR_SUCCESS, which the callers' checks do not accept.
  for (int i = 0; i < 100000; ++i) {
    *before = ReadBytes(path);
    const std::u16string name = kp::Utf8ToUtf16("v" + std::to_string(i));
    const LSTATUS status = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.data(),
                                          static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

TEST_F(Registry, AFullDiskLeavesTheOldFileWhole) {
  // A 64 KiB file system of its own, when this process may mount one.
  const std::string small = folder().File("small");
  std::filesystem::create_directories(small);
  // Mounting needs rights that many test runs do not have; the file size test below covers the
  // same rule without them.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  // Undoes the mount however the test ends. The registry is pointed back at its scratch file
  // first, so that it no longer uses the mount when that goes.
  struct Unmount {
    std::string at;
    std::string registry;
    ~Unmount() {
      KpSetRegistryPath(registry.c_str());
      umount(at.c_str());
    }
  } unmount{small, path()};
  const std::string file = small + "/registry";
  KpSetRegistryPath(file.c_str());
  std::string before;
  const LSTATUS status = FillUntilFailure(HKEY_CLASSES_ROOT, 1000, file, &before);
  EXPECT_EQ(status, ERROR_DISK_FULL);
  // The failing write must not have touched the file: its bytes equal those read just before that
  // call.
  EXPECT_EQ(ReadBytes(file), before);
  EXPECT_FALSE(before.empty());
  KpSetRegistryPath(file.c_str());
  // The first value written is still found, so the registry can be used after the failure.
  EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, u"v0", nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(small)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "the registry and its lock file; no temporary file left";
}

TEST_F(Registry, AFileSizeLimitLeavesTheOldFileWhole) {
  // Without a small file system: the child may write files of 32 KiB at most.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past the limit sends SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error that the registry can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{32 * 1024, 32 * 1024};
    // Set in the child only, so the limit does not reach the rest of the test run.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string before;
    const LSTATUS status = FillUntilFailure(HKEY_CLASSES_ROOT, 1000, path(), &before);
    KpSetRegistryPath(path().c_str());
    DWORD size = 0;
    const bool readable = RegQueryValueExW(HKEY_CLASSES_ROOT, u"v0", nullptr, nullptr, nullptr,
                                           &size) == ERROR_SUCCESS;
    // All the checks go into one exit status: the error was a full disk, the bytes are unchanged
    // and the first value can be read.
    _exit(status == ERROR_DISK_FULL && ReadBytes(path()) == before && readable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Registry, AWriterKilledMidwayLeavesTheOldOrTheNewRegistry) {
  Create(u"Killed");
  for (int round = 0; round < 5; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Large data makes each write take longer, so the kill is more likely to land inside one.
      const std::vector<BYTE> data(20000, 0x42);
      for (int i = 0;; ++i) {
        // Fifty names used in turn keep the file from growing without end.
        const std::u16string name = kp::Utf8ToUtf16("r" + std::to_string(i % 50));
        // The length changes too, so a repeated name gets other data: r0 has 20000 bytes at i = 0
        // and 19999 at i = 50, as 50 % 7 is 1.
        RegSetValueExW(HKEY_CLASSES_ROOT, name.c_str(), 0, REG_BINARY, data.data(),
                       static_cast<DWORD>(data.size() - (i % 7)));
      }
    }
    // The waits are 20, 33, 46, 59 and 72 milliseconds, so the kills fall at different points of
    // the child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that it cannot write any more when the file is
    // read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Reload();
    EXPECT_TRUE(kp::test::KeyExists(u"Killed")) << "round " << round;
    DWORD size = 0;
    const LSTATUS query =
        RegQueryValueExW(HKEY_CLASSES_ROOT, u"r0", nullptr, nullptr, nullptr, &size);
    // The child may die before its first write, so a missing r0 is fine; a half-written file would
    // answer ERROR_BADDB.
    EXPECT_TRUE(query == ERROR_SUCCESS || query == ERROR_FILE_NOT_FOUND) << query;
  }
  // The next writer clears what the killed ones left behind.
  Create(u"After");
  const auto folder = std::filesystem::path(path()).parent_path();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays for the next writer; any temporary files must be gone.
  EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"}));
}

// The names in a folder, sorted, of every kind of entry (links as links).
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Registry, ALinkInTheFilesPlaceIsFollowedAndStaysALink) {
  struct Case {
    const char* what;
    // Links made inside the scratch folder, each from its name to its text,
    // in order; the registry's path is the first name.
    std::vector<std::pair<std::string, std::string>> links;
    std::string file;  // the file at the end of the chain, in the scratch folder
    bool fileExists;   // whether it is there before the first change
  };
  const std::string base = folder().path();
  // A relative link counts from its own folder. In the chain, a/registry leads to a/middle, and
  // that leads through ../b to b/registry. The last case ends at a file that is yet to be made.
  const std::vector<Case> cases = {
      {"relative", {{"a/registry", "../b/registry"}}, "b/registry", true},
      {"absolute", {{"a/registry", base + "/b/registry"}}, "b/registry", true},
      {"a chain", {{"a/registry", "middle"}, {"a/middle", "../b/registry"}}, "b/registry", true},
      {"ending at nothing yet", {{"a/registry", "../b/registry"}}, "b/registry", false},
  };
  const std::string old = "KESTROVA REGISTRY 1\nkey\nkey \"Old\"\nend\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(base + "/a");
    std::filesystem::remove_all(base + "/b");
    std::filesystem::create_directories(base + "/a");
    std::filesystem::create_directories(base + "/b");
    for (const auto& [name, text] : c.links)
      std::filesystem::create_symlink(text, base + "/" + name);
    const std::string file = base + "/" + c.file;
    // The stream is a temporary, so it is closed by the end of this statement, before the registry
    // reads the file.
    if (c.fileExists) std::ofstream(file, std::ios::binary) << old;
    const std::string registry = base + "/" + c.links.front().first;
    KpSetRegistryPath(registry.c_str());

    ScopedKey key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, u"New", 0, nullptr, 0, 0, nullptr, key.out(), nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(SetString(key.get(), nullptr, u"through the link"), ERROR_SUCCESS);
    for (const auto& [name, text] : c.links) {
      // Replacing the file by renaming a new one over the link's name would turn the link into a
      // plain file; this and the next check catch that.
      EXPECT_TRUE(std::filesystem::is_symlink(base + "/" + name)) << name;
      EXPECT_EQ(std::filesystem::read_symlink(base + "/" + name), text) << name;
    }
    // Looks at the entry itself without following links, so the file at the end of the chain must
    // be a real one.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    const std::string written = ReadBytes(file);
    EXPECT_NE(written.find("key \"New\"\nvalue \"\" sz \"through the link\""), std::string::npos)
        << written;
    // The old key must be there just when the file was: the change was added to what the link led
    // to, not written over it.
    EXPECT_EQ(written.find("key \"Old\"") != std::string::npos, c.fileExists) << written;
    // The lock and the temporary files go beside the file, where every name
    // of it finds them.
    EXPECT_EQ(Entries(base + "/b"), (std::vector<std::string>{"registry", "registry.lock"}));
    KpSetRegistryPath(file.c_str());
    EXPECT_EQ(ReadString(u"New"), u"through the link") << "the same registry by its own name";
  }
  KpSetRegistryPath(path().c_str());
}

TEST_F(Registry, ALinkThatGoesRoundInACircleIsRefusedAndKept) {
  const std::string base = folder().path();
  // Each link names the other, so following them never reaches a file.
  std::filesystem::create_symlink("second", base + "/first");
  std::filesystem::create_symlink("first", base + "/second");
  const std::string registry = base + "/first";
  KpSetRegistryPath(registry.c_str());
  ScopedKey key;
  // Not ERROR_BADDB: no file was reached, so none could be found damaged.
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, u"New", 0, nullptr, 0, 0, nullptr, key.out(), nullptr),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(KpLastRegistryError(),
            registry + ": its symbolic links cannot be followed: " + std::strerror(ELOOP));
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"New", 0, KEY_READ, key.out()), ERROR_ACCESS_DENIED);
  // The refused create must not have put a file in the link's place.
  EXPECT_EQ(std::filesystem::read_symlink(registry), "second");
  KpSetRegistryPath(path().c_str());
}

// Dump() of the registry as another process reads it from the file now.
std::string DumpInAnotherProcess() {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string dump = kp::test::Dump();
    const bool ok = write(fds[1], dump.data(), dump.size()) == static_cast<ssize_t>(dump.size());
    _exit(ok ? 0 : 1);
  }
  // The parent has to close its copy of the write end; while that is open, the read below would
  // never see the end of the data and the loop would not stop.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after reading to the end. A dump larger than the pipe holds blocks the child until
  // it is drained, so waiting first could leave both processes stuck.
  waitpid(child, &status, 0);
  return out;
}

TEST_F(Registry, ATransactionIsWrittenOnceAtItsCommitAndWaitedForByAnotherProcess) {
  Create(u"Before");
  keys_.clear();
  const std::string before = ReadBytes(path());

  // A process that will write as soon as it is told to, while the
  // transaction is open.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  // Forked before the transaction begins, so the child does not inherit one that is open.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char byte = 0;
    // Blocks until the parent sends its byte, which it does with the transaction open and all its
    // changes made.
    if (read(go[0], &byte, 1) != 1) _exit(2);
    ScopedKey key;
    // This create has to wait for the parent's commit; the keys looked up next tell whether it
    // did.
    const bool wrote = RegCreateKeyExW(HKEY_CLASSES_ROOT, u"FromTheOther", 0, nullptr, 0, 0,
                                       nullptr, key.out(), nullptr) == ERROR_SUCCESS;
    // It came after the whole transaction: every key of it is there.
    const bool after = kp::test::KeyExists(u"Inside\\One") && kp::test::KeyExists(u"Inside\\Two") &&
                       !kp::test::KeyExists(u"Before");
    const char result = wrote && after ? 'y' : 'n';
    _exit(write(done[1], &result, 1) == 1 ? 0 : 3);
  }

  ASSERT_EQ(KpRegistryBeginTransaction(), ERROR_SUCCESS);
  Create(u"Inside\\One");
  HKEY two = Create(u"Inside\\Two");
  ASSERT_EQ(SetString(two, u"v", u"x"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Before"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(u"Inside\\Two", u"v"), u"x") << "the transaction reads its own changes";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // Gives the other process time to reach its create, so that the checks below find it waiting and
  // not merely slow to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ReadBytes(path()), before) << "nothing is written before the commit";
  char result = 0;
  pollfd waiting{done[0], POLLIN, 0};
  // A timeout of 0 only looks: the answer 0 means the other process has reported nothing yet.
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the other process waits for the commit";
  ASSERT_EQ(KpRegistryCommitTransaction(), ERROR_SUCCESS);

  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent holds the read end open, so the byte is still in the pipe after the writer has
  // ended.
  ASSERT_EQ(read(done[0], &result, 1), 1);
  EXPECT_EQ(result, 'y');
  for (const int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  // Both changes are in the file, as a third process reads it.
  const std::string dump = kp::test::Dump();
  // The parent's view and a fresh process's view must agree, so the parent has taken in the other
  // process's key too.
  EXPECT_EQ(DumpInAnotherProcess(), dump);
  for (const char* line :
       {"HKCR\\FromTheOther\n", "HKCR\\Inside\\One\n", "HKCR\\Inside\\Two @v 1 "})
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  EXPECT_EQ(dump.find("Before"), std::string::npos) << dump;
}

TEST_F(Registry, ARolledBackTransactionLeavesTheFileAsItWas) {
  Create(u"Kept");
  keys_.clear();
  const std::string before = ReadBytes(path());
  const std::string dump = kp::test::Dump();

  // Rolled back by hand, and by a transaction object that is not committed.
  for (const bool byObject : {false, true}) {
    SCOPED_TRACE(byObject ? "by the object" : "by hand");
    {
      // Made in both passes but begun in only one. In the pass by hand it must do nothing when the
      // block ends.
      kp::RegistryTransaction transaction;
      ASSERT_EQ(byObject ? transaction.Begin() : KpRegistryBeginTransaction(), ERROR_SUCCESS);
      Create(u"Dropped\\Deep");
      ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Kept"), ERROR_SUCCESS);
      EXPECT_FALSE(kp::test::KeyExists(u"Kept"));
      keys_.clear();
      // In the other pass nothing is called here; the object rolls back as it leaves the block.
      if (!byObject) EXPECT_EQ(KpRegistryRollbackTransaction(), ERROR_SUCCESS);
    }
    EXPECT_EQ(ReadBytes(path()), before);
    EXPECT_EQ(kp::test::Dump(), dump);
  }

  // A joined transaction rolled back dooms the whole.
  ASSERT_EQ(KpRegistryBeginTransaction(), ERROR_SUCCESS);
  Create(u"Outer");
  // A second begin on the same thread joins the open transaction instead of waiting for it.
  ASSERT_EQ(KpRegistryBeginTransaction(), ERROR_SUCCESS);
  Create(u"Inner");
  EXPECT_EQ(KpRegistryRollbackTransaction(), ERROR_SUCCESS);
  // Changes are still accepted after the inner rollback; it is the outer commit that refuses them
  // all.
  Create(u"OuterAgain");
  keys_.clear();
  // The commit fails, but it also ends the transaction, so the begin below starts a new one.
  EXPECT_EQ(KpRegistryCommitTransaction(), ERROR_TRANSACTION_ALREADY_ABORTED);
  EXPECT_EQ(ReadBytes(path()), before);
  EXPECT_EQ(kp::test::Dump(), dump);

  // Joined ones that all commit are written once, by the outermost.
  ASSERT_EQ(KpRegistryBeginTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(KpRegistryBeginTransaction(), ERROR_SUCCESS);
  Create(u"Joined");
  keys_.clear();
  EXPECT_EQ(KpRegistryCommitTransaction(), ERROR_SUCCESS);
  EXPECT_EQ(ReadBytes(path()), before) << "the inner commit writes nothing";
  EXPECT_EQ(KpRegistryCommitTransaction(), ERROR_SUCCESS);
  EXPECT_TRUE(ReadBytes(path()).find("key \"Joined\"") != std::string::npos);

  // Each begin above has had its commit or rollback, so none is open and a further one is refused.
  EXPECT_EQ(KpRegistryCommitTransaction(), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(KpRegistryRollbackTransaction(), ERROR_TRANSACTION_NOT_ACTIVE);
}

}  // namespace
