#include "experts/designer/validation.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <unordered_set>

#include "common/text.hpp"
#include "experts/designer/image_codec.hpp"
#include "experts/designer/snapshot.hpp"

namespace nuvra::ecommerce_designer {

namespace {

constexpr std::string_view kDescriptionImagesSkill = "nuvra.visual.description_images";

// A decimal unsigned 32-bit number with at most one leading "+".
std::optional<std::uint32_t> read_u32(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool is_annotation_scope(const std::optional<std::string>& scope) {
    return scope && (*scope == "current_annotation" || *scope == "history_annotation");
}

bool png_extension(const std::filesystem::path& path) {
    return text::ascii_iequals(path.extension().string(), ".png");
}

DesignerResult<ValidatedDesignOutput> validate_one(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(EcommerceDesignerError::io(ec));

    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(EcommerceDesignerError::image(std::error_code(errno, std::generic_category()).message()));
    std::string leading(16, '\0');
    in.read(leading.data(), static_cast<std::streamsize>(leading.size()));
    if (in.bad()) return std::unexpected(EcommerceDesignerError::image(std::error_code(errno, std::generic_category()).message()));
    leading.resize(static_cast<std::size_t>(in.gcount()));

    auto mime = image_codec::sniff_mime(leading);
    if (!mime) mime = image_codec::mime_from_extension(path);
    if (!mime) return std::unexpected(EcommerceDesignerError::image(text::fill("cannot determine image format for {}", path.string())));
    if (*mime != "image/png" || !png_extension(path))
        return std::unexpected(EcommerceDesignerError::image(text::fill("商品图片实际格式必须为 PNG，当前文件 MIME 为 {}", *mime)));

    auto sides = read_image_dimensions(path);
    if (!sides) return std::unexpected(image_error(sides.error()));
    auto digest = hash_file(path);
    if (!digest) return std::unexpected(std::move(digest.error()));

    ValidatedDesignOutput output;
    output.path = text::lossy_utf8(path.string());
    output.filename = text::lossy_utf8(path.filename().string());
    output.mime_type = *mime;
    output.width = sides->width;
    output.height = sides->height;
    output.size_bytes = size;
    output.sha256 = std::move(*digest);
    return output;
}

}  // namespace

DesignerResult<std::vector<ValidatedDesignOutput>> validate_outputs(const NormalizedDesignInput& input,
                                                                    const std::vector<std::filesystem::path>& paths) {
    if (paths.size() != input.count)
        return std::unexpected(EcommerceDesignerError::image(
            text::fill("expected {} outputs but received {}", std::to_string(input.count), std::to_string(paths.size()))));

    std::vector<ValidatedDesignOutput> outputs;
    outputs.reserve(paths.size());
    for (const auto& path : paths) {
        auto output = validate_one(path);
        if (!output) return std::unexpected(std::move(output.error()));
        outputs.push_back(std::move(*output));
    }

    std::unordered_set<std::string> seen;
    for (const auto& output : outputs)
        if (!seen.insert(output.sha256).second)
            return std::unexpected(EcommerceDesignerError::image("商品图片结果包含完全相同的重复图片，整套验收失败"));
    for (const auto& source : input.sources)
        if (seen.contains(source.sha256))
            return std::unexpected(EcommerceDesignerError::image("商品图片结果与参考图文件完全相同，未形成有效生成结果"));

    if (input.skill_id == kDescriptionImagesSkill && !is_annotation_scope(input.edit_scope)) {
        const auto mark = input.size.find('x');
        const auto width = mark == std::string::npos ? std::nullopt : read_u32(std::string_view(input.size).substr(0, mark));
        const auto height = mark == std::string::npos ? std::nullopt : read_u32(std::string_view(input.size).substr(mark + 1));
        // A zero side has no proportion to compare with.
        if (!width || !height || *width == 0 || *height == 0)
            return std::unexpected(EcommerceDesignerError::image("invalid Image-2 size contract"));
        const double target = static_cast<double>(*width) / static_cast<double>(*height);
        for (const auto& output : outputs) {
            const double ratio = static_cast<double>(output.width) / static_cast<double>(output.height);
            if (std::fabs(ratio - target) / target > 0.01)
                return std::unexpected(EcommerceDesignerError::image(
                    text::fill("商品描述图实际画幅与 Image-2 任务画幅 {} 不一致", input.size)));
        }
    }
    return outputs;
}

}  // namespace nuvra::ecommerce_designer
