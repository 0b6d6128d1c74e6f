#pragma once
// Private helper of the record readers.

#include <utility>
#include <velsora/model/stored_json.hpp>

namespace velsora::model::detail {

// Moves a field's value into `slot`, or hands the failure back through `error`; lets a reader
// chain its fields with || and stop at the first refusal.
template <class T, class R>
bool take(R&& result, T& slot, JsonReadError& error) {
  if (!result) {
    error = std::move(result.error());
    return false;
  }
  slot = std::move(*result);
  return true;
}

}  // namespace velsora::model::detail
