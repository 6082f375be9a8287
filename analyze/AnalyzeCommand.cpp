// SPDX-License-Identifier: MIT
#include "AnalyzeCommand.h"

#include <ostream>
#include <string>
#include <vector>

void addAnalyzeCommand(CLI::App& app, std::ostream& out, std::ostream& err, int& exit_code)
{
    CLI::App* cmd = app.add_subcommand("analyze", "Tempo and beats of audio files");
    auto files = std::make_shared<std::vector<std::string>>();
    cmd->add_option("FILE", *files, "audio files")->required();
    cmd->callback([&out, &err, &exit_code, files] {
        (void)out;
        err << "analyze: not implemented yet\n";
        exit_code = 1;
    });
}
