// The writer tests' profiles and media types: profile text of one or more
// stream configurations, media types read back, and the PCM and RGB24 media
// types the writer core builds for its inputs (support/MediaTypes.h).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "support/MediaTypes.h"

namespace kp::media_test {

// Builds inputs for the writer tests and reads back the media types that props objects report. The
// stream functions return streamconfig elements, which can be joined and handed to Profile to be
// wrapped in one profile element and loaded. MediaTypeOf copies a media type out of a props
// object, while PcmType and Rgb24Type fill one in from plain figures. Failed calls are recorded
// with EXPECT, so a helper carries on and still returns.
inline std::u16string SoundStream(const char16_t* input, int channels, int rate) {
  // The channel count becomes a single character, so it must lie between 0 and 9. Every rate other
  // than 22050 is written as 44100.
  return std::u16string(u"<streamconfig inputname=\"") + input +
         u"\" codec=\"wmav2\" bitrate=\"32000\"><sound channels=\"" +
         std::u16string(1, u'0' + channels) + u"\" samplespersecond=\"" +
         (rate == 22050 ? u"22050" : u"44100") + u"\"/></streamconfig>";
}

inline std::u16string VideoStream(const char16_t* input, const char16_t* width,
                                  const char16_t* height, const char16_t* duration) {
  return std::u16string(u"<streamconfig inputname=\"") + input +
         u"\" codec=\"wmv2\" bitrate=\"300000\"><video width=\"" + width + u"\" height=\"" +
         height + u"\" frameduration=\"" + duration + u"\"/></streamconfig>";
}

inline ComPtr<IWMProfile> Profile(const std::u16string& streams) {
  ComPtr<IWMProfileManager> manager;
  EXPECT_EQ(WMCreateProfileManager(manager.GetAddressOf()), S_OK);
  ComPtr<IWMProfile> profile;
  EXPECT_EQ(manager->LoadProfileByData((u"<profile name=\"p\">" + streams + u"</profile>").c_str(),
                                       profile.GetAddressOf()),
            S_OK);
  return profile;
}

// A media type read with the size-then-buffer protocol; 8-byte aligned.
struct ReadType {
  std::vector<uint64_t> storage;
  const WM_MEDIA_TYPE& type() const {
    return *reinterpret_cast<const WM_MEDIA_TYPE*>(storage.data());
  }
  template <class T>
  T Format() const {
    T value{};
    EXPECT_GE(type().cbFormat, sizeof(T));
    std::memcpy(&value, type().pbFormat, sizeof(T));
    return value;
  }
};

inline ReadType MediaTypeOf(IWMMediaProps* props) {
  DWORD size = 0;
  EXPECT_EQ(props->GetMediaType(nullptr, &size), S_OK);
  ReadType read;
  // Rounds up to whole 8-byte elements: 90 bytes take 12 elements, or 96 bytes. Returning the
  // vector by move keeps its heap block, so pointers into that block stay valid.
  read.storage.assign((size + 7) / 8, 0);
  EXPECT_EQ(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(read.storage.data()), &size),
            S_OK);
  return read;
}

// The media types as the writer core builds them for its two inputs.
using kestrova::test::BuiltType;
using kestrova::test::PcmType;
using kestrova::test::Rgb24Type;

}  // namespace kp::media_test
