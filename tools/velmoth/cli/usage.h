// Usage errors that CLI11 would word too vaguely: a word where a subcommand
// belongs that names none.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace velmoth_tool {

// The subcommand of `names` a mistyped `word` most likely meant, or an
// empty string when none is close: one that holds the word's letters in
// order ("lst", "x"), else one within two edits of it.
std::string NearestName(const std::string& word, const std::vector<std::string>& names);

// When the first word after the tool's own options is not a subcommand of
// `app`, the message that says which word and suggests the nearest; else
// an empty string. Which options take a value, and how many, is asked of
// `app`, so a value such as `--charset utf-8`'s is never taken for the word.
std::string UnknownSubcommandMessage(CLI::App& app, int argc, char** argv);

}  // namespace velmoth_tool
