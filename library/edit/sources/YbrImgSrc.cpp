/*
 * Supplies the shared picture-source base with its destructor and chroma plane sizes.
 */
#include "edit/sources/YbrImgSrc.h"

#include "decode/image/YbrImage.h"

// Defined here, where QKZ_YbrImage is complete, because unique_ptr needs the full type to delete
// it.
QKZ_YbrImgSrc::~QKZ_YbrImgSrc() = default;

void QKZ_YbrImgSrc::computeChromaSizes() {
    switch (chromaFormat) {
        case 1:
            // Exact for padded sizes, which are multiples of 16.
            chromaWidth = paddedWidth / 2;
            chromaHeight = paddedHeight / 2;
            break;
        case 2:
            chromaWidth = paddedWidth / 2;
            chromaHeight = paddedHeight;
            break;
        case 3:
            chromaWidth = paddedWidth;
            chromaHeight = paddedHeight;
            break;
        default:
            break;
    }
}
