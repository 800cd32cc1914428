#!/bin/sh
# MDA for fetchmail: stores the message on standard input, as fetchmail hands
# it over, in the next numbered file (001, 002, ...) of directory $1.
set -e
n=$(ls "$1" | wc -l)
cat > "$1/$(printf '%03d' $((n + 1)))"
