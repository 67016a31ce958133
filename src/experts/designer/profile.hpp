#pragma once

// The fixed profile of the built-in visual expert "visual", who is the e-commerce image designer: seeded
// into the task store at every start, and read by the page.

#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"
#include "experts/designer/records.hpp"

namespace nuvra::ecommerce_designer {

struct EcommerceDesignerProfile {
    std::string id;
    std::string name;
    std::string role;
    std::string description;
    std::string avatar_label;
    std::string status;
    std::vector<std::string> supported_intents;
    std::vector<std::string> default_tool_ids;
    std::vector<DesignSopStep> sop;

    bool operator==(const EcommerceDesignerProfile&) const = default;

    static constexpr std::string_view record_name = "EcommerceDesignerProfile";
    static constexpr auto record_fields() {
        using json_record::field;
        using P = EcommerceDesignerProfile;
        return std::tuple{field("id", &P::id),
                          field("name", &P::name),
                          field("role", &P::role),
                          field("description", &P::description),
                          field("avatarLabel", &P::avatar_label),
                          field("status", &P::status),
                          field("supportedIntents", &P::supported_intents),
                          field("defaultToolIds", &P::default_tool_ids),
                          field("sop", &P::sop)};
    }
};

}  // namespace nuvra::ecommerce_designer
