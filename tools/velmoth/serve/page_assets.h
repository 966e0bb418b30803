// The page's files, built into the tool from serve/page/ (see
// CMakeLists.txt): the gallery works offline, with nothing from outside.
#pragma once

#include <stddef.h>

namespace velmoth_tool {

struct PageAsset {
    const char* path;  // as requested: "/", "/app.js"
    const char* content_type;
    const unsigned char* data;
    size_t size;
};

extern const PageAsset kPageAssets[];
extern const size_t kPageAssetCount;

}  // namespace velmoth_tool
