#!/bin/sh
# Makes a program's manual page from its --help and --version with help2man,
# so that it reads as Debian's pages do:
# - a heading line of capitals in the help ("EXIT STATUS") starts a section;
#   help2man knows a section of its own by the form "*Name*", which the help
#   is shown to it in;
# - a list that follows an option's text (the option's choices, each a name
#   and its text) is indented under that option instead of standing among
#   the options.
#
# Usage: help2man.sh PROGRAM NAME OUTPUT
#   NAME is the text of the NAME section after the program's name.
set -eu

if [ "$1" = --marked ]; then
    # What help2man runs: the program, its headings marked.
    program=$2
    shift 2
    "$program" "$@" | sed 's/^\([A-Z][A-Z]*\( [A-Z][A-Z]*\)*\)$/*\1*/'
    exit 0
fi

program=$1 name=$2 output=$3
help2man --no-info --section=1 --name="$name" --output="$output.raw" \
    "sh '$0' --marked '$program'"
# A tagged paragraph (.TP) whose tag is no option, after an option's, is an
# entry of that option's list: such entries go between .RS and .RE, without
# space between them and with room for their tags.
awk '
function end_list() { if (nested) { print ".PD"; print ".RE"; nested = 0 } }
/^\.(SH|SS|PP)( |$)/ { end_list(); after_option = 0; print; next }
/^\.TP$/ { tagged = 1; next }
tagged {
    tagged = 0
    if ($0 ~ /^\\fB\\-/) { end_list(); after_option = 1 }
    else if (after_option && !nested) { print ".RS"; print ".PD 0"; nested = 1 }
    print nested ? ".TP 16" : ".TP"
    print
    next
}
{ print }
END { end_list() }
' "$output.raw" >"$output"
rm -f "$output.raw"
