/*
 * Matches paths to files already written by comparing volume and index instead of names. Until the
 * first Holding call, Add only queues paths; that call looks up the whole queue, and later Adds
 * are looked up at once.
 */
#include "output/written_files.h"

#include "output/file_io.h"

namespace velmoth_tool {

namespace {

bool Remember(const std::string& path, std::map<std::pair<uint64_t, uint64_t>, std::string>* by_identity) {
    const FileIdentity identity = IdentityOf(path);
    if (!identity.known) return false;
    // emplace leaves an existing entry alone, so a file added under two names keeps the first.
    by_identity->emplace(std::make_pair(identity.volume, identity.index), path);
    return true;
}

}  // namespace

void WrittenFiles::Add(const std::string& path) {
    if (asking_)
        Remember(path, &by_identity_);
    else
        unasked_.push_back(path);
}

std::string WrittenFiles::Holding(const std::string& path) {
    if (!asking_) {
        for (const std::string& written : unasked_) Remember(written, &by_identity_);
        unasked_.clear();
        unasked_.shrink_to_fit();
        asking_ = true;
    }
    const FileIdentity identity = IdentityOf(path);
    if (!identity.known) return std::string();
    auto it = by_identity_.find(std::make_pair(identity.volume, identity.index));
    return it == by_identity_.end() ? std::string() : it->second;
}

}  // namespace velmoth_tool
