// The chroma formats of a picture, with the values chroma_format carries in an MPEG video
// sequence extension (0 is reserved). Fields and parameters that hold a chroma format stay
// int: a value read from a stream may be any 2-bit code.
#pragma once

enum QKZ_ChromaFormat : int {
    QKZ_CHROMA_420 = 1,  // one chroma sample per 2 x 2 luma samples
    QKZ_CHROMA_422 = 2,  // one per 2 x 1
    QKZ_CHROMA_444 = 3,  // one per luma sample
};
