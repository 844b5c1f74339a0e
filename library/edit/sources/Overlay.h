// Drawing an overlay picture (a logo, a caption) onto a Y'CbCr picture in place.
#pragma once

#include "edit/edl/EDLEntry.h"

class QKZ_YbrImage;

// Places the overlay at the record's position (0 N, 1 S, 2 E, 3 W, 4 NE, 5 NW, 6 SE, 7 SW,
// 8 CENTER; other codes: the top-left corner), cut to the picture's size from its top-left
// corner, and mixes it in with the record's transparency (1.0: the overlay alone, 0.0: the
// picture unchanged). With a key colour (key Y >= 0) overlay pixels within 9 of it in Y, Cb and
// Cr leave the picture as it is. Works in 2x2 blocks aligned to the picture's chroma grid; a
// block pixel outside the area counts as keyed, and nothing outside either picture's planes is
// read or written. A null overlay, base or record, or a failed picture, draws nothing.
void compositeOverlay(QKZ_YbrImage* base, const QKZ_YbrImage* overlay, const QKZ_OverlayInfo* info);
