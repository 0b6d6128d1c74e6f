# Shared by the scripts: build settings.
JOBS=${JOBS:-$(nproc)}

# The core libraries: no GTK, no network servers; these are also built with sanitizers and fuzzed.
CORE_COMPONENTS=(
  platform/base platform/json platform/crypto platform/pq platform/olm platform/mls
  platform/keytrans platform/http velsora-model velsora-session velsora-sealedbox velsora-client
)

# configure DIR ARGS...: runs CMake once per tree (again only when asked for other settings).
configure() {
  local dir=$1; shift
  local args=(-G Ninja "$@")
  local sig
  sig=$(printf '%s\n' "${CC:-}" "${CXX:-}" "${args[@]}" | sha256sum | cut -c1-16)
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.vl-config" 2>/dev/null)" != "$sig" ]; then
    cmake -S . -B "$dir" "${args[@]}" >/dev/null
    echo "$sig" > "$dir/.vl-config"
  else
    # Picks up new components and files.
    cmake -S . -B "$dir" >/dev/null
  fi
}

# node_packages WHO: npm ci in every folder with a lockfile whose installed tree is missing or
# older than its lockfile (a fresh clone, or a pull that changed a lockfile), so that the page
# and the oracles are built with exactly what the lockfiles pin. WHO prefixes the one line said.
node_packages() {
  local who=$1 lock dir stamp
  command -v npm >/dev/null 2>&1 || return 0
  while IFS= read -r lock; do
    dir=$(dirname "$lock")
    stamp="$dir/node_modules/.package-lock.json"
    if [ ! -f "$stamp" ] || [ "$lock" -nt "$stamp" ]; then
      echo "$who: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
      touch "$stamp"
    fi
  done < <(find . -name package-lock.json -not -path '*/node_modules/*' -not -path './build*' | sort)
}
