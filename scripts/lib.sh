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
