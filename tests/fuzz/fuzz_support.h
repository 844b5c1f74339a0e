// Shared by the image-reader fuzz targets: the input is written to a file of the work folder
// (the readers take file names) under a name with the wanted extension.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/ErrorStack.h"

inline const std::string& fuzzInputFile(const char* extension) {
    static const std::string name = "fuzz-input-" + std::to_string(getpid()) + "." + extension;
    return name;
}

inline bool writeFuzzInput(const std::string& name, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
