// What the commands' Add functions share in registering their options.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/commands.h"

namespace velmoth_tool {

// A size as the user writes it: digits, then optionally a unit, b, k, m, g,
// t, p or e (each also as kb or kib, any letter case), taken as powers of
// 1024. False with `why` for anything else: a sign, a fraction, a number
// past `max` (as 18446744073709551616 is past every size), which the
// library's own conversion would take for "unlimited" or wrap round.
inline bool ParseSize(const std::string& text, uint64_t max, uint64_t* value, std::string* why) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t digits_at = i;
    uint64_t number = 0;
    bool too_large = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (number > (UINT64_MAX - digit) / 10) too_large = true;
        number = too_large ? 0 : number * 10 + digit;
    }
    if (i == digits_at) {
        *why = "'" + text + "' is not a size (digits, then a unit such as KiB, MiB or GiB)";
        return false;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    std::string unit;
    for (; i < text.size() && text[i] != ' '; ++i)
        unit += static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 0x20 : text[i]);
    while (i < text.size() && text[i] == ' ') ++i;
    static const char kUnits[] = "bkmgtpe";
    const size_t power = unit.empty() ? 0 : std::string(kUnits).find(unit[0]);
    const std::string rest = unit.empty() ? std::string() : unit.substr(1);
    if (i != text.size() || power == std::string::npos ||
        !(rest.empty() || (power > 0 && (rest == "b" || rest == "i" || rest == "ib")))) {
        *why = "'" + text + "' is not a size (digits, then a unit such as KiB, MiB or GiB)";
        return false;
    }
    for (size_t p = 0; p < power && !too_large; ++p) {
        if (number > UINT64_MAX / 1024) too_large = true;
        number *= 1024;
    }
    if (too_large || number > max) {
        *why = "'" + text + "' is larger than the largest size, " + std::to_string(max) + " bytes";
        return false;
    }
    *value = number;
    return true;
}

// A CLI11 transform for size options: the text becomes its number of
// bytes, or the parse fails with ParseSize's reason. It adds no word to the
// help: the option's type name (SIZE) says it.
inline CLI::Validator SizeValue() {
    return CLI::Validator(
        [](std::string& text) {
            uint64_t value = 0;
            std::string why;
            if (!ParseSize(text, SIZE_MAX, &value, &why)) return why;
            text = std::to_string(value);
            return std::string();
        },
        "");
}

// Registers a command's subcommand `name` in `app` as `command`'s line,
// and makes the options its parse fills: the command's run holds them.
template <typename Options>
std::shared_ptr<Options> Register(CLI::App& app, Command* command, const std::string& name,
                                  const std::string& description) {
    command->line = app.add_subcommand(name, description);
    return std::make_shared<Options>();
}

// An option given once for each value: `--name WORD`, repeatable, each
// taking exactly one WORD, so that `--name a b` leaves b to the positionals.
inline CLI::Option* AddRepeatedOption(CLI::App* command, const std::string& name,
                                      std::vector<std::string>& values, const std::string& description,
                                      const std::string& word) {
    return command->add_option(name, values, description)
        ->type_name(word)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The archives a subcommand that takes several reads.
inline void AddArchives(CLI::App* command, std::vector<std::string>& archives) {
    command->add_option("FILE", archives, "the archives ('-': read from standard input)")->required();
}

// A command's archives as main takes them (to copy standard input first):
// the strings of `list`, which `owner`, the command's options, keeps alive.
inline std::function<std::vector<std::string*>()> ArchivesIn(std::shared_ptr<void> owner,
                                                             std::vector<std::string>* list) {
    return [owner, list] {
        std::vector<std::string*> archives;
        for (std::string& archive : *list) archives.push_back(&archive);
        return archives;
    };
}

}  // namespace velmoth_tool
