// A thumbnail of an image entry: the bitmap the module delivers, scaled
// down with its aspect kept (never up), as a PNG.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace velmoth_tool {

// The longest side of a thumbnail, in pixels.
constexpr uint32_t kThumbnailSide = 160;

// The thumbnail's size for an image of `width` x `height`: within `side`
// a side, the aspect kept, at least one pixel each way.
void ThumbnailSize(uint32_t width, uint32_t height, uint32_t side, uint32_t* out_width, uint32_t* out_height);

// The PNG thumbnail of `bitmap` (`size` bytes, as the module delivers an
// image entry). False with `why` when it is not such a bitmap of its own
// size, or holds no pixels.
bool MakeThumbnail(const unsigned char* bitmap, size_t size, uint32_t side, std::vector<unsigned char>* png,
                   std::string* why);

}  // namespace velmoth_tool
