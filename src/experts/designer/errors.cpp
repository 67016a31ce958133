#include "experts/designer/errors.hpp"

#include <fmt/format.h>

#include "common/json_record.hpp"

namespace nuvra {

namespace {

constexpr std::string_view kVariantNames[] = {
    "InvalidArgument", "PreviewNotFound", "PreviewExpired", "PreviewAlreadyRunning", "SourceChanged",
    "CapabilityUnavailable", "Cloud", "Canvas", "File", "Store", "Io", "Image", "Cancelled"};

}  // namespace

EcommerceDesignerError EcommerceDesignerError::cloud(CloudClientError error) {
    EcommerceDesignerError out{Kind::Cloud, error.display()};
    out.wrapped_ = std::move(error);
    return out;
}

EcommerceDesignerError EcommerceDesignerError::canvas(CanvasConnectorError error) {
    EcommerceDesignerError out{Kind::Canvas, error.display()};
    out.wrapped_ = std::move(error);
    return out;
}

EcommerceDesignerError EcommerceDesignerError::file(FileToolError error) {
    EcommerceDesignerError out{Kind::File, error.display()};
    out.wrapped_ = std::move(error);
    return out;
}

EcommerceDesignerError EcommerceDesignerError::store(TaskStoreError error) {
    EcommerceDesignerError out{Kind::Store, error.display()};
    out.wrapped_ = std::move(error);
    return out;
}

std::string EcommerceDesignerError::display() const {
    switch (kind_) {
        case Kind::InvalidArgument: return fmt::format("invalid design request: {}", json_record::shown_plain(detail_));
        case Kind::PreviewNotFound: return "design preview was not found";
        case Kind::PreviewExpired: return "design preview has expired";
        case Kind::PreviewAlreadyRunning: return "design preview is already running";
        case Kind::SourceChanged: return fmt::format("source image changed after preview: {}", detail_);
        case Kind::CapabilityUnavailable: return fmt::format("canvas capability is unavailable: {}", detail_);
        case Kind::Cloud:
        case Kind::Canvas:
        case Kind::File:
        case Kind::Store: return detail_;
        case Kind::Io: return fmt::format("design file operation failed: {}", detail_);
        case Kind::Image: return fmt::format("invalid design image: {}", detail_);
        case Kind::Cancelled: return "design task was cancelled";
    }
    return detail_;
}

std::string EcommerceDesignerError::debug() const {
    const std::string_view name = kVariantNames[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::PreviewNotFound:
        case Kind::PreviewExpired:
        case Kind::PreviewAlreadyRunning:
        case Kind::Cancelled: return std::string(name);
        default: return fmt::format("{}({:?})", name, detail_);
    }
}

namespace ecommerce_designer {

EcommerceDesignerError image_error(std::string_view display_text) {
    return EcommerceDesignerError::image(std::string(display_text));
}

EcommerceDesignerError invalid(std::string_view message) {
    return EcommerceDesignerError::invalid_argument(std::string(message));
}

}  // namespace ecommerce_designer

}  // namespace nuvra
