#!/bin/sh
# full-help.sh PROGRAM [--help]: PROGRAM's --help followed by a COMMANDS
# section with the help of every subcommand, nested ones included.
# help2man reads only one help text; this hands it the whole command tree,
# so the manual follows whatever the program's command line is today.
set -eu
program=$1
name=$(basename "$program")

# The names listed under "Subcommands:" in one help text.
subcommands() {
  printf '%s\n' "$1" | awk '
    /^[^ ].*:$/ { listing = ($0 == "Subcommands:"); next }
    listing && /^  [^ -]/ { print $1 }'
}

# Drops the blocks named on the command line ("Subcommands:" ...) and the
# heading lines of the others.
without() {
  text=$1
  shift
  printf '%s\n' "$text" | awk -v drop="$*" '
    BEGIN { n = split(drop, d, ",") }
    /^[^ ].*:$/ { skip = 0; for (i = 1; i <= n; i++) if ($0 == d[i]) skip = 1; next }
    !skip'
}

# In a subshell, so the recursion keeps each level's variables.
walk() (
  words=$1
  # shellcheck disable=SC2086
  text=$("$program" $words --help 2>&1) || {
    echo "full-help.sh: '$name $words --help' failed" >&2
    exit 1
  }
  # A sub-section per command: its heading, then indented lines. The
  # options inherited from the root are in the root's OPTIONS already, and
  # every command has --help.
  printf '%s:\n' "$name $words"
  # help2man would run the description and the usage line together.
  without "$text" "Global Options:,Subcommands:" |
    sed '/^ *-h,--help /d; s/^Usage:/\nUsage:/' | sed 's/^./  &/' | cat -s
  for sub in $(subcommands "$text"); do
    walk "$words $sub"
  done
)

top=$("$program" --help 2>&1)
subs=$(subcommands "$top")
if [ -z "$subs" ]; then
  printf '%s\n' "$top"
  exit 0
fi
printf '%s\n' "$top" | awk '/^[^ ].*:$/ { skip = ($0 == "Subcommands:") } !skip'
printf '\n*Commands*\n'
for sub in $subs; do
  walk "$sub"
done
