#!/bin/sh
# The module's dynamic symbol table defines exactly the four entry points.
exported=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWDdBbVviu]$/ {print $3}' | sort | tr '\n' ' ')
expected="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "
if [ "$exported" != "$expected" ]; then
  echo "exported: $exported"
  echo "expected: $expected"
  exit 1
fi
