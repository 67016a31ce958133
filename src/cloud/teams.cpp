// Teams and child accounts: three authenticated changes, each checked locally before the token is read.

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "common/text.hpp"

namespace nuvra {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxEmailBytes = 320;

std::unexpected<CloudClientError> invalid(std::string detail) {
    return std::unexpected(CloudClientError::invalid_argument(std::move(detail)));
}

bool valid_id(std::string_view id) { return id.size() <= kMaxIdBytes && !text::is_blank(id); }

bool has_inner_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const text::Utf8Char read = text::decode_at(text, i);
        if (text::is_white_space(read.code_point)) return true;
        i += read.length;
    }
    return false;
}

bool valid_child_email(std::string_view email) {
    const auto at = email.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view domain = email.substr(at + 1);
    if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos)
        return false;
    return !has_inner_white_space(email) && email.size() <= kMaxEmailBytes;
}

// An id as one path segment: a "/", "?", "#" or ".." in it cannot reach another endpoint.
std::string path_segment(std::string_view id) { return http::percent_encode(id); }

}  // namespace

CloudResult<Json> CloudClient::create_team(std::string_view name) const {
    const std::string_view trimmed = text::trim(name);
    const std::size_t chars = text::count_chars(trimmed);
    if (chars < 2 || chars > 128) return invalid("team name must contain 2 to 128 characters");
    return post_authenticated("/cloud/teams", Json{{"name", std::string(trimmed)}});
}

CloudResult<Json> CloudClient::create_team_child_account(std::string_view team_id, std::string_view email,
                                                         std::optional<std::string_view> name,
                                                         std::string_view password) const {
    if (!valid_id(team_id)) return invalid("invalid team id");
    const std::string username = text::to_lower(text::trim(email));
    if (!valid_child_email(username))
        return invalid("a valid team child email is required");
    const std::size_t password_chars = text::count_chars(password);
    if (password_chars < 8 || password_chars > 128)
        return invalid("team child password must contain 8 to 128 characters");
    const std::string_view display_name = name ? text::trim(*name) : std::string_view();
    if (text::count_chars(display_name) > 128)
        return invalid("team child name must contain at most 128 characters");

    const Json body{{"username", username},
                    {"name", display_name.empty() ? Json(nullptr) : Json(std::string(display_name))},
                    {"password", std::string(password)}};
    return post_authenticated(fmt::format("/cloud/teams/{}/members", path_segment(team_id)), body);
}

CloudResult<Json> CloudClient::update_team_member_status(std::string_view team_id, std::string_view member_user_id,
                                                         std::string_view status) const {
    if (!valid_id(team_id)) return invalid("invalid team id");
    if (!valid_id(member_user_id)) return invalid("invalid team member user id");
    if (status != "active" && status != "suspended" && status != "removed")
        return invalid("invalid team member status");
    const Json body{{"status", std::string(status)}};

    auto session = token();
    if (!session) return std::unexpected(session.error());
    http::Request request = new_request(
        http::Method::Patch, fmt::format("/cloud/teams/{}/members/{}", path_segment(team_id),
                                         path_segment(text::trim(member_user_id))));
    request.header("Authorization", "Bearer " + *session);
    apply_billing_scope(request);
    request.set_json(body);
    return send(request, true);
}

}  // namespace nuvra
