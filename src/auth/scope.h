// Field redaction of agent records: the members of a stored JSON value that
// a record's field rules withhold from a caller are removed.
//
// Fails closed: when a rule withholds something from the caller but the value
// cannot be read as one JSON document (not JSON, nested deeper than 127
// levels, text after it) or cannot be written back, the answer is an empty
// value listing every withholding rule's pointer, never the whole value.
// Pure; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/access.h"

namespace quorvane::auth {

struct RedactedValue {
  std::string value;                 // the input unchanged, or the rewritten document
  std::vector<std::string> removed;  // pointers of the rules that removed a member, as written, in rule order
};

// "/a~1b/c~0" -> {"a/b", "c~"}; the text before the first "/" is dropped.
std::vector<std::string> split_json_pointer(std::string_view pointer);

RedactedValue redact_restricted_fields(const AgentPrincipal& principal, const ScopeTag& tag, std::string_view value);

}  // namespace quorvane::auth
