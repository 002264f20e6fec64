// The registry: a tree of keys with named, typed values, kept in one file per
// user, reached through the Win32-shaped calls below. Only HKEY_CLASSES_ROOT
// exists; the other predefined roots answer ERROR_INVALID_HANDLE.
//
// Where the file lives: $KESTROVA_REGISTRY when set, else
// $XDG_DATA_HOME/kestrova/registry, else $HOME/.local/share/kestrova/registry;
// KpSetRegistryPath overrides all three until it is called with null. A
// missing file is an empty registry; the first change creates it (mode 0600)
// and its folders (mode 0700). A file that does not start with the magic line
// or does not parse is not a registry: every call that reads or changes it
// answers ERROR_BADDB and the file is never written.
//
// A symbolic link at the file's place is followed to the end of its chain:
// the file it names is the one read and replaced, the link stays a link, and
// the lock file lies beside that file, so that every name of one registry
// shares one lock.
//
// Every call may come from any thread and any number of processes. A change
// takes an exclusive lock (flock on "<file>.lock"), reloads the file when it
// changed since it was read, applies the change and replaces the file
// atomically (temporary file in the same folder, fsync, rename, fsync of the
// folder): a reader sees the old registry or the new one, never a part. A
// full disk leaves the old file in place and answers ERROR_DISK_FULL; any
// other write error ERROR_WRITE_FAULT. Reads take a shared lock and reload
// when the file's identity (device, inode, size, times) changed.
//
// Several calls become one change through a transaction (below): the
// exclusive lock is held from the reading of the file to its one rename, so
// another process's change comes wholly before or wholly after it.
//
// Why a call failed, when the file was the reason (not a registry, cannot be
// read, locked or written), is told by KpLastRegistryError in one line that
// names the file, and for a damaged file the line and what is wrong there:
// "/home/u/.local/share/kestrova/registry:12: a value without a key". An
// empty file is no registry either (a registry has at least its magic line,
// the root and the end line), so it is refused and kept like any other.
//
// Key names are compared with ASCII case folding and keep the case they were
// created with; subkey paths separate names with backslashes. A name is 1 to
// 255 characters, a path at most 512 keys deep; an empty name inside a path
// (leading, doubled or trailing backslash) is ERROR_INVALID_PARAMETER. A null
// or empty subkey means the key itself. Enumeration lists subkeys and values
// sorted by their folded names, the default value (empty name) first.
//
// A handle names its key by path, so it stays valid when the file is reloaded;
// once the key is deleted (by this process or another) calls through it
// answer ERROR_KEY_DELETED. RegDeleteKeyW refuses a key that has subkeys with
// ERROR_ACCESS_DENIED, as the original platform does; RegDeleteTreeW removes
// a whole subtree.
#pragma once

#include <cstdint>
#include <string>

#include "../../../include/kestrova/Registry.h"
#include "../../../include/kestrova/Types.h"

struct KpRegistryKey;
struct FILETIME;
using HKEY = KpRegistryKey*;
using PHKEY = HKEY*;
using LSTATUS = int32_t;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
inline constexpr LSTATUS ERROR_WRITE_FAULT = 29;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_DISK_FULL = 112;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_BADDB = 1009;  // the file is not a registry
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;
inline constexpr LSTATUS ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr LSTATUS ERROR_TRANSACTION_NOT_ACTIVE = 6701;
inline constexpr LSTATUS ERROR_TRANSACTION_ALREADY_ABORTED = 6704;

// HRESULT_FROM_WIN32: the failure HRESULT of a system error code.
constexpr HRESULT HRESULT_FROM_WIN32(LSTATUS code) {
  return code <= 0 ? static_cast<HRESULT>(code)
                   : MakeHResult(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

// Value types. Any other type number is stored and answered as raw bytes.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;         // UTF-16 text, its NUL counted in bytes
inline constexpr DWORD REG_EXPAND_SZ = 2;  // as REG_SZ; nothing is expanded
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;  // exactly 4 bytes, little-endian

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access rights are accepted and not enforced: the file belongs to the user.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

KP_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCOLESTR lpSubKey, DWORD Reserved, LPOLESTR lpClass,
                               DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                               PHKEY phkResult, DWORD* lpdwDisposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
KP_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCOLESTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult);
// Closing a predefined root does nothing and succeeds.
KP_API LSTATUS RegCloseKey(HKEY hKey);

// A null or empty value name is the key's default value.
KP_API LSTATUS RegSetValueExW(HKEY hKey, LPCOLESTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData);
// With lpData null, *lpcbData receives the size. With a buffer too small the
// call answers ERROR_MORE_DATA, writes nothing into the buffer and sets
// *lpcbData to the size needed. ERROR_FILE_NOT_FOUND for a missing value.
KP_API LSTATUS RegQueryValueExW(HKEY hKey, LPCOLESTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                                BYTE* lpData, DWORD* lpcbData);
KP_API LSTATUS RegDeleteValueW(HKEY hKey, LPCOLESTR lpValueName);

// Deletes a key without subkeys (its values go with it).
KP_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCOLESTR lpSubKey);
// Deletes the subkey and everything under it; with lpSubKey null, deletes
// every subkey and value of hKey and keeps hKey itself.
KP_API LSTATUS RegDeleteTreeW(HKEY hKey, LPCOLESTR lpSubKey);

// *lpcchName: the buffer's size in characters on entry, the name's length
// without its NUL on success. ERROR_MORE_DATA when the name and its NUL do not
// fit (*lpcchName then holds the name's length without the NUL);
// ERROR_NO_MORE_ITEMS past the last subkey. Class and time are not kept
// (class empty, time zero).
KP_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPOLESTR lpName, DWORD* lpcchName,
                             DWORD* lpReserved, LPOLESTR lpClass, DWORD* lpcchClass,
                             FILETIME* lpftLastWriteTime);
// The name as for RegEnumKeyExW, the data as for RegQueryValueExW; either
// one too small answers ERROR_MORE_DATA with both sizes set.
KP_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPOLESTR lpValueName, DWORD* lpcchValueName,
                             DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
// Counts and longest lengths (characters without the NUL; data in bytes).
// Every out pointer may be null.
KP_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPOLESTR lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                                DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                                DWORD* lpcValues, DWORD* lpcbMaxValueNameLen,
                                DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                                FILETIME* lpftLastWriteTime);

// Transactions. KpRegistryBeginTransaction takes the registry's exclusive
// lock and reads the file; from then until the transaction ends, this
// thread's registry calls read and change that copy, and nothing is written.
// Other threads' calls wait for the end, other processes' for the lock.
// KpRegistryCommitTransaction writes what changed in one atomic replacement
// and answers how that went (a failed write leaves the old file, as for any
// change); KpRegistryRollbackTransaction drops every change and leaves the
// file as it was. Either one releases the lock.
//
// Begin inside this thread's open transaction joins it: only the outermost
// Commit writes, and a Rollback of a joined one dooms the whole, whose
// outermost Commit then rolls back and answers
// ERROR_TRANSACTION_ALREADY_ABORTED. Begin answers the file's failure
// (ERROR_BADDB for a file that is no registry) and then opens nothing;
// Commit and Rollback without a transaction answer
// ERROR_TRANSACTION_NOT_ACTIVE. A transaction stays on its thread: while it
// is open, that thread must not wait for another thread that uses the
// registry. KpSetRegistryPath inside a transaction takes effect at its end.
[[nodiscard]] KP_API LSTATUS KpRegistryBeginTransaction();
[[nodiscard]] KP_API LSTATUS KpRegistryCommitTransaction();
KP_API LSTATUS KpRegistryRollbackTransaction();

namespace kp {

// A transaction rolled back when it goes out of scope uncommitted.
class RegistryTransaction {
 public:
  RegistryTransaction() = default;
  ~RegistryTransaction() {
    if (open_) KpRegistryRollbackTransaction();
  }
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  [[nodiscard]] LSTATUS Begin() {
    const LSTATUS status = KpRegistryBeginTransaction();
    open_ = status == ERROR_SUCCESS;
    return status;
  }
  [[nodiscard]] LSTATUS Commit() {
    open_ = false;
    return KpRegistryCommitTransaction();
  }

 private:
  bool open_ = false;
};

// A key handle closed when it goes out of scope.
class ScopedRegistryKey {
 public:
  ScopedRegistryKey() = default;
  ~ScopedRegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  ScopedRegistryKey(const ScopedRegistryKey&) = delete;
  ScopedRegistryKey& operator=(const ScopedRegistryKey&) = delete;
  // For a call that opens or creates the key.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace kp
