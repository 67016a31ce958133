#pragma once

// The one request record of browser automation, its error type, and the validation every request passes
// before it reaches the browser sidecar: the rules of each operation, and the file paths it names
// resolved inside the authorized roots.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/dou_store_records.hpp"
#include "common/json_record.hpp"
#include "files/file_tools.hpp"

namespace nuvra {

class BrowserExecutorError {
  public:
    enum class Kind : std::uint8_t { InvalidArgument, File, Io, Process, Protocol };

    static BrowserExecutorError invalid_argument(std::string message) {
        return {Kind::InvalidArgument, std::move(message)};
    }
    static BrowserExecutorError file(FileToolError error) { return BrowserExecutorError(std::move(error)); }
    // `text` is the operating system's own text ("… (os error N)").
    static BrowserExecutorError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static BrowserExecutorError process(std::string message) { return {Kind::Process, std::move(message)}; }
    static BrowserExecutorError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }

    Kind kind() const;
    // The file tool's error a File error carries, else null.
    const FileToolError* file_error() const { return std::get_if<FileToolError>(&detail_); }
    // The payload's own text.
    std::string text() const;
    // "invalid browser request: {}", the file tool error's own text, "browser executor I/O failed: {}",
    // "browser executor failed: {}" or "browser executor protocol failed: {}".
    std::string display() const;
    // The variant's name with its payload.
    std::string debug() const;

    bool operator==(const BrowserExecutorError&) const = default;

  private:
    struct Text {
        Kind kind;
        std::string text;
        bool operator==(const Text&) const = default;
    };
    BrowserExecutorError(Kind kind, std::string text) : detail_(Text{kind, std::move(text)}) {}
    explicit BrowserExecutorError(FileToolError error) : detail_(std::move(error)) {}

    std::variant<Text, FileToolError> detail_;
};

template <class T>
using BrowserResult = std::expected<T, BrowserExecutorError>;

// One browser operation. A field is absent when its key is missing or null.
struct BrowserToolRequest {
    std::string operation;
    std::string profile_id;
    std::optional<std::string> url;
    std::optional<std::string> selector;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> destination;
    std::optional<std::string> query;
    std::optional<bool> full_page;
    std::optional<std::string> capability_id;
    std::optional<DouStoreWriteAction> dou_store_action;
    std::optional<DouStoreSelectionSpec> selection_spec;
    std::optional<DouStoreIndustryMarketSelection> industry_market_selection;
    std::optional<XiaohongshuAction> xiaohongshu_action;
    std::optional<std::uint64_t> limit;

    bool operator==(const BrowserToolRequest&) const = default;

    static constexpr std::string_view record_name = "BrowserToolRequest";
    static constexpr auto record_fields() {
        using json_record::field;
        using R = BrowserToolRequest;
        return std::tuple{field("operation", &R::operation),
                          field("profileId", &R::profile_id),
                          field("url", &R::url),
                          field("selector", &R::selector),
                          field("text", &R::text),
                          field("paths", &R::paths),
                          field("destination", &R::destination),
                          field("query", &R::query),
                          field("fullPage", &R::full_page),
                          field("capabilityId", &R::capability_id),
                          field("douStoreAction", &R::dou_store_action),
                          field("selectionSpec", &R::selection_spec),
                          field("industryMarketSelection", &R::industry_market_selection),
                          field("xiaohongshuAction", &R::xiaohongshu_action),
                          field("limit", &R::limit)};
    }
};

namespace browser_request {

// The Douyin and Xiaohongshu web domains a short-video page may lie on (or below).
inline constexpr std::string_view kShortVideoDomains[] = {"douyin.com", "iesdouyin.com", "xiaohongshu.com",
                                                          "xhslink.com"};

// The request as one JSON object with all fifteen keys (absent values null), keys sorted at every level.
nlohmann::json to_json(const BrowserToolRequest& request);

// Whether `url` is an https page on one of the short-video domains or below one.
bool is_short_video_page_url(std::string_view url);

// The checks of the Dou Store and Xiaohongshu operations, run by validate_browser_request after the
// general steps.
BrowserResult<void> validate_dou_store_write_request(const BrowserToolRequest& request);
BrowserResult<void> validate_dou_store_selection_request(const BrowserToolRequest& request);
BrowserResult<void> validate_dou_store_industry_market_request(const BrowserToolRequest& request);
BrowserResult<void> validate_xiaohongshu_prepare_request(const BrowserToolRequest& request);
BrowserResult<void> validate_xiaohongshu_collect_request(const BrowserToolRequest& request);

// How a destination that could not be looked at, made or written below its root reads: a folder on the
// way turned into a link is the file tool's refusal of a path outside the roots, anything else Io.
BrowserExecutorError destination_failure(const fs::FsError& error, const Destination& destination);

}  // namespace browser_request

// Refuses a request that breaks its operation's rules; on success its `paths` and `destination` are
// replaced by their resolved paths, and the folder that holds the destination exists, made below the root
// it lies in. `place` receives the destination as reached below that root, where its file is put.
BrowserResult<void> validate_browser_request(BrowserToolRequest& request, const FileToolService& files,
                                             std::optional<Destination>* place = nullptr);

}  // namespace nuvra
