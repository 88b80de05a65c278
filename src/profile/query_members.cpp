// A Query as a query file.
#include "korvel/profile/query_members.h"

#include "korvel/profile/query_words.h"
#include "package/internal/strict_reader.h"

namespace korvel_profile {
namespace {

// Wraps the escaped text in double quotes.
void append_text(std::string& out, std::string_view text) {
  out += '"';
  korvel_package::internal::append_escaped(out, text);
  out += '"';
}

// Writes the set in its ascending order with ", " between numbers; an empty set gives [].
void append_numbers(std::string& out, const std::set<std::uint32_t>& numbers) {
  out += '[';
  bool first = true;
  for (const std::uint32_t number : numbers) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(number);
  }
  out += ']';
}

// An absent value is written as null, which the reader treats as leaving the member at its
// default.
template <typename T, typename Append>
void append_optional(std::string& out, const std::optional<T>& value, Append append) {
  if (value) {
    append(*value);
  } else {
    out += "null";
  }
}

// `kind` and `kinds` as the one member: null, a word for one kind, or an
// array of words for several.
void append_kinds(std::string& out, const Query& query) {
  // Copies kinds and adds kind to the copy, so a kind also listed in kinds appears once. A single
  // kind overall is written as a lone word, which matches how read_kinds stores it.
  std::set<StepKind> kinds = query.kinds;
  if (query.kind) kinds.insert(*query.kind);
  if (kinds.empty()) {
    out += "null";
  } else if (kinds.size() == 1) {
    append_text(out, step_kind_word(*kinds.begin()));
  } else {
    out += '[';
    bool first = true;
    for (const StepKind kind : kinds) {
      if (!first) out += ", ";
      first = false;
      append_text(out, step_kind_word(kind));
    }
    out += ']';
  }
}

}  // namespace

std::string query_json(const Query& query) {
  std::string out = "{";
  // Writes every member of kQueryMembers in table order, present or not, so the output names all
  // of them.
  for (const QueryMemberInfo& info : kQueryMembers) {
    // Anything beyond the opening brace means a member is already written, so every member but the
    // first gets a separator.
    if (out.size() > 1) out += ", ";
    append_text(out, info.name);
    out += ": ";
    const auto text = [&](const std::string& value) { append_text(out, value); };
    const auto number = [&](std::uint64_t value) { out += std::to_string(value); };
    switch (info.member) {
      case QueryMember::GroupBy:
        append_text(out, group_by_word(query.group_by));
        break;
      case QueryMember::SortBy:
        append_text(out, sort_by_word(query.sort_by));
        break;
      case QueryMember::Kind:
        append_kinds(out, query);
        break;
      case QueryMember::Kernel:
        append_optional(out, query.kernel, text);
        break;
      case QueryMember::OperationContains:
        append_optional(out, query.operation_contains, text);
        break;
      case QueryMember::MetadataKey:
        append_optional(out, query.metadata_key, text);
        break;
      case QueryMember::Tiles:
        append_numbers(out, query.tiles);
        break;
      case QueryMember::Phases:
        append_numbers(out, query.phases);
        break;
      case QueryMember::Metadata:
        out += '[';
        for (std::size_t i = 0; i < query.metadata.size(); ++i) {
          // The first filter gets no leading separator; a filter's value is written only when
          // present, so an absent one reads back as absent.
          out += i == 0 ? "{\"name\": " : ", {\"name\": ";
          append_text(out, query.metadata[i].name);
          if (query.metadata[i].value) {
            out += ", \"value\": ";
            append_text(out, *query.metadata[i].value);
          }
          out += '}';
        }
        out += ']';
        break;
      case QueryMember::AtOffset:
        append_optional(out, query.at_offset, number);
        break;
      case QueryMember::FromOffset:
        append_optional(out, query.from_offset, number);
        break;
      case QueryMember::ToOffset:
        append_optional(out, query.to_offset, number);
        break;
      case QueryMember::Limit:
        append_optional(out, query.limit, number);
        break;
      case QueryMember::SampleLimit:
        // sample_limit is always written as a number, zero included.
        number(query.sample_limit);
        break;
    }
  }
  out += '}';
  return out;
}

}  // namespace korvel_profile
