// The JPEG writer, on libjpeg-turbo's libjpeg interface: the rows go in as
// they are (libjpeg-turbo reads blue, green, red itself) and the compressed
// bytes stream into the sink through a destination of our own, so nothing is
// gathered whole in memory. libjpeg reports a fatal error by calling
// error_exit, which must not return: ours jumps back to the setjmp in
// EncodeJpeg. Its messages are dropped. Every structure belongs to the call.
// Our headers come first: libjpeg's defines TRUE and FALSE as macros unless
// they exist, and the platform's types define them as constants.
#include "platform/gfx/ImageEncoders.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

namespace kp::gfx {
namespace {

// libjpeg's structures first, so that the pointers libjpeg hands back can be
// turned into ours.
struct ErrorState {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

struct Destination {
  static constexpr size_t kBufferBytes = 64 * 1024;
  jpeg_destination_mgr manager;
  ImageSink* sink;
  JOCTET buffer[kBufferBytes];
};

[[noreturn]] void ExitOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorState*>(cinfo->err)->jump, 1);
}

void DropMessage(j_common_ptr) {}

Destination& DestinationOf(j_compress_ptr cinfo) {
  return *reinterpret_cast<Destination*>(cinfo->dest);
}

void StartDestination(j_compress_ptr cinfo) {
  Destination& d = DestinationOf(cinfo);
  d.manager.next_output_byte = d.buffer;
  d.manager.free_in_buffer = Destination::kBufferBytes;
}

boolean EmptyDestination(j_compress_ptr cinfo) {
  Destination& d = DestinationOf(cinfo);
  if (!d.sink->Write(d.buffer, Destination::kBufferBytes)) ERREXIT(cinfo, JERR_FILE_WRITE);
  d.manager.next_output_byte = d.buffer;
  d.manager.free_in_buffer = Destination::kBufferBytes;
  return TRUE;
}

void FinishDestination(j_compress_ptr cinfo) {
  Destination& d = DestinationOf(cinfo);
  const size_t used = Destination::kBufferBytes - d.manager.free_in_buffer;
  if (used != 0 && !d.sink->Write(d.buffer, used)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// jpeg_write_scanlines takes several rows a call, which saves libjpeg a
// round of its per-call bookkeeping for each.
constexpr int kRowsPerCall = 16;

}  // namespace

bool EncodeJpeg(const PixelView& picture, int quality, ImageSink& sink) {
  // The work space is made before the jump is set: after a jump nothing
  // allocated on the way may be left without its owner.
  auto destination = std::make_unique<Destination>();
  destination->sink = &sink;
  destination->manager.init_destination = StartDestination;
  destination->manager.empty_output_buffer = EmptyDestination;
  destination->manager.term_destination = FinishDestination;

  jpeg_compress_struct cinfo{};
  ErrorState error{};
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ExitOnError;
  error.manager.output_message = DropMessage;
  if (setjmp(error.jump) != 0) {
    // Creating sets the memory manager to null before anything can fail,
    // and destroying a structure without one does nothing.
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &destination->manager;
  cinfo.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo.image_height = static_cast<JDIMENSION>(picture.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  // The defaults are baseline YCbCr with the luma sampled 2 x 2: 4:2:0.
  jpeg_set_defaults(&cinfo);
  // libjpeg's scale treats 0 as 1; forcing baseline keeps every quantizer
  // within 8 bits, as a baseline decoder needs.
  jpeg_set_quality(&cinfo, quality, TRUE);
  // The fast integer transform below quality 96, as TurboJPEG chooses: its
  // error only shows above that, where the accurate one is worth its cost.
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
  // The standard Huffman tables stay: optimised ones (optimize_coding) make
  // an 800 x 600 camera picture 13 % (quality 90) to 28 % (quality 75)
  // smaller but take 60-90 % longer, a second pass over every coefficient
  // (BM_LibjpegHuffmanTables in bench/EncoderBench.cc).
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kRowsPerCall];
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION first = cinfo.next_scanline;
    JDIMENSION count = cinfo.image_height - first;
    if (count > kRowsPerCall) count = kRowsPerCall;
    for (JDIMENSION i = 0; i < count; ++i) {
      // libjpeg only reads the rows it is given.
      rows[i] = const_cast<JSAMPROW>(PictureRow(picture, static_cast<int>(first + i)));
    }
    jpeg_write_scanlines(&cinfo, rows, count);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace kp::gfx
