// The profile list through IVideoCapture, with catalogues the tests write
// themselves into a Windows directory of their own.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/Automation.h"
#include "platform/media/MediaTestSupport.h"
#include "platform/media/WindowsDirectory.h"
#include "support/ControlHarness.h"
#include "support/LogCapture.h"
#include "wmv/WmvBroadcaster.h"

namespace kestrova {
namespace {

// Builds small profile catalogues as XML text, writes them as WMSysPr9.prx into a scratch folder
// and makes that folder the Windows directory, so that a control constructed afterwards takes its
// profile list from them. The string helpers nest: streams go into a profile, profiles into a
// catalogue, and the fixture's Start puts the catalogue in place. The directory must be set before
// the control is constructed, because the list is read during construction. The tests then compare
// the list, the selection and the selected profile's figures, as IVideoCapture and the recorder
// answer them, with what was written.
std::string SoundStream(const std::string& input, int channels, int rate) {
  return "<streamconfig inputname=\"" + input +
         "\" codec=\"wmav2\" bitrate=\"32000\">"
         "<sound channels=\"" +
         std::to_string(channels) + "\" samplespersecond=\"" + std::to_string(rate) +
         "\"/></streamconfig>";
}

// The duration is the time of one frame in units of 100 ns, from which the control derives its
// rate: 1'000'000 gives 10 frames a second, 500'000 gives 20.
std::string VideoStream(const std::string& input, int width, int height, long duration) {
  return "<streamconfig inputname=\"" + input +
         "\" codec=\"wmv2\" bitrate=\"250000\">"
         "<video width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" frameduration=\"" +
         std::to_string(duration) + "\"/></streamconfig>";
}

// Name and streams go into the text unescaped, so a caller that wants an ampersand in a name must
// pass it as an XML entity.
std::string Profile(const std::string& name, const std::string& streams) {
  return "<profile name=\"" + name + "\">" + streams + "</profile>";
}

// The input name "Audio409" is what qualifies the profile for the list; a profile with the video
// stream alone would be left out.
std::string VideoProfile(const std::string& name, int width, int height, long duration,
                         int channels = 2, int rate = 44100) {
  return Profile(name, SoundStream("Audio409", channels, rate) +
                           VideoStream("Video409", width, height, duration));
}

// An empty vector still gives a well-formed document, a PRX root without profiles.
std::string Catalogue(const std::vector<std::string>& profiles) {
  std::string text = "<?xml version=\"1.0\"?>\n<PRX>\n";
  for (const std::string& profile : profiles) text += "  " + profile + "\n";
  return text + "</PRX>\n";
}

// `count` qualifying profiles named "Profile 0", "Profile 1", ...
std::string NumberedCatalogue(int count) {
  std::vector<std::string> profiles;
  // The width grows by 2 with each profile, so the figures alone tell which one is selected:
  // profile 38 is 160 + 2 * 38 = 236 wide.
  for (int i = 0; i < count; ++i)
    profiles.push_back(VideoProfile("Profile " + std::to_string(i), 160 + 2 * i, 120, 1'000'000));
  return Catalogue(profiles);
}

class ProfilesTest : public testing::Test {
 protected:
  // The control goes first, while its directory is still the scratch folder; then the default
  // directory is restored, so that later tests find the shipped catalogue again.
  ~ProfilesTest() override {
    harness.reset();
    KpSetWindowsDirectory(nullptr);
  }

  // A control whose Windows directory holds `catalogue` (none when null).
  IVideoCapture* Start(const char* catalogue) {
    harness.reset();
    // With null nothing is written, but a file left by an earlier Start in the same test stays and
    // would be read. A test that wants a missing file must run that case first or remove the file.
    if (catalogue != nullptr) test::WriteFile(folder, "WMSysPr9.prx", catalogue);
    // Must come before the harness is made: the control reads the catalogue while it is
    // constructed.
    KpSetWindowsDirectory(folder.path().c_str());
    harness = std::make_unique<test::ControlHarness>();
    // The harness keeps the control; the pointer is good only until the next Start or reset of the
    // harness.
    return harness->control;
  }
  IVideoCapture* Start(const std::string& catalogue) { return Start(catalogue.c_str()); }

  IVideoCapture* v() { return harness->control; }

  // Calls any getter of a LONG through a member pointer. The odd starting value shows up in a
  // comparison when a getter answers S_OK without writing, which a start at 0 would hide where 0
  // is expected.
  LONG Long(HRESULT (IVideoCapture::*get)(LONG*)) {
    LONG value = -12345;
    EXPECT_EQ((v()->*get)(&value), S_OK);
    return value;
  }
  LONG Index() { return Long(&IVideoCapture::get_ProfileIndex); }
  LONG Count() { return Long(&IVideoCapture::get_ProfileCount); }
  double FrameRate() {
    // No profile has a negative rate, so a getter that writes nothing is noticed here too.
    double rate = -1;
    EXPECT_EQ(v()->get_ProfileVideoFrameRate(&rate), S_OK);
    return rate;
  }
  // The selected name; "<null>" for the null string.
  std::string Name() {
    BSTR name = nullptr;
    EXPECT_EQ(v()->get_ProfileName(&name), S_OK);
    const std::string text = name != nullptr ? kp::Utf16ToUtf8(kp::BstrView(name)) : "<null>";
    SysFreeString(name);
    return text;
  }
  std::string NameAt(LONG index) {
    // A pointer that is neither null nor a string: "<null>" can come out only if the call itself
    // stored null. SysFreeString accepts that null below.
    BSTR name = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(v()->GetProfileName(index, &name), S_OK);
    const std::string text = name != nullptr ? kp::Utf16ToUtf8(kp::BstrView(name)) : "<null>";
    SysFreeString(name);
    return text;
  }
  struct Figures {
    LONG width, height;
    double rate;
    LONG channels, samplesPerSec;
  };
  // The initializers follow the order of the fields in Figures; change one and the other must
  // change with it.
  Figures Read() {
    return {Long(&IVideoCapture::get_ProfileVideoWidth),
            Long(&IVideoCapture::get_ProfileVideoHeight), FrameRate(),
            Long(&IVideoCapture::get_ProfileAudioChannels),
            Long(&IVideoCapture::get_ProfileAudioSamplePerSec)};
  }

  // Declared before the harness and so destroyed after it: the folder outlasts the control that
  // reads from it.
  test::ScratchFolder folder;
  std::unique_ptr<test::ControlHarness> harness;
};

// The default index counts from 0 and is clamped to the last entry: 39 profiles just reach 38, 20
// give 19, and a single one gives 0.
TEST_F(ProfilesTest, ConstructionListsTheCatalogueAndSelectsEntry38) {
  struct Case {
    int profiles;
    LONG index;
  } cases[] = {{60, 38}, {39, 38}, {20, 19}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profiles);
    Start(NumberedCatalogue(c.profiles));
    EXPECT_EQ(Count(), c.profiles);
    EXPECT_EQ(Index(), c.index);
    EXPECT_EQ(Name(), "Profile " + std::to_string(c.index));
    EXPECT_EQ(Read().width, 160 + 2 * c.index);
    // Both writers read the same list and made the same selection.
    EXPECT_EQ(harness->control->Recorder()->ProfileCount(), c.profiles);
    EXPECT_EQ(harness->control->Recorder()->SelectedIndex(), c.index);
  }
}

TEST_F(ProfilesTest, NoUsableCatalogueGivesAnEmptyList) {
  struct Case {
    const char* what;
    const char* text;  // null: no file
  } cases[] = {
      {"missing file", nullptr},
      {"empty file", ""},
      {"ill-formed", "<PRX><profile name=\"a\"><streamconfig inputname=\"Audio1\"></PRX>"},
      {"no PRX root",
       "<Profiles><profile name=\"a\"><streamconfig inputname=\"Audio1\"/>"
       "</profile></Profiles>"},
      {"PRX below the root",
       "<Root><PRX><profile name=\"a\"><streamconfig inputname=\"Audio1\"/>"
       "</profile></PRX></Root>"},
      {"no profiles", "<PRX/>"},
  };
  // The missing file has to be the first case, as the later ones leave their catalogue in the
  // folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.text);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(Index(), 0);
    EXPECT_EQ(Name(), "<null>");
    EXPECT_EQ(NameAt(0), "<null>");
    const Figures f = Read();
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.height, 0);
    EXPECT_EQ(f.rate, 0.0);
    EXPECT_EQ(f.channels, 0);
    EXPECT_EQ(f.samplesPerSec, 0);
    // A selection in an empty list changes nothing, not even the index.
    EXPECT_EQ(v()->put_ProfileIndex(5), S_OK);
    EXPECT_EQ(Index(), 0);
    EXPECT_EQ(Name(), "<null>");
  }
}

TEST_F(ProfilesTest, ADamagedCatalogueSaysWhichFileWhichLineAndWhat) {
  const std::string file = folder.File("WMSysPr9.prx");
  struct Case {
    const char* what;
    const char* text;  // null: no file
    std::string said;  // what the one line of the log says
  } cases[] = {
      {"missing file", nullptr, file + ": cannot be opened: No such file or directory"},
      {"empty file", "", file + ":1: No document element found"},
      {"ill-formed on line 3",
       "<PRX>\n  <profile name=\"a\">\n    <streamconfig inputname=\"Audio1\">\n</PRX>\n",
       file + ":4: Start-end tags mismatch"},
      {"no PRX root", "<?xml version=\"1.0\"?>\n\n<Profiles/>",
       file + ":3: the root element is <Profiles>, not <PRX>: no profiles are listed"},
      {"no profiles", "<?xml version=\"1.0\"?>\n<PRX/>\n",
       file + ":2: holds no profile with sound"},
      {"a refused profile",
       "<PRX>\n\n  <profile name=\"Broken\"><streamconfig inputname=\"Audio1\" "
       "bitrate=\"x\"/></profile>\n</PRX>",
       file + ":3: profile \"Broken\" is refused (0x80070057): it is listed without a name and "
              "cannot be selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away the file of the case before; remove only returns false when there is none.
    std::filesystem::remove(file);
    // Capturing has to begin before Start, since the messages are written while the control is
    // constructed.
    test::LogCapture log;
    Start(c.text);
    const std::vector<test::LogCapture::Line> lines = log.Lines();
    // An ASSERT, because the lines below read the first element.
    ASSERT_EQ(lines.size(), 1u) << log.Text();  // once, for both writers
    EXPECT_EQ(lines[0].level, KP_LOG_ERROR);
    EXPECT_EQ(lines[0].text, c.said);
  }
  // The shipped catalogue says nothing.
  test::LogCapture log;
  KpSetWindowsDirectory(nullptr);
  harness = std::make_unique<test::ControlHarness>();
  EXPECT_EQ(log.Text(), "");
}

// Anything below 0 selects the first entry and anything past the end the last: of 60 profiles, 60
// and 1000 both give 59. The call still answers S_OK, and the recorder's selection must follow the
// control's.
TEST_F(ProfilesTest, PutClampsToTheListInBothWriters) {
  Start(NumberedCatalogue(60));
  struct Case {
    LONG put, index;
  } cases[] = {{-5, 0}, {1000, 59}, {17, 17}, {59, 59}, {60, 59}, {0, 0}, {INT32_MIN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    EXPECT_EQ(v()->put_ProfileIndex(c.put), S_OK);
    EXPECT_EQ(Index(), c.index);
    EXPECT_EQ(Name(), "Profile " + std::to_string(c.index));
    EXPECT_EQ(Read().width, 160 + 2 * c.index);
    EXPECT_EQ(harness->control->Recorder()->SelectedIndex(), c.index);
    EXPECT_EQ(harness->control->Recorder()->ProfileVideoWidth(), 160 + 2 * c.index);
  }
}

// The input name must begin with "Audio" in exactly this case, at any depth within the profile. Of
// the eight profiles, "audio1", "Audi", the missing name and the video-only one drop out, and two
// sound streams still make one entry.
TEST_F(ProfilesTest, AProfileIsListedOnceWhenAStreamConfigurationIsNamedAudio) {
  Start(Catalogue({
      Profile("audio and video",
              SoundStream("Audio409", 2, 44100) + VideoStream("Video409", 320, 240, 1'000'000)),
      Profile("lower-case audio", SoundStream("audio1", 1, 22050)),
      Profile("video only", VideoStream("Video409", 320, 240, 1'000'000) +
                                VideoStream("Video410", 160, 120, 1'000'000)),
      Profile("two sound streams",
              SoundStream("Audio1", 1, 22050) + SoundStream("Audio2", 2, 44100)),
      Profile("no input name", "<streamconfig codec=\"wmav2\"/>"),
      Profile("short name", SoundStream("Audi", 1, 22050)),
      Profile("deeper", "<group>" + SoundStream("Audio", 1, 22050) + "</group>"),
      Profile("video then sound",
              VideoStream("Video1", 320, 240, 1'000'000) + SoundStream("AudioX", 1, 22050)),
  }));
  ASSERT_EQ(Count(), 4);
  EXPECT_EQ(NameAt(0), "audio and video");
  EXPECT_EQ(NameAt(1), "two sound streams");
  EXPECT_EQ(NameAt(2), "deeper");
  EXPECT_EQ(NameAt(3), "video then sound");
}

TEST_F(ProfilesTest, ASoundOnlyProfileKeepsTheVideoFiguresOfTheOneBefore) {
  Start(Catalogue({
      VideoProfile("video at 30 fps", 320, 240, 333'333, 2, 44100),
      Profile("sound only", SoundStream("Audio409", 1, 22050)),
  }));
  ASSERT_EQ(v()->put_ProfileIndex(0), S_OK);
  Figures f = Read();
  EXPECT_EQ(Name(), "video at 30 fps");
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  EXPECT_NEAR(f.rate, 30.00003, 1e-6);
  // Exact equality holds because the expected value comes from the same division in doubles; the
  // rounded 30.00003 above needs a tolerance.
  EXPECT_EQ(f.rate, 10'000'000.0 / 333'333);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.samplesPerSec, 44100);

  // The second profile has no video stream to read figures from, so width, height and rate stay at
  // those of index 0, while name and sound figures change.
  ASSERT_EQ(v()->put_ProfileIndex(1), S_OK);
  f = Read();
  EXPECT_EQ(Name(), "sound only");
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.samplesPerSec, 22050);
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  EXPECT_NEAR(f.rate, 30.00003, 1e-6);
}

TEST_F(ProfilesTest, ARefusedEntryKeepsAnEmptyNameAndSelectingItChangesOnlyTheIndex) {
  Start(Catalogue({
      VideoProfile("first", 320, 240, 1'000'000),
      // Qualifies for the list, but the profile manager cannot read it.
      Profile("unreadable",
              "<streamconfig inputname=\"Audio1\" codec=\"mp3\" bitrate=\"1\">"
              "<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig>"),
      VideoProfile("third", 640, 480, 500'000, 1, 22050),
  }));
  // The refused profile still takes a place, so the entries after it keep their positions in the
  // catalogue.
  ASSERT_EQ(Count(), 3);
  EXPECT_EQ(NameAt(1), "<null>");
  EXPECT_EQ(Index(), 2);  // 38, clamped
  EXPECT_EQ(Name(), "third");

  // Selecting the first entry beforehand gives known figures, different from those of "third",
  // which the refused entry must then leave standing.
  ASSERT_EQ(v()->put_ProfileIndex(0), S_OK);
  ASSERT_EQ(v()->put_ProfileIndex(1), S_OK);
  EXPECT_EQ(Index(), 1);
  EXPECT_EQ(Name(), "first");
  const Figures f = Read();
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.rate, 10.0);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.samplesPerSec, 44100);
}

TEST_F(ProfilesTest, GetProfileNameAnswersNullOutsideTheList) {
  Start(NumberedCatalogue(3));
  EXPECT_EQ(NameAt(0), "Profile 0");
  EXPECT_EQ(NameAt(2), "Profile 2");
  // With three profiles 3 is the first index past the end. Unlike put_ProfileIndex, GetProfileName
  // does not clamp.
  for (LONG index : {-1, 3, 4, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(NameAt(index), "<null>");
  }
}

TEST_F(ProfilesTest, NamesAreTheCallersCopies) {
  Start(Catalogue({Profile("Ton für Musik &amp; Sprache", SoundStream("Audio1", 2, 44100))}));
  BSTR first = nullptr;
  ASSERT_EQ(v()->get_ProfileName(&first), S_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::u16string(kp::BstrView(first)), u"Ton für Musik & Sprache");
  // Freeing the first string must not touch the control's own, which the next call reads again.
  SysFreeString(first);
  EXPECT_EQ(Name(), "Ton für Musik & Sprache");
}

TEST_F(ProfilesTest, NullOutPointersAnswerEPointer) {
  Start(NumberedCatalogue(2));
  EXPECT_EQ(v()->get_ProfileIndex(nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileName(nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileCount(nullptr), E_POINTER);
  EXPECT_EQ(v()->GetProfileName(0, nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileVideoWidth(nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileVideoHeight(nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileVideoFrameRate(nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileAudioChannels(nullptr), E_POINTER);
  EXPECT_EQ(v()->get_ProfileAudioSamplePerSec(nullptr), E_POINTER);
}

// Five profiles more than the limit are written; the surplus is dropped from the end, so clamping
// stops at 999 and not at 1004.
TEST_F(ProfilesTest, AtMostAThousandProfilesAreListed) {
  Start(NumberedCatalogue(1005));
  EXPECT_EQ(Count(), 1000);
  EXPECT_EQ(NameAt(999), "Profile 999");
  EXPECT_EQ(NameAt(1000), "<null>");
  EXPECT_EQ(v()->put_ProfileIndex(5000), S_OK);
  EXPECT_EQ(Index(), 999);
}

TEST_F(ProfilesTest, MembersAnswerLateBoundByName) {
  Start(NumberedCatalogue(40));
  IDispatch* d = harness->control;
  // Looks a member up by name as a script would. The cast is needed because GetIDsOfNames takes
  // pointers to non-const characters.
  auto id = [&](const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID found = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &found), S_OK);
    return found;
  };
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(d->Invoke(id(u"ProfileCount"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result,
                      nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 40);

  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"7");  // converted to a long
  // IDispatch requires the new value of a property put to be a named argument with this
  // identifier.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&value, &named, 1, 1};
  // The name is in lower case on purpose: the lookup must ignore case.
  ASSERT_EQ(d->Invoke(id(u"profileindex"), IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr,
                      nullptr, nullptr),
            S_OK);
  // The caller keeps its arguments, so the string allocated above is freed here.
  VariantClear(&value);
  EXPECT_EQ(Index(), 7);

  // The result still holds a plain VT_I4, which owns nothing, so it can be written over without
  // clearing.
  ASSERT_EQ(d->Invoke(id(u"ProfileVideoFrameRate"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                      &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_EQ(result.dblVal, 10.0);

  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = 3;
  DISPPARAMS call{&index, nullptr, 1, 0};
  ASSERT_EQ(d->Invoke(id(u"GetProfileName"), IID_NULL, 0, DISPATCH_METHOD, &call, &result, nullptr,
                      nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(kp::BstrView(result.bstrVal)), u"Profile 3");
  // The returned string belongs to the caller, and clearing the variant frees it.
  VariantClear(&result);
}

TEST_F(ProfilesTest, LoadProfilesReadsTheFileItIsGiven) {
  Start(NumberedCatalogue(5));
  // A writer made on its own reads the Windows directory's catalogue too, hence the 5 before any
  // call of LoadProfiles.
  WmvBroadcaster writer;
  EXPECT_EQ(writer.ProfileCount(), 5);
  const std::string other = test::WriteFile(folder, "other.prx", NumberedCatalogue(2));
  // Loading replaces the list instead of adding to it: 2 and not 7, and a file that does not exist
  // leaves it empty.
  writer.LoadProfiles(kp::Utf8ToUtf16(other));
  EXPECT_EQ(writer.ProfileCount(), 2);
  EXPECT_EQ(writer.ProfileName(1), u"Profile 1");
  writer.LoadProfiles(kp::Utf8ToUtf16(folder.File("none.prx")));
  EXPECT_EQ(writer.ProfileCount(), 0);
}

TEST_F(ProfilesTest, TheShippedCatalogueListsItsSoundProfiles) {
  KpSetWindowsDirectory(nullptr);
  harness = std::make_unique<test::ControlHarness>();
  const LONG count = Count();
  EXPECT_GE(count, 45);
  for (LONG i = 0; i < count; ++i) {
    const std::string name = NameAt(i);
    EXPECT_NE(name, "<null>") << i;
    EXPECT_EQ(name.find("Video only"), std::string::npos) << name;
  }
  EXPECT_EQ(Index(), 38);
  const Figures f = Read();
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  EXPECT_EQ(f.rate, 10.0);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.samplesPerSec, 44100);

  // The catalogue does hold video-only profiles, which the list leaves out.
  char directory[1024];
  ASSERT_GT(GetWindowsDirectoryA(directory, sizeof directory), 0u);
  // Reads the raw file past the control's parser. The optional keeps a file that cannot be opened
  // apart from an empty one.
  const std::optional<std::string> text = [&]() -> std::optional<std::string> {
    FILE* file = fopen((std::string(directory) + "/WMSysPr9.prx").c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string all;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) all.append(chunk, got);
    fclose(file);
    return all;
  }();
  ASSERT_TRUE(text);
  // Without such entries in the file, the loop's search for "Video only" names would pass without
  // proving anything.
  EXPECT_NE(text->find("name=\"Video only"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
