// What serve serves of its archives, apart from HTTP: their listings as
// one compact JSON document, and each entry by archive and index, as a
// thumbnail, a PNG, text, or the bytes extract would write. Only the
// server (http_server.h) calls it, for requests it has let through.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/reporter.h"
#include "client/archive_watch.h"
#include "client/listing.h"
#include "host/module_host.h"
#include "names/name_text.h"
#include "serve/byte_cache.h"

namespace velmoth_tool {

// One response, as the server sends it.
struct Reply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    // What the response holds of the memory budget until it is sent.
    std::shared_ptr<void> hold;
};

// A reply of plain text: a message, never entry data.
Reply TextReply(int status, const std::string& text);

class Gallery {
public:
    Gallery(velmoth_host::Module& module, const NameCharset& charset, size_t cache_size, size_t open_memory);
    Gallery(const Gallery&) = delete;
    Gallery& operator=(const Gallery&) = delete;

    // Lists `path` (shown as `shown`) and plans its downloads as extract
    // would; failures are told through `reporter`.
    ExitCode Add(const std::string& path, const std::string& shown, Reporter& reporter);
    // Made once every archive is added.
    void Finish();

    // The reply to a GET of `path` (the target without its query) under
    // /api/ or /a/; null body for paths it does not know.
    Reply Get(const std::string& path);

    size_t entry_count() const;
    size_t archive_count() const { return archives_.size(); }

private:
    struct Entry {
        std::string file_name;  // extract's name for it (the bitmap's for an image)
        std::string png_name;   // extract --png's, for an image that has pixels
        std::string refusal;    // why extract refuses it; empty when it does not
    };
    struct Archive {
        std::string path, shown;
        Listing records;
        ArchiveWatch watch;
        std::vector<Entry> entries;
    };
    enum Kind : uint32_t { kThumbnail = 1, kFullPng = 2 };

    std::string ListingJson() const;
    // The reply for archive `a`'s entry `i` made as `what`.
    Reply EntryReply(uint32_t a, uint32_t i, const std::string& what);
    Reply Changed(uint32_t a);
    Reply MadePng(uint32_t a, uint32_t i, Kind kind);
    Reply Download(uint32_t a, uint32_t i);
    Reply Text(uint32_t a, uint32_t i);
    // Fetches entry `i` of archive `a` and hands its bytes to `use`, which
    // fills the reply; holding `hold_bytes` of the budget meanwhile.
    template <typename Use>
    Reply Fetch(uint32_t a, uint32_t i, uint64_t hold_bytes, Use use);

    velmoth_host::Module& module_;
    const NameCharset& charset_;
    std::mutex charset_mutex_;  // the charset's converters are not for two threads at once
    std::vector<std::unique_ptr<Archive>> archives_;
    ByteCache cache_;
    MemoryBudget budget_;
    Bytes listing_;
};

// Whether `data` is text as serve shows it: at most 1 MiB, decoding in
// `charset` with no control character but tab, CR and LF. `text` gets it
// as UTF-8.
bool ReadsAsText(const NameCharset& charset, const unsigned char* data, size_t size, std::string* text);

}  // namespace velmoth_tool
