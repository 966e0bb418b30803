/*
 * Answers whether a name reaches a file this run has already written. Add only queues names until
 * the first call to Holding, which looks up the identities of those queued; from then on Add looks
 * up each name at once.
 */
#include "output/written_files.h"

#include "output/file_io.h"

namespace velmoth_tool {

namespace {

bool Remember(const OutputFolder& dir, const std::string& name,
              std::map<std::pair<uint64_t, uint64_t>, std::string>* by_identity) {
    const FileIdentity identity = dir.IdentityOf(name);
    if (!identity.known) return false;
    // emplace leaves an existing entry alone, so of two names with one identity the first added is
    // the one Holding returns.
    by_identity->emplace(std::make_pair(identity.volume, identity.index), name);
    return true;
}

}  // namespace

void WrittenFiles::Add(const std::string& name) {
    if (asking_)
        Remember(dir_, name, &by_identity_);
    else
        unasked_.push_back(name);
}

std::string WrittenFiles::Holding(const std::string& name) {
    if (!asking_) {
        for (const std::string& written : unasked_) Remember(dir_, written, &by_identity_);
        unasked_.clear();
        unasked_.shrink_to_fit();
        asking_ = true;
    }
    const FileIdentity identity = dir_.IdentityOf(name);
    if (!identity.known) return std::string();
    auto it = by_identity_.find(std::make_pair(identity.volume, identity.index));
    return it == by_identity_.end() ? std::string() : it->second;
}

}  // namespace velmoth_tool
