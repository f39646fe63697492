// A gzip image read to its verified end: member header, DEFLATE body, trailer.
#include "fuzz/ImageStreamRead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flintel::fuzz::readImage({data, data + size}, flintel::ImageEncoding::gzip(), "image.img.gz");
    return 0;
}
