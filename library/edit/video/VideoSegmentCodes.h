// The names the copying video source's files share (VideoSegmentSrc.cpp and the files it is
// split into by concern): its class name in records, and the start codes its walks look for
// (the byte after 00 00 01), with the picture coding extension's identifier.
#pragma once

namespace qkz_copy {

inline constexpr const char* kClass = "VideoSegmentSrc";
enum : int { kPictureCode = 0x00, kUserDataCode = 0xB2, kSequenceCode = 0xB3, kExtensionCode = 0xB5 };
enum : int { kSequenceEndCode = 0xB7, kGOPCode = 0xB8, kPictureCodingExtension = 8 };

}  // namespace qkz_copy
