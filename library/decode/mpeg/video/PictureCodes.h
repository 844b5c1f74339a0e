// Picture coding types and picture structures with the values the picture header and the
// picture coding extension carry. Fields and parameters that hold them stay int: a value read
// from a stream may be any code of its width.
#pragma once

enum QKZ_PictureCodingType : int {
    QKZ_PICTURE_I = 1,  // intra-coded
    QKZ_PICTURE_P = 2,  // predicted from the previous reference
    QKZ_PICTURE_B = 3,  // predicted from both references
    QKZ_PICTURE_D = 4,  // DC-coded (MPEG-1 only)
    // Not a coded value: asks the picture writers for the picture's own type.
    QKZ_PICTURE_OWN_TYPE = 5,
};

enum QKZ_PictureStructure : int {
    QKZ_STRUCTURE_TOP_FIELD = 1,
    QKZ_STRUCTURE_BOTTOM_FIELD = 2,
    QKZ_STRUCTURE_FRAME = 3,
};
