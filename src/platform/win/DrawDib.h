// A DrawDib handle's state, and the table that checks the handles callers
// pass. The state is the column table of stretched draws, kept between calls
// so that drawing the same sizes again allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Win.h"

namespace kp::win {

class DrawDib {
 public:
  static HDRAWDIB Open();
  static bool Close(HDRAWDIB handle);
  // The handle's state while it is open. A handle closed during a draw on
  // another thread stays alive until that draw ends.
  static std::shared_ptr<DrawDib> Find(HDRAWDIB handle);

  bool Draw(HDC hdc, int xDst, int yDst, int dxDst, int dyDst, const BITMAPINFOHEADER& header,
            const void* bits, int xSrc, int ySrc, int dxSrc, int dySrc);

 private:
  // The byte offset in a source row of the pixel sampled for each visible
  // destination column of the last stretched draw.
  std::vector<uint32_t> columns_;
};

}  // namespace kp::win
