#pragma once

// The kind of image set a product-image request asks for. The visual decision and the image designer's
// records share it, with one JSON form: the text of its value, or the one-member object {"custom": null}
// when read; an optional set type reads null as absent.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace nuvra::visual_agent {

enum class ImageSetType : std::uint8_t {
    StandardFull,  // the fixed five-image set
    Custom,        // any other count, arrangement or roles
};

}  // namespace nuvra::visual_agent

template <>
struct nuvra::json_record::EnumTraits<nuvra::visual_agent::ImageSetType> {
    static constexpr std::array<std::string_view, 2> names{"standard_full", "custom"};
    static constexpr bool object_form = true;
};

namespace nuvra::visual_agent {

// Reads an optional set type from a parsed value: null is absent; otherwise the reader's messages
// ("unknown variant `Custom`, expected `standard_full` or `custom`", "invalid type: ...").
std::expected<std::optional<ImageSetType>, std::string> read_optional_image_set_type(const json_record::Json& value);

// The value an optional set type writes: null, "standard_full" or "custom".
json_record::Json optional_image_set_type_value(std::optional<ImageSetType> set_type);

}  // namespace nuvra::visual_agent
