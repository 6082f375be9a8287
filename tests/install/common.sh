# SPDX-License-Identifier: MIT
# Shared by the install tests: a failure names what is wrong and where; options of the program.

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

# The commands of the installed program, from its --help (the lines under "Subcommands:").
commands_of()
{
    "$1" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }'
}

# Every long option that any command's --help names, one a line.
options_of()
{
    local program=$1 command
    {
        "$program" --help
        for command in $(commands_of "$program"); do
            "$program" "$command" --help
        done
    } | grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | sed 's/^[ ,]//' | sort -u
}
