// Query files: a strict reader on the package's strict-JSON machinery.
#include "korvel/profile/query_file.h"

#include <array>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "korvel/profile/query_members.h"
#include "korvel/profile/query_words.h"
#include "package/internal/strict_json.h"

namespace korvel_profile {
namespace {

using korvel_package::Result;
using korvel_package::Status;
using korvel_package::internal::member_bits;
using korvel_package::internal::MemberNames;
using korvel_package::internal::StrictReader;
namespace od = korvel_package::internal::od;

// The members' names in the order of QueryMember, from the one table.
constexpr MemberNames<kQueryMembers.size()> kQueryMemberNames = [] {
  // Entry i is the name of kQueryMembers[i], so the index read_members hands the callback is a
  // table index. Casting that index to QueryMember in read_query is right only because the
  // static_assert below proves that entry i holds member i.
  MemberNames<kQueryMembers.size()> names{};
  for (std::size_t i = 0; i < kQueryMembers.size(); ++i) names[i] = kQueryMembers[i].name;
  return names;
}();
// Returns false at the first entry out of place: if entry 0 held the member whose value is 1, the
// check fails and the static_assert stops the build.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kQueryMembers.size(); ++i) {
    if (static_cast<std::size_t>(kQueryMembers[i].member) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order(), "kQueryMembers lists the members in the order of QueryMember");

enum class FilterMember : std::size_t { Name, Value };
constexpr auto kFilterMembers = korvel_package::internal::member_names<FilterMember>({
    {FilterMember::Name, "name"},
    {FilterMember::Value, "value"},
});

// Holds the StrictReader by reference, so the reader passed in must outlive this object; every
// failure is raised through it.
class QueryReader {
 public:
  explicit QueryReader(StrictReader& json) : json_(json) {}

  Status read(od::document& doc, Query& query) { return read_query(doc, query); }

 private:
  Status read_query(od::document& doc, Query& query) {
    return json_.read_root_object(doc, [&](od::object& object) {
      // The zero mask makes no member required; a member the file leaves out keeps whatever the
      // Query held before, as a null one does.
      Status members = json_.read_members(object, kQueryMemberNames, 0, [&](std::size_t member, od::value& value) {
        if (StrictReader::is_null(value)) return Status::success();  // the default
        switch (static_cast<QueryMember>(member)) {
          case QueryMember::GroupBy:
            return read_word(value, kGroupByWords, parse_group_by, query.group_by);
          case QueryMember::SortBy:
            return read_word(value, kSortByWords, parse_sort_by, query.sort_by);
          case QueryMember::Kind:
            // Kind takes either a word or an array of words, so it cannot go straight through
            // read_word.
            return read_kinds(value, query);
          case QueryMember::Kernel:
            return json_.read_string(value, query.kernel.emplace());
          case QueryMember::OperationContains:
            return json_.read_string(value, query.operation_contains.emplace());
          case QueryMember::MetadataKey:
            return json_.read_string(value, query.metadata_key.emplace());
          case QueryMember::Tiles:
            return read_numbers(value, query.tiles);
          case QueryMember::Phases:
            return read_numbers(value, query.phases);
          case QueryMember::Metadata:
            // Each element appends a fresh MetadataFilter before it is read, so filters keep file
            // order and repeated ones are all kept.
            return json_.read_elements(value, [&](od::value& element) {
              return read_filter(element, query.metadata.emplace_back());
            });
          case QueryMember::AtOffset:
            return json_.read_u64(value, query.at_offset.emplace());
          case QueryMember::FromOffset:
            return json_.read_u64(value, query.from_offset.emplace());
          case QueryMember::ToOffset:
            return json_.read_u64(value, query.to_offset.emplace());
          case QueryMember::Limit:
            return json_.read_u64(value, query.limit.emplace());
          case QueryMember::SampleLimit:
            // sample_limit is a plain number rather than an optional, so it is filled in place.
            return json_.read_u64(value, query.sample_limit);
        }
        return Status::success();
      });
      // A range that ends before it starts is a mistake, not a wish for nothing.
      if (members.ok() && query.from_offset && query.to_offset && *query.from_offset > *query.to_offset) {
        // Checked only after every member is read, since from_offset and to_offset may come in
        // either order. Equal ends pass, so from 5 to 5 is accepted, while from 10 to 5 fails and
        // is reported against to_offset.
        return json_.fail("from_offset " + std::to_string(*query.from_offset) + " is after to_offset " +
                              std::to_string(*query.to_offset) + "; the range [from_offset, to_offset) must not end "
                              "before it starts",
                          "to_offset");
      }
      return members;
    });
  }

  // Reads a string token and parses it; when parse yields nothing, the failure lists all N
  // accepted words and quotes the token actually found.
  template <typename T, std::size_t N, typename Parse>
  Status read_word(od::value& value, const std::array<std::string_view, N>& words, Parse parse, T& out) {
    std::string_view word;
    if (Status read = json_.read_text(value, word); !read.ok()) return read;
    const auto parsed = parse(word);
    if (!parsed) return json_.fail_type(korvel_package::internal::one_of(words.data(), N), StrictReader::token_of(value));
    out = *parsed;
    return Status::success();
  }

  // A word, or an array of words. One distinct word is `kind`, as if written
  // alone; several are `kinds`; none is no condition, as for tiles.
  Status read_kinds(od::value& value, Query& query) {
    const std::string_view token = StrictReader::token_of(value);
    // Only a token opening with '[' is taken as an array; anything else, a non-string included,
    // goes to read_word, which reports it.
    if (token.empty() || token.front() != '[') {
      return read_word(value, kStepKindWords, parse_step_kind, query.kind.emplace());
    }
    // The set drops repeats, so an array naming one word twice yields one kind, stored in kind as
    // if written alone; an empty array stores an empty kinds set.
    std::set<StepKind> kinds;
    Status read = json_.read_elements(value, [&](od::value& element) {
      StepKind kind = StepKind::Exchange;
      Status word = read_word(element, kStepKindWords, parse_step_kind, kind);
      // A kind is kept only when its word parsed, so the Exchange start value is never stored on
      // its own.
      if (word.ok()) kinds.insert(kind);
      return word;
    });
    if (!read.ok()) return read;
    if (kinds.size() == 1) {
      query.kind = *kinds.begin();
    } else {
      query.kinds = std::move(kinds);
    }
    return Status::success();
  }

  // Inserts into the existing set without clearing it; repeats collapse and the set keeps
  // ascending order, so [7, 2, 7] holds 2 and 7.
  Status read_numbers(od::value& value, std::set<std::uint32_t>& out) {
    return json_.read_elements(value, [&](od::value& element) {
      std::uint32_t number = 0;
      Status read = json_.read_u32(element, number);
      if (read.ok()) out.insert(number);
      return read;
    });
  }

  Status read_filter(od::value& value, MetadataFilter& filter) {
    od::object object;
    if (Status opened = json_.open_object(value, object); !opened.ok()) return opened;
    // The mask marks name as required and leaves value optional.
    constexpr std::uint32_t required = member_bits(FilterMember::Name);
    return json_.read_members(object, kFilterMembers, required, [&](std::size_t member, od::value& field) {
      // The name is read before the null test, so a null name is not skipped the way a null value
      // is.
      if (static_cast<FilterMember>(member) == FilterMember::Name) return json_.read_string(field, filter.name);
      if (StrictReader::is_null(field)) return Status::success();
      return json_.read_string(field, filter.value.emplace());
    });
  }

  StrictReader& json_;
};

// Adapts QueryReader to the callback that parse_document and read_document_file take, with a fresh
// reader for each document.
Status read_query_document(StrictReader& json, od::document& doc, Query& query) {
  return QueryReader(json).read(doc, query);
}

}  // namespace

Result<Query> parse_query(std::string_view json, std::string_view source_name) {
  return korvel_package::internal::parse_document<Query>(json, source_name, read_query_document);
}

Result<Query> read_query_file(const std::string& path) {
  return korvel_package::internal::read_document_file<Query>(path, "query", read_query_document);
}

}  // namespace korvel_profile
