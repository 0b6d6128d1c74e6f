/*
 * Turns a store error into the sentence a refused start shows: one function gives the predicate
 * for each error, the other puts the subject before it and the cause after it.
 */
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
    case StoreError::FolderInUse:
      return "is in use by another Velsora";
    case StoreError::FolderNotLockable:
      return "cannot be locked";
    case StoreError::BodyNotKept:
      return "could not be kept";
  }
  // Reached only by a value outside the cases above; with no default there, a compiler can warn
  // when a new enumerator is left out.
  return "could not be kept";
}

std::string refusal_text(const StartRefusal& r) {
  std::string out;
  switch (r.error) {
    case StoreError::FolderInUse:
      // Returns early because the subject is the folder holding r.file, and neither found nor
      // cause is used.
      return "the account folder " + r.file.parent_path().string() + " " +
             std::string(message(r.error)) + " (" + r.file.string() + " is held); close it first";
    case StoreError::FolderNotLockable:
      return "the account folder " + r.file.parent_path().string() + " " +
             std::string(message(r.error)) + " (" + r.cause + ")";
    case StoreError::AccountFileNotSetAside:
      out = "the account file ";
      break;
    case StoreError::BodyNotKept:
      out = "the body ";
      break;
    case StoreError::JournalNotPreserved:
    case StoreError::JournalNotPutInPlace:
      out = "the journal ";
      break;
  }
  out += r.file.string();
  // With found "is damaged", the text runs "the journal J is damaged and could not be preserved
  // (cause)".
  if (!r.found.empty()) out += " " + r.found + " and";
  out += " ";
  out += message(r.error);
  out += " (" + r.cause + ")";
  return out;
}

}  // namespace velsora::store
