#pragma once
// The subcommands of zentarogpt-cli, one group per file. Each takes the
// arguments after the subcommand's name and returns the exit status; each
// prints its own usage to stderr on wrong arguments and returns 2.

#include <string>
#include <vector>

namespace zentaro::cli {

using Args = std::vector<std::string>;

int extract(const Args& args);  // document_commands.cpp
int embed(const Args& args);    // embedding_commands.cpp
int rank(const Args& args);     // embedding_commands.cpp
int search(const Args& args);   // web_commands.cpp
int images(const Args& args);   // web_commands.cpp

}  // namespace zentaro::cli
