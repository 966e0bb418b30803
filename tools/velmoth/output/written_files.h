// The files one run has written, known by their identity. Which names reach
// one file is the file system's to say, not the tool's folding of names: a
// Windows folder also takes "é.txt" for "É.txt", full-width letters for
// their other case, and a long name's 8.3 alias for the long name.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmoth_tool {

class OutputFolder;

// Files by their names in one held folder.
class WrittenFiles {
public:
    explicit WrittenFiles(const OutputFolder& dir) : dir_(dir) {}
    // Notes the file now named `name` as written by this run.
    void Add(const std::string& name);
    // The name under which a file that `name` also reaches was added, or an
    // empty string when `name` reaches none of them.
    std::string Holding(const std::string& name);

private:
    const OutputFolder& dir_;
    // Identities are asked for only once a name proves taken: a run in
    // which no name is ever taken costs no lookup per file.
    std::vector<std::string> unasked_;
    bool asking_ = false;
    std::map<std::pair<uint64_t, uint64_t>, std::string> by_identity_;
};

}  // namespace velmoth_tool
