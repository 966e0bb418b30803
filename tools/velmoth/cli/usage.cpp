#include "cli/usage.h"

#include <stdint.h>

#include <algorithm>

namespace velmoth_tool {

namespace {

bool IsSubsequence(const std::string& word, const std::string& name) {
    size_t at = 0;
    for (char c : name)
        if (at < word.size() && word[at] == c) ++at;
    return at == word.size();
}

size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string NearestName(const std::string& word, const std::vector<std::string>& names) {
    std::vector<std::string> holding;
    for (const std::string& name : names)
        if (!word.empty() && IsSubsequence(word, name)) holding.push_back(name);
    // Among several that hold the letters, the closest; among the others,
    // only one within two edits: more is no longer a typing slip.
    std::string best;
    size_t best_distance = holding.empty() ? 3 : SIZE_MAX;
    for (const std::string& name : holding.empty() ? names : holding) {
        const size_t distance = EditDistance(word, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

std::string UnknownSubcommandMessage(CLI::App& app, int argc, char** argv) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-m" || arg == "--module") {
            ++i;  // its value
            continue;
        }
        if (arg.rfind("--module=", 0) == 0 || (arg.rfind("-m", 0) == 0 && arg.size() > 2)) continue;
        // Options are CLI11's to judge, and so is anything after one.
        if (arg.empty() || arg[0] == '-') return std::string();
        if (std::find(names.begin(), names.end(), arg) != names.end()) return std::string();
        std::string message = "unknown subcommand '" + arg + "'";
        const std::string nearest = NearestName(arg, names);
        if (!nearest.empty()) message += "; did you mean '" + nearest + "'?";
        return message;
    }
    return std::string();
}

}  // namespace velmoth_tool
