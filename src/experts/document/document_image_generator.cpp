#include "experts/document/document_image_generator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vips/vips.h>

#include "cloud/cloud_media.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/vips.hpp"
#include "core/app_paths.hpp"
#include "experts/document/skill_grant.hpp"
#include "files/file_tools.hpp"
#include "store/task_engine.hpp"

namespace nuvra::document_image_generator {

namespace {

namespace stdfs = std::filesystem;
using Kind = CloudClientError::Kind;

constexpr std::size_t kMaxParentChars = 180;
constexpr std::size_t kMaxFolderChars = 120;
constexpr std::size_t kMaxPromptChars = 8000;
constexpr std::uint64_t kMaxRecovery = 2;
constexpr std::string_view kSizes[] = {"1024x1024", "1536x1024", "1024x1536"};

std::string size_list() {
    std::string out;
    for (std::string_view size : kSizes) out += (out.empty() ? "" : "、") + std::string(size);
    return out;
}

// Drops control characters other than tab, line feed and carriage return; at most 8000 characters.
std::string cleaned_prompt(std::string_view prompt) {
    const std::string_view trimmed = text::trim(prompt);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < trimmed.size() && kept < kMaxPromptChars;) {
        const text::Utf8Char c = text::decode_at(trimmed, i);
        const bool control = c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F);
        if (!control || c.code_point == '\t' || c.code_point == '\n' || c.code_point == '\r') {
            out.append(trimmed.substr(i, c.length));
            ++kept;
        }
        i += c.length;
    }
    return out;
}

// Appends one line; the log is a file of its owner only, never reached through a link, and a failure
// to write it is ignored.
void log_line(const std::optional<stdfs::path>& file, const std::string& line) {
    if (!file) return;
    std::error_code ignored;
    stdfs::create_directories(file->parent_path(), ignored);
    const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The format from the content, the size from the header within the decoding limit, then every pixel decoded.
std::expected<Decoded, std::string> decode(const stdfs::path& path) {
    vips::ensure_started();
    if (std::FILE* probe = std::fopen(path.c_str(), "rb"); probe) {
        std::fclose(probe);
    } else {
        return std::unexpected(text::fill("打开 PPT 配图失败：{}", std::error_code(errno, std::system_category()).message()));
    }
    if (!vips_foreign_find_load(path.c_str()))
        return std::unexpected(text::fill("识别 PPT 配图格式失败：{}", vips::take_error()));
    auto image = vips::open_file(path, VIPS_ACCESS_SEQUENTIAL);
    if (!image) return std::unexpected(text::fill("PPT 配图无法解码：{}", image.error()));
    double average = 0;
    if (vips_avg(image->get(), &average, nullptr) != 0)
        return std::unexpected(text::fill("PPT 配图无法解码：{}", vips::take_error()));
    return Decoded{static_cast<std::uint32_t>(vips_image_get_width(image->get())),
                   static_cast<std::uint32_t>(vips_image_get_height(image->get()))};
}

}  // namespace

std::string safe_component(std::string_view input) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < input.size() && chars < kMaxFolderChars; ++chars) {
        const text::Utf8Char c = text::decode_at(input, i);
        const bool kept = c.code_point < 0x80 && (std::isalnum(static_cast<int>(c.code_point)) || c.code_point == '-');
        out.push_back(kept ? static_cast<char>(c.code_point) : '_');
        i += c.length;
    }
    return out;
}

std::string cloud_error_zh(const CloudClientError& error) {
    switch (error.kind()) {
        case Kind::NotLoggedIn: return "请先登录Nuvra账户后再生成图片。";
        case Kind::AuthExpired: return "Nuvra账户登录已过期，请重新登录。";
        case Kind::SessionReplaced: return "当前账户已在另一台电脑登录，本机已退出。";
        case Kind::InsufficientBalance: return text::fill("Nuvra积分不足：{}", error.detail());
        case Kind::Offline: return "无法连接Nuvra后台，请检查网络后重试。";
        case Kind::Api:
            switch (error.status()) {
                case 502:
                case 503: return text::fill("图片生成上游服务暂时不可用：{}", error.detail());
                case 429: return text::fill("图片生成并发繁忙：{}", error.detail());
                case 504: return text::fill("图片生成超时：{}", error.detail());
                default: return error.detail();
            }
        case Kind::Protocol: return error.detail();
        case Kind::InvalidArgument:
        case Kind::ResponseInterrupted:
        case Kind::Credential: return text::fill("图片生成失败：{}", error.display());
    }
    return error.display();
}

std::expected<DocumentImageOutput, std::string> generate(const CloudClient& cloud, const stdfs::path& workspaces,
                                                         const ImageAsk& ask, const std::optional<stdfs::path>& log_file) {
    if (text::is_blank(ask.parent_task_id) || text::count_chars(ask.parent_task_id) > kMaxParentChars)
        return std::unexpected(std::string("PPT 配图父任务编号无效。"));
    if (ask.visual_index < 1) return std::unexpected(std::string("PPT 配图序号必须从 1 开始。"));
    if (ask.recovery_attempt > kMaxRecovery) return std::unexpected(std::string("PPT 配图恢复次数超过允许范围。"));
    const std::size_t prompt_chars = text::count_chars(text::trim(ask.prompt));
    if (prompt_chars < 1 || prompt_chars > kMaxPromptChars)
        return std::unexpected(text::fill("PPT 配图提示词必须为 1 至 {} 个字符。", kMaxPromptChars));
    if (std::find(std::begin(kSizes), std::end(kSizes), ask.size) == std::end(kSizes))
        return std::unexpected(text::fill("PPT 配图尺寸必须为 {} 之一。", size_list()));

    const std::string key = ask.recovery_attempt == 0
                                ? text::fill("{}:image:{}", ask.parent_task_id, ask.visual_index)
                                : text::fill("{}:image:{}:recovery:{}", ask.parent_task_id, ask.visual_index, ask.recovery_attempt);
    const std::string prompt = cleaned_prompt(ask.prompt);
    log_line(log_file, text::fill("task={} index={} recovery_attempt={} size={} request_size={} prompt_chars={}",
                                  ask.parent_task_id, ask.visual_index, ask.recovery_attempt, ask.size, ask.size,
                                  text::count_chars(prompt)));

    ImageGenerationRequest request;
    request.model = "gpt-image-2";
    request.prompt = prompt;
    request.size = ask.size;
    request.task_id = key;
    request.intent = "image_generate";
    request.n = 1;
    auto results = cloud.generate_image(request);
    if (!results) return std::unexpected(cloud_error_zh(results.error()));
    log_line(log_file, text::fill("response_ok task={} index={} results={}", ask.parent_task_id, ask.visual_index, results->size()));

    // The folder is made below the workspaces and the picture put there through it, never by a path.
    const std::string filename = text::fill("visual-{:04}.png", ask.visual_index);
    auto place = Destination::made_below(workspaces, stdfs::path("document") / safe_component(ask.parent_task_id) /
                                                         "presentation-images" / filename);
    if (!place) return std::unexpected(text::fill("创建 PPT 配图目录失败：{}", place.error().code.message()));
    if (results->empty()) return std::unexpected(std::string("图片接口未返回结果"));
    auto bytes = cloud.download_document_image(results->front().url, cloud_media::kDocumentImageMaxBytes);
    if (!bytes) return std::unexpected(cloud_error_zh(bytes.error()));
    log_line(log_file, text::fill("download_ok task={} index={} bytes={}", ask.parent_task_id, ask.visual_index, bytes->size()));

    // The new picture is decoded from its temporary file and only then takes the final name, so a
    // picture that does not decode never replaces an earlier one.
    auto made = place->new_file();
    if (!made) return std::unexpected(text::fill("创建 PPT 配图临时文件失败：{}", made.error().display()));
    if (!fs::write_all(made->file.fd().get(), *bytes))
        return std::unexpected(
            text::fill("写入 PPT 配图失败：{}", std::error_code(errno, std::system_category()).message()));
    auto decoded = decode(made->file.reopen_path());
    if (!decoded) return std::unexpected(decoded.error());
    if (made->file.fd().close() != 0)
        return std::unexpected(
            text::fill("写入 PPT 配图失败：{}", std::error_code(errno, std::system_category()).message()));
    if (auto moved = made->file.move_into(made->folder.get(), place->name, true); !moved)
        return std::unexpected(text::fill("保存 PPT 配图失败：{}", moved.error().display()));
    const stdfs::path& path = place->path;
    return DocumentImageOutput{.path = text::lossy_utf8(path.native()),
                               .filename = filename,
                               .width = decoded->width,
                               .height = decoded->height,
                               .size_bytes = bytes->size(),
                               .sha256 = crypto::sha256_hex(*bytes),
                               .asset_id = std::nullopt};
}

ipc::Reply visual_command(const ipc::CommandContext& ctx, std::string_view expert_id, std::string_view skill,
                          std::string_view skill_label, ImageAsk ask) {
    auto store = ctx.state.get<TaskStore>();
    if (!store) return std::unexpected(store.error());
    if (auto granted = document_agent::ensure_document_skill_granted(**store, expert_id, skill, skill_label); !granted)
        return std::unexpected(std::move(granted.error()));
    auto paths = ctx.state.get<AppPaths>();
    if (!paths) return std::unexpected(paths.error());
    const stdfs::path workspaces = (*paths)->workspaces_dir;
    const stdfs::path log = (*paths)->logs_dir / "nuvra-ppt-image-request.log";
    auto made = ctx.runtime.run_blocking([&ctx, &workspaces, &log, &ask]() -> std::expected<DocumentImageOutput, std::string> {
        auto cloud = ctx.state.get<CloudClient>();
        if (!cloud) return std::unexpected(cloud.error());
        return generate(**cloud, workspaces, ask, log);
    });
    if (!made) return std::unexpected(std::move(made.error()));
    return json_record::write(*made);
}

}  // namespace nuvra::document_image_generator
