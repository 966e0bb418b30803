/*
 * Works out the file name of one archive record in a fixed order: decode, make safe, add the image
 * suffix. The first two steps record why they changed the name; the suffix gives no reason. The
 * default charset is opened on first use and shared from then on.
 */
#include "names/record_name.h"

#include "names/entry_names.h"
#include "host/listing.h"
#include "format/gt_layout.h"

namespace velmoth_tool {

bool WrittenAsPng(const velmoth::EntryInfo& record, ImageFiles images) {
    return images == ImageFiles::kPng && velmoth_host::IsImage(record) &&
           record.output_size > velmoth::kBitmapHeadersSize;
}

RecordFile RecordFileName(const NameCharset& charset, const velmoth::EntryInfo& record, ImageFiles images) {
    RecordFile file;
    file.name = velmoth_host::EntryName(record);
    if (!charset.ReadsAsItself(file.name)) {
        const DecodedName decoded = charset.Decode(file.name);
        file.name = decoded.Text("_");
        if (!decoded.valid()) file.renamed_because = "is not valid " + charset.name();
    }
    if (const char* unsafe = UnsafeNameReason(file.name)) {
        file.renamed_because += (file.renamed_because.empty() ? "" : " and ") + std::string(unsafe);
        file.name = SafeName(file.name);
    }
    // An image without pixels gets ".bmp" even when PNGs are asked for. A name "A.bmp" written as
    // a PNG becomes "A.bmp.png", while "A.BMP" kept as a bitmap stays as it is.
    const char* suffix = WrittenAsPng(record, images) ? ".png" : ".bmp";
    if (velmoth_host::IsImage(record) && !EndsWithCaseBlind(file.name, suffix)) file.name += suffix;
    return file;
}

const NameCharset& DefaultCharset() {
    static const NameCharset charset = [] {
        NameCharset opened;
        std::string why;
        // Every iconv and every Windows knows one of these.
        if (!opened.Open(kDefaultCharsetName, &why) && !opened.Open("latin1", &why))
            opened.Open("utf-8", &why);
        return opened;
    }();
    return charset;
}

}  // namespace velmoth_tool
