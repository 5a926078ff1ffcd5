// The tool's documentation, made from its tables: the --help text, the
// manual page and the bash completion all list the same options and
// commands, so none of them can fall behind the others.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace divor::cli {

struct OptionDoc {
    std::string_view name;   // "--port"
    std::string_view value;  // "NAME", or empty for a flag
    std::string_view text;   // one line
    std::string_view group;  // "Reader", "Output", "Help"
};

void PrintHelp(std::span<const Command> commands, std::span<const OptionDoc> options);
void PrintCommandHelp(const Command& command);
// `help` inside divor shell: the commands and the shell's own words.
void PrintShellHelp(std::span<const Command> commands);
// The commands of one group ("mem") as the command list shows them.
void PrintGroup(std::span<const Command> commands, std::string_view group, FILE* out);

// divor(1) in man(7) format.
std::string ManPage(std::span<const Command> commands, std::span<const OptionDoc> options);
// A bash completion script for divor: options, commands, their options and
// the card names of --sim.
std::string BashCompletion(std::span<const Command> commands, std::span<const OptionDoc> options,
                           const std::vector<std::string>& cards);

}  // namespace divor::cli
