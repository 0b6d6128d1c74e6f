#!/bin/sh
# The asset generator refuses a page whose document or scripts name files it lacks, or that
# holds an inline script; it accepts a consistent page.  embed_test.sh <vl_webshell_embed>
set -u
gen=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
page() { rm -rf "$dir/p"; mkdir -p "$dir/p/assets"; printf '%s' "$1" > "$dir/p/index.html"; }
expect() {  # expect <rc> <what>
  "$gen" "$dir/p" "$dir/out.cpp" table >/dev/null 2>&1
  rc=$?
  if [ "$rc" -ne "$1" ]; then echo "FAIL $2 (rc $rc)"; fail=1; else echo "ok   $2"; fi
}
page '<script type="module" crossorigin src="/assets/a.js"></script><link rel="stylesheet" href="/assets/a.css">'
printf 'import("./b.js")' > "$dir/p/assets/a.js"; printf 'x' > "$dir/p/assets/b.js"; printf 'x' > "$dir/p/assets/a.css"
expect 0 "consistent page"
grep -q '"/assets/b.js", "text/javascript' "$dir/out.cpp" || { echo "FAIL table lacks /assets/b.js"; fail=1; }
rm "$dir/p/assets/b.js"
expect 1 "module loaded on demand is missing"
page '<script type="module" src="/assets/gone.js"></script>'
expect 1 "document names a missing file"
page '<script>alert(1)</script>'
expect 1 "inline script"
rm -rf "$dir/p"; mkdir -p "$dir/p"
expect 1 "no index.html"
exit $fail
