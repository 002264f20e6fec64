// The storage kept in memory: named streams that keep what was written
// through them, and the refusals a container meets.
#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/com/Persist.h"

namespace kp {
namespace {

TEST(MemoryStorage, KeepsNamedStreamsAndRefusesWhatItCannotDo) {
  ComPtr<IStorage> storage;
  ASSERT_EQ(KpCreateMemoryStorage(storage.GetAddressOf()), S_OK);
  const DWORD create = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  {
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(u"Contents", create, 0, 0, stream.GetAddressOf()), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write("abcdef", 6, &written), S_OK);
  }
  // What was written is read back from the start by a later open.
  ComPtr<IStream> again;
  ASSERT_EQ(storage->OpenStream(u"Contents", nullptr, STGM_READ, 0, again.GetAddressOf()), S_OK);
  char read[8] = {};
  ULONG count = 0;
  EXPECT_EQ(again->Read(read, 8, &count), S_FALSE);
  EXPECT_EQ(count, 6u);
  EXPECT_STREQ(read, "abcdef");

  // STGM_CREATE empties an element; without it the element is kept.
  ComPtr<IStream> refused;
  EXPECT_EQ(storage->CreateStream(u"Contents", STGM_READWRITE, 0, 0, refused.GetAddressOf()),
            STG_E_FILEALREADYEXISTS);
  EXPECT_FALSE(refused);
  ComPtr<IStream> emptied;
  ASSERT_EQ(storage->CreateStream(u"Contents", create, 0, 0, emptied.GetAddressOf()), S_OK);
  STATSTG stat{};
  ASSERT_EQ(emptied->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 0u);

  struct Case {
    const char16_t* name;
    HRESULT open;
  } cases[] = {
      {u"Missing", STG_E_FILENOTFOUND},
      {u"contents", STG_E_FILENOTFOUND},  // names are exact
      {u"", STG_E_INVALIDNAME},
      {u"A name of thirty-two characters!", STG_E_INVALIDNAME},
  };
  for (const Case& c : cases) {
    ComPtr<IStream> stream;
    EXPECT_EQ(storage->OpenStream(c.name, nullptr, STGM_READ, 0, stream.GetAddressOf()), c.open);
    EXPECT_FALSE(stream);
  }
  EXPECT_EQ(storage->OpenStream(nullptr, nullptr, STGM_READ, 0, again.ReleaseAndGetAddressOf()),
            STG_E_INVALIDPOINTER);

  ComPtr<IStorage> nested;
  EXPECT_EQ(storage->CreateStorage(u"Sub", create, 0, 0, nested.GetAddressOf()),
            STG_E_INVALIDFUNCTION);
  EXPECT_EQ(storage->RenameElement(u"Contents", u"Other"), S_OK);
  EXPECT_EQ(storage->DestroyElement(u"Contents"), STG_E_FILENOTFOUND);
  EXPECT_EQ(storage->DestroyElement(u"Other"), S_OK);
}

}  // namespace
}  // namespace kp
