// PPTX generation: the snapshot's checks, the property texts of every element, the command sequence
// through the runner, the finished package's check and the desktop copy.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <map>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "experts/designer/snapshot.hpp"
#include "office/office_cli.hpp"

namespace nuvra::office_cli {

namespace {

namespace stdfs = std::filesystem;
using Kind = DomElementKind;
using Geometry = DomShapeGeometry;
template <class T>
using Result = std::expected<T, std::string>;

constexpr double kSlideWidth = 13.333;
constexpr double kSlideHeight = 7.5;
constexpr std::size_t kMaxComponentChars = 120;
constexpr std::size_t kMaxTextChars = 4000;
constexpr std::uint64_t kMaxImageBytes = 41'943'040;
constexpr std::uint32_t kMaxCorner = 50'000;
constexpr std::string_view kDefaultFont = "Microsoft YaHei";
constexpr std::string_view kDefaultAlt = "演示图片";

constexpr std::string_view kProgramMissing = "OfficeCLI 执行器不存在：{}";
constexpr std::string_view kBadSnapshot = "PPT DOM 快照协议无效";
constexpr std::string_view kBadColor = "PPT 颜色值无效：{}";
constexpr std::string_view kNoElements = "第 {} 页元素数量无效";
constexpr std::string_view kOffSlide = "第 {} 页元素超出 PPT 页面范围";
constexpr std::string_view kBadOpacity = "第 {} 页透明度无效";
constexpr std::string_view kBadText = "第 {} 页文本无效";
constexpr std::string_view kBadFontSize = "第 {} 页字号无效";
constexpr std::string_view kBadLineSpacing = "第 {} 页行距无效";
constexpr std::string_view kBadLetterSpacing = "第 {} 页字距无效";
constexpr std::string_view kBadMargin = "第 {} 页文本内边距无效";
constexpr std::string_view kNoAssetKey = "第 {} 页图片缺少素材";
constexpr std::string_view kBadCorners = "第 {} 页圆角几何参数无效";
constexpr std::string_view kBadBorder = "第 {} 页边框宽度无效";
constexpr std::string_view kOverlap = "第 {} 页文字与图片区域重叠，必须先完成自动换行、缩放或避让";
constexpr std::string_view kUnchecked = "PPT 图片尚未通过所有权校验：{}";
constexpr std::string_view kImageMissing = "PPT 图片不存在：{}";
constexpr std::string_view kImageInvalid = "PPT 图片无效：{}";
constexpr std::string_view kDuplicateKey = "PPT 图片标识重复：{}";
constexpr std::string_view kBlankTitle = "PPT 标题不能为空";
constexpr std::string_view kBadPath = "OfficeCLI 路径包含不支持的字符";
constexpr std::string_view kAssetUnavailable = "第 {} 页图片素材不可用：{}";
constexpr std::string_view kImageSizeUnreadable = "PPT 图片尺寸无法读取：{}";

Result<void> refuse(std::string_view message, std::size_t slide) {
    return std::unexpected(text::fill(message, slide));
}

bool finite(double value) { return std::isfinite(value); }

Result<std::string> path_text(const stdfs::path& path) {
    if (!text::is_valid_utf8(path.native())) return std::unexpected(std::string(kBadPath));
    return path.native();
}

bool full_slide(const DomElement& e) {
    return e.x <= 0.01 && e.y <= 0.01 && e.x + e.width >= 13.323 && e.y + e.height >= 7.49;
}

Result<void> check_element(const DomElement& e, std::size_t n) {
    const bool box_ok = finite(e.x) && finite(e.y) && finite(e.width) && finite(e.height) && e.width > 0 &&
                        e.height > 0 && e.x < kSlideWidth && e.y < kSlideHeight && e.x + e.width > 0 &&
                        e.y + e.height > 0;
    const bool text_on_slide = e.kind != Kind::Text || (e.x >= 0 && e.y >= 0 && e.x + e.width <= 13.343 &&
                                                         e.y + e.height <= 7.51);
    if (!box_ok || !text_on_slide) return refuse(kOffSlide, n);
    if (!finite(e.opacity) || e.opacity < 0 || e.opacity > 1) return refuse(kBadOpacity, n);
    if (e.kind == Kind::Text) {
        if (!e.text || e.text->empty() || text::count_chars(*e.text) > kMaxTextChars) return refuse(kBadText, n);
        if (auto valid = validate_color(e.color.value_or("")); !valid) return valid;
        if (!e.font_size || !finite(*e.font_size) || *e.font_size <= 0) return refuse(kBadFontSize, n);
        if (e.line_spacing && (!finite(*e.line_spacing) || *e.line_spacing <= 0)) return refuse(kBadLineSpacing, n);
        if (e.character_spacing && !finite(*e.character_spacing)) return refuse(kBadLetterSpacing, n);
        if (e.text_margin)
            for (const double margin : *e.text_margin)
                if (!finite(margin) || margin < 0) return refuse(kBadMargin, n);
    }
    if (e.kind == Kind::Image && (!e.asset_key || e.asset_key->empty())) return refuse(kNoAssetKey, n);
    const auto fits = [](const std::optional<std::uint32_t>& corner) { return corner && *corner <= kMaxCorner; };
    bool corners_ok = false;
    switch (e.geometry.value_or(Geometry::Rect)) {
        case Geometry::RoundRect:
            corners_ok = (!e.corner_adjustment || fits(e.corner_adjustment)) && !e.corner_adjustment_secondary;
            break;
        case Geometry::Round2SameRect:
            corners_ok = fits(e.corner_adjustment) && fits(e.corner_adjustment_secondary);
            break;
        case Geometry::Rect:
        case Geometry::Ellipse: corners_ok = !e.corner_adjustment && !e.corner_adjustment_secondary; break;
    }
    if (!corners_ok) return refuse(kBadCorners, n);
    if (e.fill_color)
        if (auto valid = validate_color(e.fill_color); !valid) return valid;
    if (e.border_color)
        if (auto valid = validate_color(e.border_color); !valid) return valid;
    if (e.border_width && (!finite(*e.border_width) || *e.border_width < 0)) return refuse(kBadBorder, n);
    return {};
}

using AssetMap = std::map<std::string, stdfs::path, std::less<>>;

Result<AssetMap> asset_map(const std::vector<PresentationVisualAsset>& assets) {
    AssetMap map;
    for (const PresentationVisualAsset& asset : assets) {
        if (!asset.resolved_path) return std::unexpected(text::fill(kUnchecked, asset.asset_key));
        const stdfs::path path(*asset.resolved_path);
        std::error_code ec;
        const auto status = stdfs::status(path, ec);
        if (ec) return std::unexpected(text::fill(kImageMissing, asset.asset_key));
        const auto size = stdfs::is_regular_file(status) ? stdfs::file_size(path, ec) : 0;
        if (ec || size < 1 || size > kMaxImageBytes) return std::unexpected(text::fill(kImageInvalid, asset.asset_key));
        // The format is recognised from the content, whatever the name says; a picture of a format the
        // program does not read, or whose header declares more than the decoding limit, is not put into a
        // deck that others will open.
        if (!ecommerce_designer::read_image_dimensions(path)) return std::unexpected(text::fill(kImageInvalid, asset.asset_key));
        if (!map.emplace(asset.asset_key, path).second) return std::unexpected(text::fill(kDuplicateKey, asset.asset_key));
    }
    return map;
}

Result<void> check_request(const stdfs::path& program, const PresentationGenerateRequest& request) {
    if (std::error_code ec; !stdfs::is_regular_file(program, ec))
        return std::unexpected(text::fill(kProgramMissing, program.string()));
    const DomPresentationSnapshot& snapshot = request.snapshot;
    if (snapshot.schema_version != "3.0" || text::is_blank(snapshot.title) || snapshot.slides.empty())
        return std::unexpected(std::string(kBadSnapshot));
    for (std::size_t i = 0; i < snapshot.slides.size(); ++i) {
        const DomSlide& slide = snapshot.slides[i];
        const std::size_t n = i + 1;
        if (auto valid = validate_color(slide.background_color); !valid) return valid;
        if (slide.elements.empty()) return refuse(kNoElements, n);
        for (const DomElement& element : slide.elements)
            if (auto valid = check_element(element, n); !valid) return valid;
        if (auto clear = validate_text_image_collisions(slide.elements, n); !clear) return clear;
    }
    return {};
}

std::string inches(double value) { return number_text(value) + "in"; }

void push(std::vector<std::string>& props, std::string prop) { props.push_back(std::move(prop)); }

void push_box(std::vector<std::string>& props, double x, double y, double width, double height) {
    push(props, "x=" + inches(x));
    push(props, "y=" + inches(y));
    push(props, "width=" + inches(width));
    push(props, "height=" + inches(height));
}

void push_geometry(std::vector<std::string>& props, const DomElement& e) {
    if (!e.geometry) return;
    switch (*e.geometry) {
        case Geometry::Rect: return;
        case Geometry::RoundRect:
            push(props, "geometry=roundRect");
            if (e.corner_adjustment) push(props, text::fill("adj=adj:val {}", *e.corner_adjustment));
            return;
        case Geometry::Round2SameRect:
            push(props, "geometry=round2SameRect");
            push(props, text::fill("adj=adj1:val {},adj2:val {}", e.corner_adjustment.value_or(0),
                                   e.corner_adjustment_secondary.value_or(0)));
            return;
        case Geometry::Ellipse: push(props, "geometry=ellipse"); return;
    }
}

void push_line(std::vector<std::string>& props, const DomElement& e) {
    if (!e.border_color) return;
    if (e.border_width && *e.border_width > 0)
        push(props, "line=" + *e.border_color + ":" + number_text(*e.border_width));
    else
        push(props, "line=" + *e.border_color);
}

// CR LF and lone CR become LF; every LF becomes a vertical tab.
std::string converted_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back('\v');
        } else {
            out.push_back(text[i] == '\n' ? '\v' : text[i]);
        }
    }
    return out;
}

double rounded(double value) { return std::round(value); }  // halves away from zero

std::string fixed4(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

Result<std::vector<std::string>> image_props(const DomElement& e, std::size_t n, std::size_t index, const AssetMap& assets) {
    const auto found = assets.find(e.asset_key.value_or(""));
    if (found == assets.end()) return std::unexpected(text::fill(kAssetUnavailable, n, e.asset_key.value_or("")));
    const stdfs::path& path = found->second;
    const auto size = ecommerce_designer::read_image_dimensions(path);
    if (!size || size->height == 0) return std::unexpected(text::fill(kImageSizeUnreadable, path.string()));
    const double r_img = static_cast<double>(size->width) / size->height;
    const double r_box = e.width / e.height;
    auto path_value = path_text(path);
    if (!path_value) return std::unexpected(path_value.error());
    const std::string name = text::fill("name=html-ppt-{}-{}", n, index);
    const std::string crop = e.crop_mode.value_or("");

    std::vector<std::string> props;
    const bool shaped = e.geometry && *e.geometry != Geometry::Rect && e.opacity >= 0.999;
    if (shaped) {
        push_box(props, e.x, e.y, e.width, e.height);
        push_geometry(props, e);
        push(props, "image=" + *path_value);
        push(props, name);
        const bool wider = r_img > r_box;
        const long long v = static_cast<long long>(rounded((1 - (wider ? r_box / r_img : r_img / r_box)) * 50000));
        if (crop == "cover") push(props, wider ? text::fill("srcRect={},0,{},0", v, v) : text::fill("srcRect=0,{},0,{}", v, v));
        if (crop == "contain") push(props, wider ? text::fill("fillRect=0,{},0,{}", v, v) : text::fill("fillRect={},0,{},0", v, v));
        push_line(props, e);
        return props;
    }
    double x = e.x, y = e.y, width = e.width, height = e.height;
    if (crop == "contain") {
        if (r_img > r_box) {
            const double fitted = width / r_img;
            y += (height - fitted) / 2;
            height = fitted;
        } else {
            const double fitted = r_img * height;
            x += (width - fitted) / 2;
            width = fitted;
        }
    }
    push_box(props, x, y, width, height);
    if (crop == "cover") {
        if (r_img > r_box) {
            const std::string c = fixed4((1 - r_box / r_img) * 50);
            push(props, "crop=" + c + ",0.0000," + c + ",0.0000");
        } else {
            const std::string t = fixed4((1 - r_img / r_box) * 50);
            push(props, "crop=0.0000," + t + ",0.0000," + t);
        }
    }
    push(props, "src=" + *path_value);
    push(props, "alt=" + e.alt.value_or(std::string(kDefaultAlt)));
    push(props, name);
    push(props, "opacity=" + number_text(e.opacity));
    return props;
}

bool drawn_as_picture(const DomElement& e) {
    return e.kind == Kind::Image && !(e.geometry && *e.geometry != Geometry::Rect && e.opacity >= 0.999);
}

std::vector<std::string> add_arguments(const std::string& file, std::size_t slide, std::string_view type,
                                       const std::vector<std::string>& props) {
    std::vector<std::string> args{"add", file, text::fill("/slide[{}]", slide), "--type", std::string(type)};
    for (const std::string& prop : props) {
        args.emplace_back("--prop");
        args.push_back(prop);
    }
    return args;
}

// `place`, or the same folder with its name's stem, "-", the Unix time in milliseconds and its extension
// when that name is taken; the file is put there without replacing anything, and a name taken by then
// moves on to the next free numbered form.
Result<Destination> free_place(const Destination& place) {
    auto place_or_stamped = place.if_taken(stamped_name(place.name));
    if (!place_or_stamped) return std::unexpected(place_or_stamped.error().code.message());
    return std::move(*place_or_stamped);
}

}  // namespace

std::string stamped_name(const std::string& name) {
    const stdfs::path as_path(name);
    const std::string extension = as_path.extension().string();
    return text::fill("{}-{}.{}", as_path.stem().string(), std::max<std::int64_t>(0, clock::now_ms()),
                      extension.empty() ? "" : extension.substr(1));
}

std::string number_text(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

std::string safe_component(std::string_view text) {
    std::string cleaned = text::replace_file_name_unsafe(text::truncate_chars(text, kMaxComponentChars));
    std::string_view kept = text::trim(cleaned);
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.remove_suffix(1);
    return kept.empty() ? std::string("presentation") : fs::fit_name_part(kept);
}

std::expected<void, std::string> validate_color(const std::optional<std::string>& color) {
    const std::string_view value = color ? std::string_view(*color) : std::string_view();
    const bool hex = value.size() == 6 && std::all_of(value.begin(), value.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (!hex) return std::unexpected(text::fill(kBadColor, value));
    return {};
}

std::expected<void, std::string> validate_text_image_collisions(std::span<const DomElement> elements, std::size_t slide) {
    for (const DomElement& text_box : elements) {
        if (text_box.kind != Kind::Text) continue;
        for (const DomElement& image : elements) {
            if (image.kind != Kind::Image || full_slide(image)) continue;
            if (text_box.x < image.x + image.width && text_box.x + text_box.width > image.x &&
                text_box.y < image.y + image.height && text_box.y + text_box.height > image.y)
                return refuse(kOverlap, slide);
        }
    }
    return {};
}

std::vector<std::string> shape_props(const DomElement& e) {
    std::vector<std::string> props;
    push_box(props, e.x, e.y, e.width, e.height);
    push_geometry(props, e);
    if (e.kind == Kind::Text) {
        push(props, "text=" + converted_text(e.text.value_or("")));
        push(props, "font=" + e.font_family.value_or(std::string(kDefaultFont)));
        push(props, "size=" + number_text(e.font_size.value_or(0)));
        push(props, "color=" + e.color.value_or(""));
        push(props, std::string("bold=") + (e.font_weight == "bold" ? "true" : "false"));
        push(props, "align=" + e.align.value_or("left"));
        for (const char* fixed : {"valign=top", "autoFit=none", "spaceBefore=0pt", "spaceAfter=0pt"}) push(props, fixed);
        if (e.font_east_asian) push(props, "font.ea=" + *e.font_east_asian);
        if (e.line_spacing) push(props, "lineSpacing=" + number_text(*e.line_spacing) + "x");
        if (e.character_spacing) push(props, "spacing=" + number_text(*e.character_spacing));
        if (e.text_margin) {
            const auto& m = *e.text_margin;
            push(props, "margin=" + number_text(m[0]) + "pt," + number_text(m[1]) + "pt," + number_text(m[2]) + "pt," +
                            number_text(m[3]) + "pt");
        }
    }
    if (e.fill_color) {
        push(props, "fill=" + *e.fill_color);
        push(props, "opacity=" + number_text(e.opacity));
    }
    push_line(props, e);
    return props;
}

std::expected<GeneratedPresentationFile, std::string> generate(const stdfs::path& program, const stdfs::path& workspaces,
                                                               const stdfs::path& private_dir,
                                                               PresentationGenerateRequest request,
                                                               std::chrono::milliseconds limit) {
    if (auto checked = check_request(program, request); !checked) return std::unexpected(checked.error());
    auto assets = asset_map(request.visual_assets);
    if (!assets) return std::unexpected(assets.error());
    const std::string_view title = text::trim(request.title);
    if (title.empty()) return std::unexpected(std::string(kBlankTitle));

    // The deck's folder is made below the workspaces and the deck put there through it, never by a path.
    const std::string name = fs::fit_name_part(safe_component(title), 5) + ".pptx";
    auto place =
        Destination::made_below(workspaces, stdfs::path(std::string(kFolder)) / safe_component(request.task_id) / name);
    if (!place) return std::unexpected(place.error().code.message());
    // OfficeCLI works on a file by its name: it builds the deck in a folder of this program's own.
    auto own = fs::create_unique_folder(private_dir, "officecli-");
    if (!own) return std::unexpected(own.error().code.message());
    struct Removed {
        stdfs::path folder;
        ~Removed() { (void)fs::remove_tree(folder); }
    } removed{*own};
    const stdfs::path staging = *own / name;
    auto staging_text = path_text(staging);
    if (!staging_text) return std::unexpected(staging_text.error());
    const std::string& file = *staging_text;

    if (auto created = run(program, "create", file, limit); !created) return std::unexpected(created.error());
    const auto build = [&]() -> Result<void> {
        const auto& slides = request.snapshot.slides;
        for (std::size_t i = 0; i < slides.size(); ++i) {
            const std::size_t n = i + 1;
            auto slide = run_owned(program, {"add", file, "/", "--type", "slide", "--prop", "background=" + slides[i].background_color}, limit);
            if (!slide) return std::unexpected(slide.error());
            for (std::size_t k = 0; k < slides[i].elements.size(); ++k) {
                const DomElement& element = slides[i].elements[k];
                std::vector<std::string> props;
                if (element.kind == Kind::Image) {
                    auto built = image_props(element, n, k + 1, *assets);
                    if (!built) return std::unexpected(built.error());
                    props = std::move(*built);
                } else {
                    props = shape_props(element);
                }
                const std::string_view type = drawn_as_picture(element) ? "picture" : "shape";
                if (auto added = run_owned(program, add_arguments(file, n, type, props), limit); !added)
                    return std::unexpected(added.error());
            }
        }
        if (auto valid = run_owned(program, {"validate", file, "--json"}, limit); !valid) return std::unexpected(valid.error());
        if (auto closed = run(program, "close", file, limit); !closed) return std::unexpected(closed.error());
        return {};
    };
    if (auto built = build(); !built) {
        (void)run(program, "close", file, limit);
        return std::unexpected(built.error());
    }

    std::size_t images = 0;
    for (const DomSlide& slide : request.snapshot.slides)
        for (const DomElement& element : slide.elements) images += element.kind == Kind::Image ? 1 : 0;
    const std::size_t slides = request.snapshot.slides.size();
    if (auto valid = validate_package(staging, slides, images); !valid) return std::unexpected(valid.error());
    auto finished = fs::open_regular(staging, fs::Links::Refused);
    if (!finished) return std::unexpected(finished.error().display());
    auto target = free_place(*place);
    if (!target) return std::unexpected(target.error());
    auto final_path = target->put_copy(finished->fd, FreeNames{fs::NameStyle::Hyphen});
    if (!final_path) return std::unexpected(final_path.error().code.message());
    return GeneratedPresentationFile{.name = final_path->filename().string(),
                                     .path = text::lossy_utf8(final_path->native()),
                                     .desktop_path = std::nullopt,
                                     .size_bytes = finished->size,
                                     .slide_count = slides};
}

std::expected<stdfs::path, std::string> copy_to_directory(const GeneratedPresentationFile& file, const stdfs::path& directory) {
    if (std::error_code ec; (stdfs::create_directories(directory, ec), ec)) return std::unexpected(ec.message());
    // A deck this program wrote: read with no link anywhere in its path.
    auto source = fs::open_regular(file.path, fs::Links::Refused);
    if (!source) return std::unexpected(source.error().display());
    // The plain name, the millisecond name, then numbered names after it: none replaces anything.
    auto place = Destination::below(directory, file.name);
    if (!place) return std::unexpected(place.error().code.message());
    auto target = free_place(*place);
    if (!target) return std::unexpected(target.error());
    auto copied = target->put_copy(source->fd, FreeNames{fs::NameStyle::Hyphen});
    if (!copied) return std::unexpected(copied.error().display());
    return *copied;
}

}  // namespace nuvra::office_cli
