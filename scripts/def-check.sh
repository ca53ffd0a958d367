#!/usr/bin/env bash
# Prints the header's exports that the .def lacks and the .def names the header lacks.
cd "$(dirname "$0")/.."
diff <(grep -o 'QUORVEX_CALL Quorvex[A-Za-z0-9]*' include/Quorvex.h | awk '{print $2}' | sort) \
     <(grep -E '^\s+Quorvex' include/Quorvex.def | awk '{print $1}' | sort)
