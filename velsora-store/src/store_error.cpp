#include <velsora/store/store_error.hpp>

namespace velsora::store {

std::string_view message(StoreError error) {
  switch (error) {
    case StoreError::AccountFileNotSetAside:
      return "could not be set aside";
    case StoreError::JournalNotPreserved:
      return "could not be preserved";
    case StoreError::JournalNotPutInPlace:
      return "could not be put in place";
  }
  return "could not be kept";
}

std::string refusal_text(const StartRefusal& r) {
  const bool journal = r.error != StoreError::AccountFileNotSetAside;
  std::string out = journal ? "the journal " : "the account file ";
  out += r.file.string();
  if (!r.found.empty()) out += " " + r.found + " and";
  out += " ";
  out += message(r.error);
  out += " (" + r.cause + ")";
  return out;
}

}  // namespace velsora::store
