// package/internal/json_scanner.h
//
// Internal to korvel (target korvel_internal, not installed). A quick scan of
// a profile document's outline: where the tiles array and each tile lie, found
// with SIMD bracket matching that minds strings and escapes but checks little
// else. It lets the reader parse tile by tile; anything the scan does not
// expect is left to the strict parse to report.
#ifndef KORVEL_PACKAGE_INTERNAL_JSON_SCANNER_H_
#define KORVEL_PACKAGE_INTERNAL_JSON_SCANNER_H_

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel_package::internal {

// Where the elements of one array member of a top-level object lie.
struct ArrayMemberExtents {
  std::size_t open = 0;   // offset of the array's '['
  std::size_t close = 0;  // offset of its ']'
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // each object element's '{' and one past its '}'
  std::size_t largest = 0;                                    // bytes of the largest element
};

// Finds the elements of the array member `name` of the object `json` with a
// quick scan that minds strings and escapes but checks little else. `json`
// must be followed by SIMDJSON_PADDING readable bytes. Succeeds only for the
// plain shape: one object with member names without escapes, `name` once,
// its value an array of objects, brackets balanced and matched, nothing but
// whitespace after the object. Returns false for anything else, leaving it
// to a whole-document parse to report.
bool find_array_member(std::string_view json, std::string_view name, ArrayMemberExtents& out);

// The same scan over a document that arrives in pieces: each call sees the
// bytes held so far (padded like the whole) and says whether it found what it
// looks for, needs bytes past the end to decide, or met a shape that
// find_array_member would refuse.
enum class Scan { found, needs_more, odd };

// The offset of the '[' of the array member `name`, the first member so named.
Scan find_array_member_open(std::string_view json, std::string_view name, std::size_t& open);

// Steps through the elements of an array of objects. Start it just after the
// '['; each found element is {its '{', one past its '}'}, until `closed` with
// element.first at the ']'. `at` moves past what was found.
class ArrayElementScan {
 public:
  Scan next(std::string_view json, std::size_t& at, std::pair<std::size_t, std::size_t>& element, bool& closed);

 private:
  bool after_element_ = false;
};

// The number of objects that are elements of arrays that are members of the
// object at json[0]: for a well-formed tile, its samples. Like the scan above
// it minds strings only; for other text it is a hint, not a check. `json`
// must be followed by SIMDJSON_PADDING readable bytes.
std::size_t count_nested_objects(std::string_view json);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_JSON_SCANNER_H_
