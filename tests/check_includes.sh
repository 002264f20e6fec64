#!/bin/sh
# Fails when product code (control, capture, pipeline, wmv, stills) or the
# public header includes anything but the C++ standard library, the platform's
# headers and the product's own headers.
root="$1"
status=0
for dir in src/control src/capture src/pipeline src/wmv src/stills include/kestrova; do
  [ -d "$root/$dir" ] || continue
  for file in $(find "$root/$dir" -name '*.h' -o -name '*.cc'); do
    grep -n '^[[:space:]]*#[[:space:]]*include' "$file" | while IFS= read -r line; do
      header=$(printf '%s' "$line" | sed -n 's/.*#[[:space:]]*include[[:space:]]*[<"]\([^">]*\)[">].*/\1/p')
      case "$header" in
        platform/*|kestrova/*|control/*|capture/*|pipeline/*|wmv/*|stills/*) ;;
        */*|*.h|*.hpp)
          echo "$file: $line"; echo fail ;;
        *) ;;  # <vector>, <mutex>, ...: the standard library
      esac
    done
  done
done | tee /tmp/kestrova_includes.$$ | grep -v '^fail$'
if grep -q '^fail$' /tmp/kestrova_includes.$$; then status=1; fi
rm -f /tmp/kestrova_includes.$$
exit $status
