#include "experts/visual/image_set_type.hpp"

namespace nuvra::visual_agent {

std::expected<std::optional<ImageSetType>, std::string> read_optional_image_set_type(const json_record::Json& value) {
    return json_record::from_value<std::optional<ImageSetType>>(value);
}

json_record::Json optional_image_set_type_value(std::optional<ImageSetType> set_type) {
    return json_record::to_value(set_type);
}

}  // namespace nuvra::visual_agent
