// The profile manager: a profile's text in, a profile with its name out;
// text it cannot read is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"

namespace kp {
namespace {

const char16_t* kSoundAndVideo =
    u"<profile name=\"Video 320 x 240, 10 fps\">"
    u"<streamconfig inputname=\"Audio409\" codec=\"wmav2\" bitrate=\"48000\">"
    u"<sound channels=\"2\" samplespersecond=\"44100\"/></streamconfig>"
    u"<streamconfig inputname=\"Video409\" codec=\"wmv2\" bitrate=\"268000\">"
    u"<video width=\"320\" height=\"240\" frameduration=\"1000000\"/></streamconfig>"
    u"</profile>";

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one; a failure is recorded and the calling test goes on.
ComPtr<IWMProfileManager> MakeManager() {
  ComPtr<IWMProfileManager> manager;
  EXPECT_EQ(WMCreateProfileManager(manager.GetAddressOf()), S_OK);
  return manager;
}

// Asks twice: a null buffer gets the length, terminator included, then a buffer of exactly that
// length gets the text. The '?' filling makes a terminator that was not written show up in the
// check on the last character. That character is then dropped, so callers can compare with plain
// literals. The length must be at least 1, since back() and pop_back() need a character.
std::u16string NameOf(IWMProfile* profile) {
  DWORD length = 0;
  EXPECT_EQ(profile->GetName(nullptr, &length), S_OK);
  std::u16string name(length, u'?');
  EXPECT_EQ(profile->GetName(name.data(), &length), S_OK);
  EXPECT_EQ(name.back(), u'\0');
  name.pop_back();
  return name;
}

TEST(ProfileManager, NamesTheProfileWithTheLengthThenBufferProtocol) {
  ComPtr<IWMProfileManager> manager = MakeManager();
  ComPtr<IWMProfile> profile;
  ASSERT_EQ(manager->LoadProfileByData(kSoundAndVideo, profile.GetAddressOf()), S_OK);
  DWORD length = 0;
  ASSERT_EQ(profile->GetName(nullptr, &length), S_OK);
  // The name has 23 characters, so 24 is expected.
  EXPECT_EQ(length, std::u16string(u"Video 320 x 240, 10 fps").size() + 1);  // terminator counted
  // One character short: refused, the needed length written back, the
  // buffer untouched.
  std::u16string small(length - 1, u'#');
  // Passes 23 where 24 are needed. The call must change this variable back to 24, so it starts out
  // different from the answer expected.
  DWORD smallLength = length - 1;
  EXPECT_EQ(profile->GetName(small.data(), &smallLength), E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(smallLength, length);
  // Comparing the whole buffer also catches a truncated copy, which an error code alone would not
  // reveal.
  EXPECT_EQ(small, std::u16string(length - 1, u'#'));
  EXPECT_EQ(NameOf(profile.Get()), u"Video 320 x 240, 10 fps");
  // A null buffer is a valid question only together with a length to answer into; without both
  // there is nowhere to put the result.
  EXPECT_EQ(profile->GetName(nullptr, nullptr), E_POINTER);
}

// Covers two conversions at once: the ü must survive the way through the XML parser and back to
// UTF-16, and the entity &amp; must come out as the single character it stands for.
TEST(ProfileManager, NamesCarryTextBeyondAscii) {
  ComPtr<IWMProfileManager> manager = MakeManager();
  ComPtr<IWMProfile> profile;
  ASSERT_EQ(manager->LoadProfileByData(
                u"<profile name=\"Ton für Musik &amp; Sprache, 48 kb/s\">"
                u"<streamconfig inputname=\"Audio1\" codec=\"wmav2\" bitrate=\"48000\">"
                u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig></profile>",
                profile.GetAddressOf()),
            S_OK);
  EXPECT_EQ(NameOf(profile.Get()), u"Ton für Musik & Sprache, 48 kb/s");
}

TEST(ProfileManager, RefusesTextItCannotRead) {
  // A complete, readable stream. The cases built around it can therefore only fail for what
  // surrounds it, which the load at the end of the test confirms.
  const std::u16string sound =
      u"<streamconfig inputname=\"Audio1\" codec=\"wmav2\" bitrate=\"32000\">"
      u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig>";
  // The text is an owning string because several cases are joined at run time. Many cases are a
  // readable profile with one thing broken. The huge width, 99999999999, is beyond 32 bits (at
  // most 4294967295), so a reader that let the number wrap or cut it short would wrongly accept
  // it.
  struct Case {
    const char* what;
    std::u16string text;
  } cases[] = {
      {"empty", u""},
      {"not XML", u"a profile"},
      {"ill-formed", u"<profile name=\"x\">" + sound},
      {"another element", u"<PRX name=\"x\">" + sound + u"</PRX>"},
      {"two profiles",
       u"<profile name=\"x\">" + sound + u"</profile><profile name=\"y\">" + sound + u"</profile>"},
      {"no name", u"<profile>" + sound + u"</profile>"},
      {"no stream", u"<profile name=\"x\"/>"},
      {"no input name",
       u"<profile name=\"x\"><streamconfig codec=\"wmav2\" bitrate=\"1\">"
       u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"unknown codec",
       u"<profile name=\"x\"><streamconfig inputname=\"Audio1\" codec=\"mp3\" bitrate=\"1\">"
       u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"video codec for sound",
       u"<profile name=\"x\"><streamconfig inputname=\"Audio1\" codec=\"wmv2\" bitrate=\"1\">"
       u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"no bit rate",
       u"<profile name=\"x\"><streamconfig inputname=\"Audio1\" codec=\"wmav2\">"
       u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"channels not a number",
       u"<profile name=\"x\"><streamconfig inputname=\"Audio1\" codec=\"wmav2\" bitrate=\"1\">"
       u"<sound channels=\"two\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"no channels",
       u"<profile name=\"x\"><streamconfig inputname=\"Audio1\" codec=\"wmav2\" bitrate=\"1\">"
       u"<sound channels=\"0\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"rate with a tail",
       u"<profile name=\"x\"><streamconfig inputname=\"Audio1\" codec=\"wmav2\" bitrate=\"1\">"
       u"<sound channels=\"1\" samplespersecond=\"22050Hz\"/></streamconfig></profile>"},
      {"no frame duration",
       u"<profile name=\"x\"><streamconfig inputname=\"Video1\" codec=\"wmv2\" bitrate=\"1\">"
       u"<video width=\"320\" height=\"240\" frameduration=\"0\"/></streamconfig></profile>"},
      {"huge width",
       u"<profile name=\"x\"><streamconfig inputname=\"Video1\" codec=\"wmv1\" bitrate=\"1\">"
       u"<video width=\"99999999999\" height=\"240\" frameduration=\"1000000\"/>"
       u"</streamconfig></profile>"},
      {"sound figures under a video codec",
       u"<profile name=\"x\"><streamconfig inputname=\"Video1\" codec=\"wmv2\" bitrate=\"1\">"
       u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig></profile>"},
      {"one input name for sound and video",
       u"<profile name=\"x\">" + sound +
           u"<streamconfig inputname=\"Audio1\" codec=\"wmv2\" bitrate=\"1\">"
           u"<video width=\"320\" height=\"240\" frameduration=\"1000000\"/></streamconfig>"
           u"</profile>"},
  };
  // One manager serves all the cases, so anything a refused text left behind in it would spoil the
  // good load that follows the loop.
  ComPtr<IWMProfileManager> manager = MakeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a non-null dummy, so that finding null afterwards proves the call cleared it. It
    // is a raw pointer because a ComPtr would try to release the dummy address.
    IWMProfile* profile = reinterpret_cast<IWMProfile*>(0x1);
    // Empty text counts as unreadable and gets E_INVALIDARG like the rest; only a null text
    // pointer gets E_POINTER.
    EXPECT_EQ(manager->LoadProfileByData(c.text.c_str(), &profile), E_INVALIDARG);
    EXPECT_EQ(profile, nullptr);
  }
  // The same manager still reads good text afterwards.
  ComPtr<IWMProfile> profile;
  // The joined string is a temporary that lives until the end of the full expression, so its
  // c_str() stays valid throughout the call.
  EXPECT_EQ(manager->LoadProfileByData((u"<profile name=\"ok\">" + sound + u"</profile>").c_str(),
                                       profile.GetAddressOf()),
            S_OK);
}

TEST(ProfileManager, NullArgumentsAnswerEPointer) {
  ComPtr<IWMProfileManager> manager = MakeManager();
  // The text is good here, so the missing out pointer alone causes the refusal.
  EXPECT_EQ(manager->LoadProfileByData(kSoundAndVideo, nullptr), E_POINTER);
  IWMProfile* profile = reinterpret_cast<IWMProfile*>(0x1);
  EXPECT_EQ(manager->LoadProfileByData(nullptr, &profile), E_POINTER);
  // The out pointer is cleared even when the text pointer is what was wrong, so a caller never
  // keeps a stale value.
  EXPECT_EQ(profile, nullptr);
  EXPECT_EQ(WMCreateProfileManager(nullptr), E_POINTER);
  // A null first argument is accepted when a writer session creates its writer; the null second
  // one is what is refused.
  EXPECT_EQ(WMCreateWriter(nullptr, nullptr), E_POINTER);
}

TEST(ProfileManager, ProfileAnswersItsInterfacesOnly) {
  ComPtr<IWMProfileManager> manager = MakeManager();
  ComPtr<IWMProfile> profile;
  ASSERT_EQ(manager->LoadProfileByData(kSoundAndVideo, profile.GetAddressOf()), S_OK);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(profile.As(&unknown, IID_IUnknown), S_OK);
  // An interface that belongs to another kind of object must be refused, not answered with a
  // pointer of the wrong type.
  ComPtr<IWMWriter> notAWriter;
  EXPECT_EQ(profile.As(&notAWriter, IID_IWMWriter), E_NOINTERFACE);
  ComPtr<IWMProfileManager> same;
  EXPECT_EQ(manager.As(&same, IID_IWMProfileManager), S_OK);
}

}  // namespace
}  // namespace kp
