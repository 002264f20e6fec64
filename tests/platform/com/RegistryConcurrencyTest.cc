// Threads of one process sharing the registry while one of them runs
// transactions: the others wait for each one to end, see it whole or not at
// all, and lose none of their own changes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ScratchRegistry.h"
#include "platform/com/Registry.h"

namespace {

using kp::test::ScopedKey;
using kp::test::SetString;

class RegistryConcurrency : public kp::test::ScratchRegistry {};

constexpr int kGroupSize = 10;

// The number of subkeys of HKCR\Group, read in one call; -1 when there is no
// such key.
int GroupSize() {
  ScopedKey group;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Group", 0, KEY_READ, group.out()) != ERROR_SUCCESS)
    return -1;
  DWORD subKeys = 0;
  // The key may go between the open and this call: a whole step, too.
  const LSTATUS status = RegQueryInfoKeyW(group.get(), nullptr, nullptr, nullptr, &subKeys, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_KEY_DELETED) return -1;
  return status == ERROR_SUCCESS ? static_cast<int>(subKeys) : -2;
}

TEST_F(RegistryConcurrency, ThreadsSeeAnotherThreadsTransactionsWholeAndKeepTheirOwnChanges) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // Each round makes the whole group in one transaction, then removes it in
  // another, then makes a key it rolls back.
  std::thread transactions([&] {
    for (int round = 0; round < 40; ++round) {
      if (KpRegistryBeginTransaction() != ERROR_SUCCESS) ++failures;
      for (int k = 0; k < kGroupSize; ++k) {
        ScopedKey key;
        const std::u16string name = u"Group\\" + kp::Utf8ToUtf16(std::to_string(k));
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, 0, nullptr, key.out(),
                            nullptr) != ERROR_SUCCESS)
          ++failures;
      }
      if (KpRegistryCommitTransaction() != ERROR_SUCCESS) ++failures;

      if (KpRegistryBeginTransaction() != ERROR_SUCCESS) ++failures;
      if (RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Group") != ERROR_SUCCESS) ++failures;
      if (KpRegistryCommitTransaction() != ERROR_SUCCESS) ++failures;

      kp::RegistryTransaction dropped;
      if (dropped.Begin() != ERROR_SUCCESS) ++failures;
      ScopedKey rolled;
      if (RegCreateKeyExW(HKEY_CLASSES_ROOT, u"RolledBack", 0, nullptr, 0, 0, nullptr, rolled.out(),
                          nullptr) != ERROR_SUCCESS)
        ++failures;
    }
    done = true;
  });

  std::atomic<int> partial{0}, rolledBackSeen{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const int size = GroupSize();
        if (size != -1 && size != kGroupSize) ++partial;
        if (kp::test::KeyExists(u"RolledBack")) ++rolledBackSeen;
        ++reads;
      }
    });
  }

  // A thread with plain changes of its own beside the transactions.
  constexpr int kPlainWrites = 60;
  std::thread plain([&] {
    for (int i = 0; i < kPlainWrites; ++i) {
      const std::u16string name = kp::Utf8ToUtf16("v" + std::to_string(i));
      if (SetString(HKEY_CLASSES_ROOT, name.c_str(), name) != ERROR_SUCCESS) ++failures;
    }
  });

  transactions.join();
  plain.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_EQ(rolledBackSeen, 0);
  EXPECT_GT(reads, 0);

  Reload();  // from the file
  EXPECT_EQ(GroupSize(), -1);
  EXPECT_FALSE(kp::test::KeyExists(u"RolledBack"));
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, DWORD{kPlainWrites}) << "no plain change was lost to a transaction";
}

}  // namespace
