// Signing in: password login and registration, the browser ticket and the deep-link hand-off. Every way
// ends in CloudClient::finish_auth, which stores the session token and loads the account overview.

#include <fmt/format.h>

#include "cloud/cloud_client.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "host/credential_store.hpp"

namespace nuvra {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMinRegistrationPasswordBytes = 8;
constexpr std::uint64_t kDefaultTicketLifetime = 300;
constexpr std::uint64_t kMaxTicketLifetime = 600;

// Tickets and hand-off codes: 20 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_login_word(std::string_view text) {
    if (text.size() < 20 || text.size() > 128) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string normalised_email(std::string_view email) { return text::to_lower(text::trim(email)); }

Json login_body(const CloudAuthRequest& request) {
    return Json{{"agreement_accepted", request.agreement_accepted},
                {"agreement_version", request.agreement_version},
                {"email", normalised_email(request.email)},
                {"password", request.password}};
}

Json registration_body(const CloudAuthRequest& request) {
    Json body = login_body(request);
    body["name"] = request.name ? Json(*request.name) : Json(nullptr);
    return body;
}

std::uint64_t ticket_lifetime(const Json& reply) {
    auto found = reply.find("expires_in");
    if (found == reply.end()) return kDefaultTicketLifetime;
    if (found->is_number_unsigned()) return std::min(found->get<std::uint64_t>(), kMaxTicketLifetime);
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return std::min(static_cast<std::uint64_t>(found->get<std::int64_t>()), kMaxTicketLifetime);
    return kDefaultTicketLifetime;
}

}  // namespace

CloudResult<void> validate_auth(const CloudAuthRequest& request, bool registration) {
    if (request.email.find('@') == std::string::npos || request.email.size() > kMaxEmailBytes)
        return std::unexpected(CloudClientError::invalid_argument("a valid email is required"));
    if (request.password.empty() || (registration && request.password.size() < kMinRegistrationPasswordBytes))
        return std::unexpected(CloudClientError::invalid_argument(
            "password is required and registration passwords need at least 8 characters"));
    if (!request.agreement_accepted || request.agreement_version != kCloudAgreementVersion)
        return std::unexpected(CloudClientError::invalid_argument("current user agreement must be accepted"));
    return {};
}

OrderedJson CloudBrowserLogin::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["ticket"] = ticket;
    out["verifier"] = verifier;
    out["loginUrl"] = login_url;
    out["expiresIn"] = expires_in;
    return out;
}

CloudResult<bool> CloudClient::logout_if_token(std::string_view token) const {
    std::lock_guard writes(session_writes_);
    auto stored = this->token();
    if (stored && *stored != token) return false;
    // Ours is erased only while the item still holds it; with none (or a blank one), whatever is there
    // goes, as a sign-out would.
    auto removed = stored ? credentials_->remove_if_holds(kCredentialService, kCredentialAccount, token)
                          : credentials_->remove(kCredentialService, kCredentialAccount);
    if (removed && stored && !*removed) return false;
    set_billing_scope(CloudBillingScope::personal());
    if (!removed) return std::unexpected(CloudClientError::credential(removed.error().display()));
    return true;
}

std::string CloudClient::service_origin() const {
    std::string_view base = api_base_;
    if (base.ends_with("/api")) base.remove_suffix(4);
    return std::string(base);
}

CloudResult<CloudAccountOverview> CloudClient::login(const CloudAuthRequest& request) const {
    if (auto valid = validate_auth(request, false); !valid) return std::unexpected(valid.error());
    auto reply = post_public("/cloud/auth/login", login_body(request));
    if (!reply) return std::unexpected(reply.error());
    return finish_auth(*reply);
}

CloudResult<CloudAccountOverview> CloudClient::register_account(const CloudAuthRequest& request) const {
    if (auto valid = validate_auth(request, true); !valid) return std::unexpected(valid.error());
    auto reply = post_public("/cloud/auth/register", registration_body(request));
    if (!reply) return std::unexpected(reply.error());
    return finish_auth(*reply);
}

CloudResult<CloudAccountOverview> CloudClient::finish_auth(const Json& reply) const {
    const Json* token = reply.is_object() && reply.contains("token") ? &reply["token"] : nullptr;
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
        return std::unexpected(CloudClientError::protocol("login response does not contain a token"));
    const std::string& session = token->get_ref<const std::string&>();
    std::lock_guard one_at_a_time(sign_in_);
    std::optional<std::string> overwritten;
    {
        std::lock_guard writes(session_writes_);
        if (auto before = credentials_->get(kCredentialService, kCredentialAccount);
            before && *before && !text::is_blank(**before) && **before != session)
            overwritten = std::move(**before);
        if (auto stored = credentials_->set(kCredentialService, kCredentialAccount, session); !stored)
            return std::unexpected(CloudClientError::credential(stored.error().display()));
    }
    auto overview = account_overview_with_token(session);
    if (!overview) {
        take_back_sign_in(session, overwritten, overview.error().kind() == CloudClientError::Kind::SessionReplaced);
        return std::unexpected(overview.error());
    }
    // A sign-out while the overview loaded: this account must not be shown as signed in.
    auto current = this->token();
    if (current && *current != session) return std::unexpected(CloudClientError::session_replaced());
    if (!current && current.error().kind() == CloudClientError::Kind::NotLoggedIn)
        return std::unexpected(current.error());
    return overview;
}

void CloudClient::take_back_sign_in(std::string_view token, const std::optional<std::string>& overwritten,
                                    bool replaced) const {
    std::lock_guard writes(session_writes_);
    // Two sign-ins that finish together: the one whose reply came last may carry a session the service
    // has already replaced by the one it overwrote here, which then goes back. Any other failure signs
    // out. Either way only while the item still holds this sign-in's token: a token stored since stays.
    if (replaced && overwritten) {
        auto stored = credentials_->get(kCredentialService, kCredentialAccount);
        if (stored && *stored == token) (void)credentials_->set(kCredentialService, kCredentialAccount, *overwritten);
        return;
    }
    auto removed = credentials_->remove_if_holds(kCredentialService, kCredentialAccount, token);
    if (!removed || *removed) set_billing_scope(CloudBillingScope::personal());
}

CloudResult<CloudBrowserLogin> CloudClient::begin_browser_login() const {
    auto verifier = crypto::random_hex(32);
    if (!verifier)
        return std::unexpected(
            CloudClientError::protocol(fmt::format("random source unavailable: {}", verifier.error().display())));
    auto reply = post_public("/cloud/desktop-login/tickets", Json{{"verifier", *verifier}});
    if (!reply) return std::unexpected(reply.error());

    const Json* ticket = reply->is_object() && reply->contains("ticket") ? &(*reply)["ticket"] : nullptr;
    if (!ticket || !ticket->is_string() || !is_login_word(ticket->get_ref<const std::string&>()))
        return std::unexpected(CloudClientError::protocol("login ticket response is invalid"));

    CloudBrowserLogin login;
    login.ticket = ticket->get<std::string>();
    login.verifier = std::move(*verifier);
    login.login_url = service_origin() + "/desktop-login?ticket=" + login.ticket;
    login.expires_in = ticket_lifetime(*reply);
    return login;
}

CloudResult<std::optional<CloudAccountOverview>> CloudClient::poll_browser_login(std::string_view ticket,
                                                                                 std::string_view verifier) const {
    if (!is_login_word(ticket) || verifier.size() != 64)
        return std::unexpected(CloudClientError::invalid_argument("invalid login ticket"));
    http::Request request = new_request(http::Method::Get, "/cloud/desktop-login/tickets/" + std::string(ticket));
    request.header("X-Desktop-Verifier", std::string(verifier));
    auto reply = send(request, false);
    if (!reply) return std::unexpected(reply.error());

    const Json* status = reply->is_object() && reply->contains("status") ? &(*reply)["status"] : nullptr;
    if (status && *status == "pending") return std::optional<CloudAccountOverview>();
    if (status && *status == "authorized") {
        auto overview = finish_auth(*reply);
        if (!overview) return std::unexpected(overview.error());
        return std::optional<CloudAccountOverview>(std::move(*overview));
    }
    return std::unexpected(CloudClientError::protocol("unexpected login ticket status"));
}

CloudResult<CloudAccountOverview> CloudClient::redeem_handoff_code(std::string_view code) const {
    if (!is_login_word(code)) return std::unexpected(CloudClientError::invalid_argument("invalid login code"));
    auto reply = post_public("/cloud/desktop-login/handoff/redeem", Json{{"code", std::string(code)}});
    if (!reply) return std::unexpected(reply.error());
    return finish_auth(*reply);
}

}  // namespace nuvra
