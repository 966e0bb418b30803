/*
 * Answers web requests for the entries of a set of archives. Add reads an archive's listing and
 * plans its file names, Finish then builds the JSON listing once, and Get serves it or parses an
 * entry's path and passes it to EntryReply. From there MadePng, Download and Text go through
 * Fetch, which takes memory from the budget, has the module deliver the entry and hands the bytes
 * to the caller's function. An archive found changed gets a 409 instead, and its cached pictures
 * are dropped.
 */
#include "serve/gallery.h"

#include <stdlib.h>

#include "client/module_calls.h"
#include "commands/extract_plan.h"
#include "host/listing.h"
#include "images/png_image.h"
#include "names/record_name.h"
#include "serve/thumbnail.h"
#include "serve/web_text.h"

namespace velmoth_tool {

namespace {

constexpr size_t kTextLimit = 1 << 20;

Bytes Share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A decimal index of at most nine digits; false for anything else.
bool ParseIndex(const std::string& text, uint32_t* value) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 9) return false;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    *value = n;
    return true;
}

bool AllowedInText(uint32_t c) { return c == '\t' || c == '\r' || c == '\n' || !IsControlCharacter(c); }

}  // namespace

Reply TextReply(int status, const std::string& text) {
    Reply reply;
    reply.status = status;
    reply.body = Share(text + "\n");
    return reply;
}

// Fills `text` with the UTF-8 form and returns true only if the whole input decodes to characters
// allowed in text. On false, `text` may hold part of the result and is not to be used.
bool ReadsAsText(const NameCharset& charset, const unsigned char* data, size_t size, std::string* text) {
    if (size > kTextLimit) return false;
    // Charsets for names keep ASCII as it is, so a C0 control byte is one
    // in any of them: most binary data is told at once.
    for (size_t i = 0; i < size; ++i)
        if ((data[i] < 0x20 && data[i] != '\t' && data[i] != '\r' && data[i] != '\n') || data[i] == 0x7F)
            return false;
    // Decoded in pieces, a character cut at a piece's end carried to the
    // next: a decoder restarts after each byte it refuses, so one pass over
    // a megabyte of refused bytes would take its square.
    constexpr size_t kPiece = 4096;
    text->clear();
    std::string carried;
    // A two-byte character whose first byte is the 4096th is refused at the end of the first
    // piece; that byte is carried, and the second piece is it plus up to 4096 new bytes. Bytes are
    // carried only while input remains, so each pass consumes some and the loop ends.
    for (size_t at = 0; at < size || !carried.empty();) {
        const size_t n = std::min(kPiece, size - at);
        std::string piece = carried + std::string(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        carried.clear();
        DecodedName decoded = charset.Decode(piece);
        const bool last = at >= size;
        for (size_t p = 0; p < decoded.pieces.size(); ++p) {
            const DecodedName::Piece& part = decoded.pieces[p];
            if (!part.invalid) {
                for (size_t i = 0; i < part.bytes.size();) {
                    uint32_t c = 0;
                    const size_t len = Utf8CharAt(part.bytes, i, &c);
                    // The check on raw bytes above cannot see control characters that appear only
                    // after decoding; this one does.
                    if (len == 0 || !AllowedInText(c)) return false;
                    i += len;
                }
                *text += part.bytes;
                continue;
            }
            // Refused bytes: text only if they end the piece, are few
            // enough to be a character cut short, and more bytes follow.
            size_t tail = 0;
            // A valid part after a refused one means the bytes are wrong in themselves and not
            // merely cut off, so the whole input is not text.
            for (size_t q = p; q < decoded.pieces.size(); ++q) {
                if (!decoded.pieces[q].invalid) return false;
                tail += decoded.pieces[q].bytes.size();
            }
            if (last || tail > 3) return false;
            carried = piece.substr(piece.size() - tail);
            break;
        }
    }
    return true;
}

Gallery::Gallery(velmoth_host::Module& module, const NameCharset& charset, size_t cache_size,
                 size_t open_memory)
    : module_(module), charset_(charset), cache_(cache_size), budget_(open_memory) {}

// Adds an archive only once its listing is read; on failure the gallery stays as it was. An
// archive's position in archives_ is its number in request paths and cache keys, so the order of
// calls counts.
ExitCode Gallery::Add(const std::string& path, const std::string& shown, Reporter& reporter) {
    std::unique_ptr<Archive> archive(new Archive);
    archive->path = path;
    archive->shown = shown;
    if (Failure failure = ReadListing(module_, path, &archive->records, &archive->watch))
        return reporter.Fail(failure);
    const size_t n = archive->records.size();
    std::vector<size_t> chosen(n);
    // All records are chosen, in order, so entries and records share their indexes.
    for (size_t i = 0; i < n; ++i) chosen[i] = i;
    archive->entries.resize(n);
    {
        // Names as extract gives them, bitmaps and PNGs planned apart:
        // numbering is per extraction.
        std::vector<PlannedOutput> plan = PlanOutputs(archive->records, chosen, false, &charset_);
        for (PlannedOutput& out : plan) {
            // Placed by the record each output names, so the order of the plan does not matter.
            Entry& entry = archive->entries[out.record];
            entry.file_name = std::move(out.file_name);
            if (out.action == PlannedOutput::kRefused) entry.refusal = std::move(out.refusal);
        }
    }
    {
        std::vector<PlannedOutput> plan =
            PlanOutputs(archive->records, chosen, false, &charset_, nullptr, ImageFiles::kPng);
        // Other records keep an empty png_name, which EntryReply takes to mean that there is no
        // picture to make.
        for (PlannedOutput& out : plan)
            if (WrittenAsPng(archive->records[out.record], ImageFiles::kPng))
                archive->entries[out.record].png_name = std::move(out.file_name);
    }
    archives_.push_back(std::move(archive));
    return kExitOk;
}

size_t Gallery::entry_count() const {
    size_t n = 0;
    for (const auto& archive : archives_) n += archive->records.size();
    return n;
}

// {"archives":[{"name":..., "entries":[[name, size, position, flags,
// file, png, refusal], ...]}]}; flags: 1 an image, 2 refused, 4 small
// enough to be shown as text.
std::string Gallery::ListingJson() const {
    std::string out = "{\"archives\":[";
    for (size_t a = 0; a < archives_.size(); ++a) {
        const Archive& archive = *archives_[a];
        out += (a ? ",{\"name\":" : "{\"name\":") + JsonText(archive.shown) + ",\"entries\":[";
        for (size_t i = 0; i < archive.records.size(); ++i) {
            const velmoth::EntryInfo& r = archive.records[i];
            const Entry& e = archive.entries[i];
            const bool image = velmoth_host::IsImage(r);
            // A refused entry of 500 bytes that is not an image gets 0 | 2 | 4 = 6; an accepted
            // image gets 1 whatever its size.
            const int flags = (image ? 1 : 0) | (e.refusal.empty() ? 0 : 2) |
                              (!image && r.output_size <= kTextLimit ? 4 : 0);
            if (i) out += ',';
            out += "[" + JsonText(ShownName(charset_, velmoth_host::EntryName(r))) + "," +
                   std::to_string(r.output_size) + "," + std::to_string(r.position) + "," +
                   std::to_string(flags) + "," + JsonText(e.file_name) + "," + JsonText(e.png_name) + "," +
                   JsonText(e.refusal) + "]";
        }
        out += "]}";
    }
    return out + "]}";
}

// Must follow the last Add: the listing is built once here and then shared by the replies, so an
// archive added later would be missing from it.
void Gallery::Finish() { listing_ = Share(ListingJson()); }

// The cached pictures were made from the old contents, so they go before the client is told.
Reply Gallery::Changed(uint32_t a) {
    cache_.DropArchive(a);
    return TextReply(409, kArchiveChangedText);
}

Reply Gallery::Get(const std::string& path) {
    if (path == "/api/listing") {
        // The listing is the module's, taken when serving began: it holds
        // only while the archive does.
        for (uint32_t a = 0; a < archives_.size(); ++a)
            if (!archives_[a]->watch.Unchanged()) return Changed(a);
        Reply reply;
        reply.content_type = "application/json";
        reply.body = listing_;
        return reply;
    }
    // /a/ARCHIVE/WHAT/INDEX
    if (path.compare(0, 3, "/a/") != 0) return Reply();
    // In "/a/2/thumb/17" the slashes are at 4 and 10, giving archive 2, "thumb" and entry 17. A
    // further slash would end up in the index text, which ParseIndex refuses.
    const size_t slash1 = path.find('/', 3);
    const size_t slash2 = slash1 == std::string::npos ? slash1 : path.find('/', slash1 + 1);
    if (slash2 == std::string::npos) return Reply();
    uint32_t a = 0, i = 0;
    if (!ParseIndex(path.substr(3, slash1 - 3), &a) || !ParseIndex(path.substr(slash2 + 1), &i))
        return Reply();
    if (a >= archives_.size() || i >= archives_[a]->records.size()) return TextReply(404, "no such entry");
    return EntryReply(a, i, path.substr(slash1 + 1, slash2 - slash1 - 1));
}

Reply Gallery::EntryReply(uint32_t a, uint32_t i, const std::string& what) {
    Archive& archive = *archives_[a];
    // Checked before anything else, the cache included, so that a picture made from the old
    // contents is not sent once the change is seen.
    if (!archive.watch.Unchanged()) return Changed(a);
    const Entry& entry = archive.entries[i];
    if (!entry.refusal.empty()) return TextReply(403, "refused, as extract refuses it: " + entry.refusal);
    const bool image = velmoth_host::IsImage(archive.records[i]);
    if (what == "file") return Download(a, i);
    if (what == "text") {
        if (image || archive.records[i].output_size > kTextLimit) return TextReply(415, "not text");
        return Text(a, i);
    }
    if (what == "thumb" || what == "png" || what == "pngfile") {
        // Also covers entries that are not images at all, as Add names a PNG only for records
        // written as one.
        if (entry.png_name.empty()) return TextReply(415, "not an image with pixels");
        Reply reply = MadePng(a, i, what == "thumb" ? kThumbnail : kFullPng);
        // "png" and "pngfile" share one cached picture; only the header, added after the cache,
        // tells them apart. Error replies get no file name.
        if (what == "pngfile" && reply.status == 200)
            reply.headers.emplace_back("Content-Disposition", AttachmentDisposition(entry.png_name));
        return reply;
    }
    return Reply();
}

// Takes the budget before the module delivers anything, so a refused request costs no entry
// memory. `use` gets bytes that live only until Fetch returns, and must copy or convert what it
// keeps.
template <typename Use>
Reply Gallery::Fetch(uint32_t a, uint32_t i, uint64_t hold_bytes, Use use) {
    Archive& archive = *archives_[a];
    std::shared_ptr<void> hold = budget_.Take(hold_bytes);
    if (!hold)
        return TextReply(503,
                         "busy: the entries being served hold the memory allowed (--open-memory); try again");
    EntryData fetched;
    const Failure failure =
        FetchEntry(module_, archive.path, archive.records[i], std::string(), &fetched, &archive.watch);
    // Comes before the failure is looked at: a change during the fetch can itself make it fail,
    // and the client should then hear of the change.
    if (archive.watch.changed()) return Changed(a);
    if (failure.code == kExitMemory)
        return TextReply(503, "out of memory: the module could not deliver the entry");
    if (failure) return TextReply(502, "the module could not deliver the entry");
    Reply reply = use(fetched.data(), fetched.size);
    // The hold goes with the reply, so the bytes stay counted until its last copy is gone and not
    // just until this returns.
    if (!reply.hold) reply.hold = hold;
    return reply;
}

// Serves a thumbnail or full PNG from the cache, or makes it and tries to keep it. The kind is
// part of the key, so the two forms of one entry are kept apart.
Reply Gallery::MadePng(uint32_t a, uint32_t i, Kind kind) {
    const ByteCache::Key key{a, i, kind};
    Reply reply;
    reply.content_type = "image/png";
    // A hit takes nothing from the budget, so kept pictures can be served even while it is full.
    if ((reply.body = cache_.Get(key))) return reply;
    // For a bitmap of 3,000,000 bytes a full PNG holds 6,000,000 and a thumbnail 3,000,000, its
    // own small PNG left uncounted.
    const uint64_t size = archives_[a]->records[i].output_size;
    // The bitmap, and a PNG at most about as large again.
    reply = Fetch(a, i, kind == kThumbnail ? size : 2 * size, [&](const unsigned char* data, size_t n) {
        std::vector<unsigned char> png;
        std::string why;
        const bool made = kind == kThumbnail ? MakeThumbnail(data, n, kThumbnailSide, &png, &why)
                                             : DeliveredBitmapToPng(data, n, &png, &why);
        // With a status other than 200 this reply is not cached, so the next request tries again.
        if (!made) return TextReply(502, "the image cannot be shown: " + why);
        Reply made_reply;
        made_reply.content_type = "image/png";
        made_reply.body = Share(std::string(png.begin(), png.end()));
        return made_reply;
    });
    // Once kept, the cache's bound counts it; a PNG too large to be kept
    // holds the budget until it is sent.
    if (reply.status == 200 && cache_.Put(key, reply.body)) reply.hold.reset();
    return reply;
}

// Sends the entry's bytes as delivered. They are not put in the cache, so each download fetches
// again and holds the budget while its reply lives.
Reply Gallery::Download(uint32_t a, uint32_t i) {
    const Entry& entry = archives_[a]->entries[i];
    const uint64_t size = archives_[a]->records[i].output_size;
    Reply reply = Fetch(a, i, size, [&](const unsigned char* data, size_t n) {
        Reply bytes;
        bytes.content_type = "application/octet-stream";
        bytes.body = Share(std::string(reinterpret_cast<const char*>(data), n));
        return bytes;
    });
    if (reply.status == 200)
        reply.headers.emplace_back("Content-Disposition", AttachmentDisposition(entry.file_name));
    return reply;
}

Reply Gallery::Text(uint32_t a, uint32_t i) {
    // EntryReply has already turned away entries above kTextLimit, so the hold below is at most 5
    // MiB: one for the bytes, four for the text.
    const uint64_t size = archives_[a]->records[i].output_size;
    // The bytes, and their text in UTF-8, up to four times as long.
    return Fetch(a, i, 5 * size, [&](const unsigned char* data, size_t n) {
        std::string text;
        bool is_text;
        {
            // Requests share one charset, so they decode one at a time; the fetch before this runs
            // outside the lock.
            std::lock_guard<std::mutex> lock(charset_mutex_);
            is_text = ReadsAsText(charset_, data, n, &text);
        }
        if (!is_text) return TextReply(415, "not text in " + charset_.name());
        Reply reply;
        reply.content_type = "text/plain; charset=utf-8";
        reply.body = Share(std::move(text));
        return reply;
    });
}

}  // namespace velmoth_tool
