// The art of res/, compiled in by res/embed_png.cmake as PNG bytes.
#pragma once

#include <cstddef>

extern const unsigned char RES_BACKGROUND_PNG[];
extern const std::size_t RES_BACKGROUND_PNG_SIZE;
extern const unsigned char RES_LOGO_PNG[];
extern const std::size_t RES_LOGO_PNG_SIZE;
extern const unsigned char RES_ICON16_PNG[];
extern const std::size_t RES_ICON16_PNG_SIZE;
extern const unsigned char RES_ICON24_PNG[];
extern const std::size_t RES_ICON24_PNG_SIZE;
extern const unsigned char RES_ICON32_PNG[];
extern const std::size_t RES_ICON32_PNG_SIZE;
extern const unsigned char RES_ICON48_PNG[];
extern const std::size_t RES_ICON48_PNG_SIZE;
extern const unsigned char RES_ICON256_PNG[];
extern const std::size_t RES_ICON256_PNG_SIZE;
