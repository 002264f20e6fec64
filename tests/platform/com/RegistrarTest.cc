/*
 * Runs registration scripts against a scratch registry and reads back the keys and values they
 * leave. Most tests register, and some then unregister, the same text with the same replacements,
 * because unregistering works out what to remove from the script itself. The later tests cover the
 * two ways of failing: a script that does not parse is refused before anything is written, and a
 * registry error midway undoes what the script had already done. Failures are checked against the
 * bytes of the file, successes mainly through single keys and the dump.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/ScratchRegistry.h"
#include "platform/com/Registrar.h"
#include "platform/com/Registry.h"

namespace {

using kp::test::Dump;
using kp::test::KeyExists;
using kp::test::ReadBytes;
using kp::test::ReadString;

// A module's two scripts: its AppID, and its one creatable class with a
// version-dependent and a version-independent ProgID.
constexpr std::u16string_view kAppIdScript =
    uR"(HKCR
{
	NoRemove AppID
	{
		'%APPID%' = s 'Kestrova'
		'Kestrova.DLL'
		{
			val AppID = s '%APPID%'
		}
	}
}
)";

// The flags decide what each pass removes. A plain key such as a ProgID goes on unregistering, a
// NoRemove key such as CLSID stays because other components have keys under it, and a ForceRemove
// key is also emptied before it is written again on registering.
constexpr std::u16string_view kClassScript =
    uR"(HKCR
{
	Kestrova.VideoCapture.1 = s 'VideoCapture Class'
	{
		CLSID = s '{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C01}'
	}
	Kestrova.VideoCapture = s 'VideoCapture Class'
	{
		CLSID = s '{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C01}'
		CurVer = s 'Kestrova.VideoCapture.1'
	}
	NoRemove CLSID
	{
		ForceRemove {3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C01} = s 'VideoCapture Class'
		{
			ProgID = s 'Kestrova.VideoCapture.1'
			VersionIndependentProgID = s 'Kestrova.VideoCapture'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			val AppID = s '%APPID%'
			ForceRemove 'Control'
			ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 102'
			'MiscStatus' = s '0'
			{
				'1' = s '%OLEMISC%'
			}
			'TypeLib' = s '{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C02}'
			'Version' = s '1.0'
		}
	}
}
)";

constexpr std::u16string_view kClassKey = u"CLSID\\{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C01}";
constexpr std::u16string_view kAppId = u"{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C05}";

// Names stand here without the percent signs that surround them in a script. One table serves both
// scripts: the AppID script uses only APPID, the class script all three.
const std::array<RegistrarReplacement, 3> kReplacements = {{
    {u"MODULE", u"/opt/kestrova/lib/libKestrova.so"},
    {u"APPID", kAppId},
    {u"OLEMISC", u"131473"},
}};

class Registrar : public kp::test::ScratchRegistry {
 protected:
  // A failed ASSERT returns from this helper only, so the calling test goes on to its own checks.
  void RegisterModule() {
    ASSERT_EQ(KpRegistrarRegister(kAppIdScript, kReplacements), S_OK);
    ASSERT_EQ(KpRegistrarRegister(kClassScript, kReplacements), S_OK);
  }
  // Joins a path under the class key: "ProgID" gives CLSID\{...}\ProgID. With nothing to add, the
  // separator is left out too, since the registry refuses a path that ends in a backslash.
  static std::u16string Class(std::u16string_view sub = {}) {
    return std::u16string(kClassKey) + (sub.empty() ? u"" : u"\\") + std::u16string(sub);
  }
};

TEST_F(Registrar, TheModuleScriptsWriteTheAppIdTheProgIdsAndTheClass) {
  RegisterModule();
  EXPECT_EQ(ReadString(u"AppID\\" + std::u16string(kAppId)), u"Kestrova");
  // The key has a fixed name, and its AppID value leads to the key named by the GUID, so the
  // replacement has to work both as a key name and as data.
  EXPECT_EQ(ReadString(u"AppID\\Kestrova.DLL", u"AppID"), kAppId);

  EXPECT_EQ(ReadString(u"Kestrova.VideoCapture.1"), u"VideoCapture Class");
  EXPECT_EQ(ReadString(u"Kestrova.VideoCapture.1\\CLSID"),
            u"{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C01}");
  EXPECT_EQ(ReadString(u"Kestrova.VideoCapture"), u"VideoCapture Class");
  EXPECT_EQ(ReadString(u"Kestrova.VideoCapture\\CurVer"), u"Kestrova.VideoCapture.1");

  EXPECT_EQ(ReadString(Class()), u"VideoCapture Class");
  EXPECT_EQ(ReadString(Class(), u"AppID"), kAppId);
  EXPECT_EQ(ReadString(Class(u"ProgID")), u"Kestrova.VideoCapture.1");
  EXPECT_EQ(ReadString(Class(u"VersionIndependentProgID")), u"Kestrova.VideoCapture");
  EXPECT_EQ(ReadString(Class(u"InprocServer32")), u"/opt/kestrova/lib/libKestrova.so");
  EXPECT_EQ(ReadString(Class(u"InprocServer32"), u"ThreadingModel"), u"Apartment");
  // A replacement may be a part of a longer string: the text after %MODULE% is kept as written.
  EXPECT_EQ(ReadString(Class(u"ToolboxBitmap32")), u"/opt/kestrova/lib/libKestrova.so, 102");
  EXPECT_EQ(ReadString(Class(u"MiscStatus")), u"0");
  EXPECT_EQ(ReadString(Class(u"MiscStatus\\1")), u"131473");
  EXPECT_EQ(ReadString(Class(u"TypeLib")), u"{3F1D2C4B-8A7E-4B21-9C3D-5E6F7A8B9C02}");
  EXPECT_EQ(ReadString(Class(u"Version")), u"1.0");
  EXPECT_TRUE(KeyExists(Class(u"Programmable")));
  EXPECT_TRUE(KeyExists(Class(u"Control")));
  EXPECT_EQ(ReadString(Class(u"Control")), std::nullopt) << "a bare key has no default value";
}

TEST_F(Registrar, RegisteringTwiceLeavesOneSetAndForceRemoveDropsWhatWasThere) {
  RegisterModule();
  // Taken after the first pass as the reference for the second.
  const std::string once = Dump();
  // Left from an older version of the class: ForceRemove takes it away.
  kp::test::ScopedKey stale;
  // Two levels deep, so that ForceRemove has to take away a whole subtree and not just an empty
  // key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, Class(u"Stale\\Deeper").c_str(), 0, nullptr, 0, 0,
                            nullptr, stale.out(), nullptr),
            ERROR_SUCCESS);
  stale.Reset();
  RegisterModule();
  // Equal dumps show both that the second pass duplicated nothing and that the foreign subkey is
  // gone.
  EXPECT_EQ(Dump(), once);
  EXPECT_FALSE(KeyExists(Class(u"Stale")));
}

TEST_F(Registrar, UnregisteringRemovesTheClassAndProgIdsAndKeepsTheParents) {
  // Another component's keys, under the same parents.
  kp::test::ScopedKey other;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-1111-2222-3333-444444444444}", 0,
                            nullptr, 0, 0, nullptr, other.out(), nullptr),
            ERROR_SUCCESS);
  other.Reset();
  RegisterModule();

  // The replacements are needed here as well: the AppID script names one of its keys by %APPID%,
  // and without the value that key could not be found.
  ASSERT_EQ(KpRegistrarUnregister(kClassScript, kReplacements), S_OK);
  ASSERT_EQ(KpRegistrarUnregister(kAppIdScript, kReplacements), S_OK);
  EXPECT_FALSE(KeyExists(Class()));
  EXPECT_FALSE(KeyExists(u"Kestrova.VideoCapture"));
  EXPECT_FALSE(KeyExists(u"Kestrova.VideoCapture.1"));
  EXPECT_FALSE(KeyExists(u"AppID\\" + std::u16string(kAppId)));
  EXPECT_FALSE(KeyExists(u"AppID\\Kestrova.DLL"));
  EXPECT_TRUE(KeyExists(u"AppID"));
  EXPECT_TRUE(KeyExists(u"CLSID\\{00000000-1111-2222-3333-444444444444}"));
  // The full dump shows what must outlive the module: AppID and CLSID stay because they are marked
  // NoRemove, even though AppID was made by the script itself.
  EXPECT_EQ(Dump(),
            "HKCR\\AppID\nHKCR\\CLSID\nHKCR\\CLSID\\{00000000-1111-2222-3333-444444444444}\n");

  // Again, with nothing left to remove.
  EXPECT_EQ(KpRegistrarUnregister(kClassScript, kReplacements), S_OK);
}

TEST_F(Registrar, KeptKeysLoseTheScriptsValuesAndDeleteKeysGoOnRegistering) {
  // The root may be given by its long name, and the line layout carries no meaning: several values
  // and blocks share a line here.
  constexpr std::u16string_view script =
      uR"(HKEY_CLASSES_ROOT {
    NoRemove Shared = s 'kept default' { val Mine = s 'x' val 'Also mine' = d 7 }
    NoRemove Old { Delete Obsolete }
  })";
  kp::test::ScopedKey key;
  // Obsolete gets a child, so Delete must remove a key that still has subkeys.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Old\\Obsolete\\Child", 0, nullptr, 0, 0, nullptr,
                            key.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Shared", 0, nullptr, 0, 0, nullptr, key.out(), nullptr),
      ERROR_SUCCESS);
  // A value the script does not name, to show that unregistering takes only the script's own
  // values from a kept key.
  ASSERT_EQ(kp::test::SetString(key.get(), u"Theirs", u"y"), ERROR_SUCCESS);
  key.Reset();

  ASSERT_EQ(KpRegistrarRegister(script, {}), S_OK);
  EXPECT_FALSE(KeyExists(u"Old\\Obsolete"));
  EXPECT_EQ(ReadString(u"Shared", u"Mine"), u"x");

  ASSERT_EQ(KpRegistrarUnregister(script, {}), S_OK);
  // The default value of a NoRemove key stays after unregistering; only the values listed with val
  // are taken out.
  EXPECT_EQ(ReadString(u"Shared"), u"kept default");
  EXPECT_EQ(ReadString(u"Shared", u"Mine"), std::nullopt);
  EXPECT_EQ(ReadString(u"Shared", u"Theirs"), u"y");
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Shared", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // With no type, data or size asked for, the call only tells whether the value exists.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Also mine", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(KeyExists(u"Old"));
}

TEST_F(Registrar, QuotesPercentsNumbersAndReplacementsAreTakenLiterally) {
  constexpr std::u16string_view script =
      uR"(HKCR
{
  'It''s %Name%' = s '100%% ''%NAME%'''
  {
    val Number = d '0x20191'
    val Decimal = d 131473
    val Bytes = b '00FF7f'
    %name% = s 'bare'
  }
})";
  // The value brings quotes, braces and percent signs of its own.
  const std::array<RegistrarReplacement, 1> replacements = {{{u"NAME", u"a'b {%X%}"}}};
  // The names %Name%, %NAME% and %name% all find NAME, so case does not matter. The inserted text
  // is not scanned again: its %X% would otherwise be an unknown replacement and its quote would
  // end the string.
  ASSERT_EQ(KpRegistrarRegister(script, replacements), S_OK);
  const std::u16string key = u"It's a'b {%X%}";
  // Traced: 100%% gives 100%, each doubled quote gives one quote, and %NAME% between them gives
  // a'b {%X%}.
  EXPECT_EQ(ReadString(key), u"100% 'a'b {%X%}'");
  // The unquoted %name% stays one key name although its value holds a space, a quote and braces.
  EXPECT_EQ(ReadString(key + u"\\a'b {%X%}"), u"bare");

  kp::test::ScopedKey handle;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, handle.out()),
            ERROR_SUCCESS);
  DWORD type = 0, number = 0, size = 4;
  ASSERT_EQ(RegQueryValueExW(handle.get(), u"Number", nullptr, &type,
                             reinterpret_cast<BYTE*>(&number), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // The same number as the decimal value below: 2 * 65536 + 401 = 131473. One is read from quoted
  // hex, the other from bare decimal.
  EXPECT_EQ(number, 0x20191u);
  ASSERT_EQ(RegQueryValueExW(handle.get(), u"Decimal", nullptr, &type,
                             reinterpret_cast<BYTE*>(&number), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 131473u);
  BYTE bytes[8] = {};
  size = sizeof(bytes);
  ASSERT_EQ(RegQueryValueExW(handle.get(), u"Bytes", nullptr, &type, bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  // Two digits make a byte, in either case, so 00FF7f gives three bytes.
  EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), (std::vector<BYTE>{0x00, 0xFF, 0x7F}));
}

// Each fault sits at a border of the grammar. 4294967296 is one more than a DWORD holds, ABC has
// half a byte too many, and 50% opens a replacement that never closes, because a literal percent
// sign is written twice.
TEST_F(Registrar, AScriptThatDoesNotReadWritesNothing) {
  struct Case {
    const char* what;
    std::u16string_view script;
  };
  // Each would write a key before its fault if scripts ran as they were read.
  const Case cases[] = {
      {"unterminated quote", u"HKCR { First { } 'Second = s 'x' }"},
      {"unterminated quote at the end", u"HKCR { First 'Second }"},
      {"missing close brace", u"HKCR { First { Second }"},
      {"extra close brace", u"HKCR { First } }"},
      {"missing open brace", u"HKCR First"},
      {"val without =", u"HKCR { First { val Name s 'x' } }"},
      {"val without a name", u"HKCR { First { val = s 'x' } }"},
      {"val with an empty name", u"HKCR { First { val '' = s 'x' } }"},
      {"= without a value", u"HKCR { First = s }"},
      {"unknown type", u"HKCR { First = q 'x' }"},
      {"unquoted string", u"HKCR { First = s bare }"},
      {"unknown replacement", u"HKCR { First { } '%NOPE%' }"},
      {"unterminated replacement", u"HKCR { First { } '50%' }"},
      {"bad number", u"HKCR { First { } Second = d '12x' }"},
      {"number too big", u"HKCR { First { } Second = d 4294967296 }"},
      {"negative number", u"HKCR { First { } Second = d -1 }"},
      {"odd binary", u"HKCR { First { } Second = b 'ABC' }"},
      {"unknown root", u"HKCR { First } HKLM { Software }"},
      {"no root", u"First { Second }"},
      {"empty script", u""},
      {"garbage", u"\x01\x02 ))(( = = '"},
      {"key name with a backslash", u"HKCR { First { } 'A\\B' }"},
      {"empty key name", u"HKCR { First { } '' }"},
      {"flag without a name", u"HKCR { First { } ForceRemove }"},
  };
  // Holds one name, so %NOPE% fails as a name missing from a filled table and not because there is
  // no table.
  const std::array<RegistrarReplacement, 1> replacements = {{{u"KNOWN", u"k"}}};
  // Something already there, so that "nothing written" is visible in the file.
  ASSERT_EQ(KpRegistrarRegister(u"HKCR { Existing = s 'x' }", {}), S_OK);
  const std::string before = ReadBytes(path());
  for (const auto& c : cases) {
    EXPECT_EQ(KpRegistrarRegister(c.script, replacements), DISP_E_EXCEPTION) << c.what;
    // Unregistering parses the whole script first as well, so a bad script removes nothing either.
    EXPECT_EQ(KpRegistrarUnregister(c.script, replacements), DISP_E_EXCEPTION) << c.what;
    EXPECT_EQ(ReadBytes(path()), before) << c.what;
  }
}

TEST_F(Registrar, ARegistryFailureMidwayLeavesTheRegistryAsItWas) {
  ASSERT_EQ(KpRegistrarRegister(u"HKCR { Existing = s 'x' }", {}), S_OK);
  const std::string before = ReadBytes(path());
  // The script reads; the registry refuses its last value, a name longer
  // than a value name may be, after the keys before it were made.
  const std::u16string script = u"HKCR { First = s 'one' { Inner } NoRemove Existing { val '" +
                                std::u16string(16384, u'n') + u"' = s 'too long' } }";
  // The registry's own code comes back as an HRESULT, which sets this apart from DISP_E_EXCEPTION
  // for a script that does not read.
  EXPECT_EQ(KpRegistrarRegister(script, {}), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  // First, its default value and Inner all come before the refused value, so they must have been
  // undone together.
  EXPECT_EQ(ReadBytes(path()), before);
  EXPECT_FALSE(kp::test::KeyExists(u"First"));
}

TEST_F(Registrar, ARegistryFailureIsItsHResult) {
  // The registry makes its folder only on the first change, and a file stream does not make
  // folders, so the test has to.
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  {
    // The inner block closes the stream, so the bytes are in the file before the registry opens
    // it.
    std::ofstream out(path(), std::ios::binary);
    out << "not a registry";
  }
  EXPECT_EQ(KpRegistrarRegister(kAppIdScript, kReplacements), HRESULT_FROM_WIN32(ERROR_BADDB));
  // ERROR_BADDB is 1009, or 0x3F1; the macro adds the failure bit and the Win32 facility 7, which
  // gives 0x800703F1.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BADDB), MakeHResult(0x800703F1u));
  EXPECT_EQ(KpRegistrarUnregister(kAppIdScript, kReplacements), HRESULT_FROM_WIN32(ERROR_BADDB));
  EXPECT_EQ(ReadBytes(path()), "not a registry");
}

}  // namespace
