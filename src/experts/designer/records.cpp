#include "experts/designer/records.hpp"

#include "common/text.hpp"

namespace nuvra::ecommerce_designer {

namespace {

std::string trimmed(std::string_view value) {
    return std::string(text::trim(value));
}

}  // namespace

std::string_view intent_name(DesignIntent intent) {
    return json_record::enum_name(intent);
}

DesignShot normalize_shot(const DesignShot& shot) {
    DesignShot out{trimmed(shot.role), trimmed(shot.title), trimmed(shot.prompt), trimmed(shot.acceptance_criteria),
                   {}};
    out.fact_ids.reserve(shot.fact_ids.size());
    for (const std::string& id : shot.fact_ids) out.fact_ids.push_back(trimmed(id));
    return out;
}

DesignFactEvidence normalize_fact(const DesignFactEvidence& fact) {
    DesignFactEvidence out = fact;
    out.id = trimmed(fact.id);
    out.statement = trimmed(fact.statement);
    if (fact.source_image_key) out.source_image_key = trimmed(*fact.source_image_key);
    return out;
}

}  // namespace nuvra::ecommerce_designer
