#pragma once

// What a routed turn does with a persisted document, and the Office formats it may write: the values of
// a decision's "documentAction" and "officeFormats", worded once for every route tool that has them.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/json_record.hpp"

namespace nuvra::routing {

enum class DocumentAction : std::uint8_t {
    Create,
    Redraft,
    Modify,
    Retrieve,
    Read,
    Extract,
    Summarize,
    Export,
    Delete,
    Clarify,
};

enum class OfficeFormat : std::uint8_t { Docx, Xlsx };

}  // namespace nuvra::routing

template <>
struct nuvra::json_record::EnumTraits<nuvra::routing::DocumentAction> {
    static constexpr std::array<std::string_view, 10> names{"create",  "redraft",   "modify", "retrieve", "read",
                                                            "extract", "summarize", "export", "delete",   "clarify"};
    static constexpr bool identifier_form = true;
};
template <>
struct nuvra::json_record::EnumTraits<nuvra::routing::OfficeFormat> {
    static constexpr std::array<std::string_view, 2> names{"docx", "xlsx"};
    static constexpr bool identifier_form = true;
};
