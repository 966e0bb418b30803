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

// The option of `app` that `name` ("-m", "--module") names, when it is one
// the usage check may step over: not help or version, which end the parse.
const CLI::Option* SteppableOption(const CLI::App& app, const std::string& name) {
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr || option->get_positional() || option == app.get_help_ptr() ||
        option == app.get_help_all_ptr() || option == app.get_version_ptr())
        return nullptr;
    return option;
}

// How CLI11 reads an option of the command line: the values it takes, as
// many as the option needs at least (a flag none); a value written in the
// same word ("--charset=utf-8", "-mPATH") counts as the first. Short flags
// may share a word ("-ab"). False for what is not an option of `app`.
bool OptionValues(const CLI::App& app, const std::string& arg, int* values) {
    *values = 0;
    if (arg.compare(0, 2, "--") == 0) {
        const size_t equals = arg.find('=');
        const CLI::Option* option = SteppableOption(app, arg.substr(0, equals));
        if (option == nullptr) return false;
        if (option->get_items_expected_max() == 0) return true;
        const int needed = std::min(option->get_type_size_min(), option->get_items_expected_min());
        *values = std::max(0, needed - (equals == std::string::npos ? 0 : 1));
        return true;
    }
    for (size_t at = 1; at < arg.size(); ++at) {
        const CLI::Option* option = SteppableOption(app, std::string("-") + arg[at]);
        if (option == nullptr) return false;
        if (option->get_items_expected_max() == 0) continue;  // a flag: the next letter is another
        const int needed = std::min(option->get_type_size_min(), option->get_items_expected_min());
        *values = std::max(0, needed - (at + 1 < arg.size() ? 1 : 0));
        return true;
    }
    return true;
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
        if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // The tool's own options, as CLI11 knows them: their values
            // are skipped. Anything else is CLI11's to judge, and so is all
            // that follows it.
            int values = 0;
            if (!OptionValues(app, arg, &values)) return std::string();
            i += values;
            continue;
        }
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
