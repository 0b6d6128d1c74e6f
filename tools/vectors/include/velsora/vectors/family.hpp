#pragma once
// A family of public test-vector files: it recognises its files and runs their cases.
// Each family is one source file in tools/vectors/families/ that registers itself with
// VL_VECTOR_FAMILY, plus a families/<name>.cmake fragment that adds the source to the
// velsora-vectors target, links what it needs and registers its CTest runs, e.g.
//
//   vl_vector_family(SOURCES mlkem.cpp LIBS vl::pq)
//   if(VL_VECTOR_FAMILY_ADDED)
//     vl_vector_test(NAME mlkem FILES ${VL_VECTORS_DIR}/ml-kem-768/acvp/.../prompt.json)
//   endif()
//
// (the helpers are defined in tools/vectors/CMakeLists.txt; a family whose libraries are not
// configured in a partial tree is left out). The program's exit status: 0 every case passed or
// was skipped, 1 a case failed, 2 a file could not be read or was not recognised (2 wins).

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vl/json/json.hpp>

namespace velsora::vectors {

struct Counts {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
};

// What a family is shown of one file: its path, its whole text, and its JSON tree when the text
// parsed as JSON (nullptr otherwise, e.g. for text transcriptions). For a NIST ACVP prompt file,
// `expected` is the parsed sibling expectedResults.json when one exists.
struct VectorFile {
  std::filesystem::path path;
  std::string_view text;
  const vl::json::Value* doc = nullptr;
  const vl::json::Value* expected = nullptr;
};

struct Family {
  std::string_view name;
  // True when this family reads the file; must not throw.
  bool (*detect)(const VectorFile& file);
  // Runs every case; writes one line per failed case to `diag`. A case of another parameter set
  // or cipher suite counts as skipped. A structural problem of the file may throw
  // std::runtime_error, which counts the file as unreadable.
  Counts (*run)(const VectorFile& file, std::ostream& diag);
};

// Adds a family to the registry (used through VL_VECTOR_FAMILY at namespace scope).
struct Registrar {
  explicit Registrar(const Family& family);
};

// Every family registered in this program, in ascending order of name; valid once static
// initialisation is over (from main on).
std::span<const Family> registered_families();

}  // namespace velsora::vectors

#define VL_VECTOR_FAMILY_CAT2(a, b) a##b
#define VL_VECTOR_FAMILY_CAT(a, b) VL_VECTOR_FAMILY_CAT2(a, b)
// VL_VECTOR_FAMILY(name, detect_fn, run_fn)
#define VL_VECTOR_FAMILY(name, detect_fn, run_fn)                                         \
  static const ::velsora::vectors::Registrar VL_VECTOR_FAMILY_CAT(vl_family_, __LINE__) { \
    ::velsora::vectors::Family { name, detect_fn, run_fn }                                \
  }
