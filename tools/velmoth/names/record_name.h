// The file name an entry is written under, decided in one place for every
// command that names files after entries (extract, mount). Pure.
#pragma once

#include <string>

#include "abi/abi.h"
#include "names/name_text.h"

namespace velmoth_tool {

// What image entries are written as: the bitmap files the module delivers,
// or PNG files of the same pixels (extract --png).
enum class ImageFiles { kBitmap, kPng };

// Whether an image entry is written as a PNG when PNGs are asked for: a
// PNG cannot hold an image without pixels (no rows: its bitmap is the
// headers alone), which stays a bitmap.
bool WrittenAsPng(const velmoth::EntryInfo& record, ImageFiles images);

// The file name of one record before names are made distinct within an
// extraction: its name decoded in `charset` with invalid bytes as '_', made
// safe by the rules of entry_names.h (applied to the decoded name, which is
// what a file system sees), ".bmp" appended to images (".png" to those
// written as PNGs) where the name does not end so already.
struct RecordFile {
    std::string name;
    std::string renamed_because;  // why the name does not stand as it is; empty when it does
};
RecordFile RecordFileName(const NameCharset& charset, const velmoth::EntryInfo& record,
                          ImageFiles images = ImageFiles::kBitmap);

// The charset entry names are read in when none is chosen: cp932, the code
// page of the module's Japanese hosts.
const NameCharset& DefaultCharset();
constexpr const char kDefaultCharsetName[] = "cp932";

}  // namespace velmoth_tool
