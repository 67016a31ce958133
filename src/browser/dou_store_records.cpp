#include "browser/dou_store_records.hpp"

#include <array>

namespace nuvra {
namespace {

constexpr std::array<std::string_view, 3> kActionTypes{"product_publish", "store_coupon", "product_discount"};

}  // namespace

std::string_view DouStoreWriteAction::type() const { return kActionTypes[value.index()]; }

}  // namespace nuvra

namespace nuvra::json_record {

DouStoreWriteAction Codec<DouStoreWriteAction>::read(const Reader& reader, const Node& node) {
    if (node.kind != Node::Kind::Object) reader.invalid_type(node, "internally tagged enum DouStoreWriteAction");

    const Node* tag = nullptr;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (node.keys[i].name != "type") continue;
        if (tag != nullptr) reader.fail("duplicate field `type`", node.keys[i].end_ws);
        tag = &node.items[i];
    }
    if (tag == nullptr) reader.fail("missing field `type`", node.end);
    if (tag->kind != Node::Kind::String) reader.invalid_type(*tag, "variant identifier");

    // The variant's reader matches its own keys only, so `type` and other variants' keys are skipped.
    if (tag->text() == kActionTypes[0])
        return {Codec<DouStoreWriteAction::ProductPublish>::read(reader, node)};
    if (tag->text() == kActionTypes[1]) return {Codec<DouStoreWriteAction::StoreCoupon>::read(reader, node)};
    if (tag->text() == kActionTypes[2])
        return {Codec<DouStoreWriteAction::ProductDiscount>::read(reader, node)};
    reader.fail("unknown variant " + shown_in_backticks(tag->text()) + ", expected " + one_of(kActionTypes),
                tag->end);
}

OrderedJson Codec<DouStoreWriteAction>::write(const DouStoreWriteAction& action) {
    OrderedJson out = OrderedJson::object();
    out["type"] = std::string(action.type());
    const OrderedJson fields =
        std::visit([](const auto& variant) { return json_record::write(variant); }, action.value);
    for (const auto& [key, value] : fields.items()) out[key] = value;
    return out;
}

}  // namespace nuvra::json_record
