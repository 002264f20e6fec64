// The writer tests' profiles and media types: profile text of one or more
// stream configurations, and the PCM and RGB24 media types the writer core
// builds for its inputs.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"

namespace kp::media_test {

inline std::u16string SoundStream(const char16_t* input, int channels, int rate) {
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
  read.storage.assign((size + 7) / 8, 0);
  EXPECT_EQ(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(read.storage.data()), &size),
            S_OK);
  return read;
}

// The media types as the writer core builds them for its two inputs.
struct BuiltType {
  WM_MEDIA_TYPE type{};
  std::vector<BYTE> format;
  WM_MEDIA_TYPE* get() {
    type.pbFormat = format.data();
    type.cbFormat = static_cast<ULONG>(format.size());
    return &type;
  }
};

inline BuiltType PcmType(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = channels;
  wave.nSamplesPerSec = rate;
  wave.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
  wave.wBitsPerSample = bits;
  BuiltType built;
  built.type.majortype = WMMEDIATYPE_Audio;
  built.type.subtype = WMMEDIASUBTYPE_PCM;
  built.type.bFixedSizeSamples = TRUE;
  built.type.lSampleSize = wave.nBlockAlign;
  built.type.formattype = WMFORMAT_WaveFormatEx;
  built.format.resize(sizeof wave);
  std::memcpy(built.format.data(), &wave, sizeof wave);
  return built;
}

inline BuiltType Rgb24Type(LONG width, LONG height, double frameRate) {
  const DWORD stride = ((width * 24 + 31) & ~31) / 8;
  VIDEOINFOHEADER video{};
  video.rcSource = {0, 0, width, height};
  video.rcTarget = video.rcSource;
  video.bmiHeader = {40, width, height, 1, 24, BI_RGB, stride * height, 0, 0, 0, 0};
  video.dwBitRate = static_cast<DWORD>(stride * height * 8 * frameRate);
  video.AvgTimePerFrame = static_cast<REFERENCE_TIME>(10'000'000 / frameRate);
  BuiltType built;
  built.type.majortype = WMMEDIATYPE_Video;
  built.type.subtype = WMMEDIASUBTYPE_RGB24;
  built.type.bFixedSizeSamples = TRUE;
  built.type.lSampleSize = stride * height;
  built.type.formattype = WMFORMAT_VideoInfo;
  built.format.resize(sizeof video);
  std::memcpy(built.format.data(), &video, sizeof video);
  return built;
}

}  // namespace kp::media_test
