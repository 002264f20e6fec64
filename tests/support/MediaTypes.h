// The media types a writer's two inputs take, built as the writer core
// (WmvWriterBase) builds them: bottom-up RGB24 video and PCM sound, each a
// WM_MEDIA_TYPE with its format block. For the platform's writer tests, the
// fuzzers and the benchmarks, which drive the platform's writer without the
// control; nothing here uses the test framework.
#pragma once

#include <cstring>
#include <vector>

#include "platform/media/WindowsMedia.h"

namespace kestrova::test {

// A media type and the format block it points at, which get() ties
// together (the type's pointer is set afresh, so a copy stays whole).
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

}  // namespace kestrova::test
