// Records read as objects (keys in any order) or as arrays (values in declaration order).

#include <vl/json/json.hpp>

namespace vl::json {

namespace {

// message() indexes this table by the numeric value of the code, so the order here has to follow
// RecordErrorCode, and a new code needs its own entry.
constexpr std::string_view kRecordMessages[] = {
    "value is not a record",  "field given twice",     "required field missing",
    "record array too short", "record array too long",
};

// Absence is a null slot, so a field given as JSON null counts as present. The error names the
// first gap in declaration order.
std::expected<RecordFields, RecordError> check_required(RecordFields fields,
                                                        const RecordShape& shape) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (fields[i] == nullptr && shape.fields[i].required) {
      return std::unexpected(RecordError{RecordErrorCode::missing_field, i});
    }
  }
  return fields;
}

}  // namespace

std::string_view message(RecordErrorCode code) noexcept {
  return kRecordMessages[static_cast<std::size_t>(code)];
}

// The slots point into the record's own values, so the record must outlive the result. Errors
// about the record as a whole carry n, one past the last field index.
std::expected<RecordFields, RecordError> read_record(const Value& record,
                                                     const RecordShape& shape) {
  const std::size_t n = shape.fields.size();
  RecordFields fields(n, nullptr);
  if (const Object* o = record.as_object(); o != nullptr && shape.object_form) {
    for (const Member& m : *o) {
      for (std::size_t i = 0; i < n; ++i) {
        if (m.key != shape.fields[i].key) continue;
        if (fields[i] != nullptr) {
          return std::unexpected(RecordError{RecordErrorCode::repeated_field, i});
        }
        fields[i] = &m.value;
        break;
      }
    }
    return check_required(std::move(fields), shape);
  }
  // as_array() is asked only when the shape allows arrays, since it may have to build the elements
  // of a byte array.
  if (const Array* a = shape.array_form ? record.as_array() : nullptr; a != nullptr) {
    if (a->size() > n) return std::unexpected(RecordError{RecordErrorCode::too_many_elements, n});
    // With three fields and min_elements 2, two elements pass, the third slot stays null and
    // check_required decides.
    if (a->size() < shape.min_elements) {
      return std::unexpected(RecordError{RecordErrorCode::too_few_elements, n});
    }
    for (std::size_t i = 0; i < a->size(); ++i) fields[i] = &(*a)[i];
    return check_required(std::move(fields), shape);
  }
  return std::unexpected(RecordError{RecordErrorCode::not_a_record, n});
}

}  // namespace vl::json
