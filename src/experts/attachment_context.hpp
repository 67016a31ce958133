#pragma once

// The key matcher that the experts' attachment contexts share: the finance expert's and the store
// manager's candidate files are read and written by the same six keys, matched exactly, others ignored.
// A context type names its members `name`, `kind`, `mime_type`, `scope`, `size_bytes` and `resource_key`
// and returns `attachment_context_fields<Self>()` from its `record_fields`.

#include <tuple>

#include "common/json_record.hpp"

namespace nuvra::experts {

template <class Context>
constexpr auto attachment_context_fields() {
    using json_record::default_value;
    using json_record::field;
    return std::tuple{field("name", &Context::name),
                      field("kind", &Context::kind),
                      field("mimeType", &Context::mime_type),
                      field("scope", &Context::scope),
                      field("sizeBytes", &Context::size_bytes, default_value),
                      field("resourceKey", &Context::resource_key, default_value)};
}

}  // namespace nuvra::experts
