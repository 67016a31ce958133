#include "experts/designer/restore.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "experts/designer/snapshot.hpp"

namespace nuvra {

namespace ecommerce_designer {

namespace {

constexpr std::string_view kForeignFingerprint = "persisted preview fingerprint does not match its frozen input";

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

DesignerResult<void> verify_preview(const PreviewEntry& entry) {
    auto fingerprint = input_fingerprint(entry.preview.input, entry.preview.capability_version, entry.points_per_output);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    if (*fingerprint != entry.fingerprint) return std::unexpected(invalid("preview fingerprint does not match frozen input"));
    return {};
}

bool is_minted_task_id(std::string_view task_id) {
    constexpr std::string_view prefix = "design-";
    if (!task_id.starts_with(prefix)) return false;
    const std::string_view rest = task_id.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

}  // namespace ecommerce_designer

DesignerResult<ecommerce_designer::EcommerceDesignPreview> EcommerceDesignerService::restore_preview(
    const FileToolService& files, ecommerce_designer::EcommerceDesignPreview preview) {
    using namespace ecommerce_designer;
    if (preview.expires_at_ms < clock::now_ms()) return std::unexpected(EcommerceDesignerError::preview_expired());

    const double points_per_output =
        preview.estimated_points / static_cast<double>(std::max<std::uint8_t>(preview.input.count, 1));
    auto fingerprint = input_fingerprint(preview.input, preview.capability_version, points_per_output);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    const bool owned = preview.preview_id == owned_preview_id(*fingerprint, preview.expert_id, preview.task_id);
    const bool short_form = preview.expert_id == kDesignerExpertId &&
                            preview.preview_id == std::string(kPreviewIdPrefix) + fingerprint->substr(0, 24);
    if (!owned && !short_form) return std::unexpected(invalid(kForeignFingerprint));
    // Only a task id the preview could have minted; the run creates its task under this id.
    if (!is_minted_task_id(preview.task_id)) return std::unexpected(invalid(kForeignTask));

    // Each source is resolved inside the authorized roots as the preview did, and must be the very path
    // the snapshot names, before its bytes are read.
    for (const SourceImageSnapshot& snapshot : preview.input.sources) {
        auto canonical = files.resolve_existing(snapshot.path);
        if (!canonical) return std::unexpected(EcommerceDesignerError::file(std::move(canonical.error())));
        if (text::lossy_utf8(canonical->native()) != snapshot.path) return std::unexpected(invalid(kForeignFingerprint));
        if (auto verified = verify_source_snapshot(snapshot, *canonical); !verified)
            return std::unexpected(std::move(verified.error()));
    }

    auto stored = previews.with_lock([&](PreviewMap& map) -> DesignerResult<void> {
        const auto existing = map.find(preview.preview_id);
        if (existing != map.end() && (existing->second.preview.task_id != preview.task_id ||
                                      existing->second.preview.expert_id != preview.expert_id))
            return std::unexpected(invalid(kForeignTask));
        map.insert_or_assign(preview.preview_id, PreviewEntry{preview, *fingerprint, points_per_output});
        return {};
    });
    if (!stored) return std::unexpected(invalid(kPreviewLockPoisoned));
    if (!*stored) return std::unexpected(std::move(stored->error()));
    return preview;
}

}  // namespace nuvra
