#pragma once

// The endpoints of the local cloud stand-in and its control interface, on one httplib server.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nuvra::local_cloud {

// The version of the user agreement the service asks to be accepted.
inline constexpr std::string_view kAgreementVersion = "2026-08-v2";

// Small helpers every endpoint file shares.
std::int64_t now_ms();
std::string sha256_hex(std::string_view text);
// The first `max_bytes` of `text` and "…", cut at a character boundary; `text` itself when it fits.
std::string head_of(std::string_view text, std::size_t max_bytes);
// A request body's or a stored file's JSON value; a discarded value when it is no JSON or nests too deep.
nlohmann::json parse_json(std::string_view text);
// The string member `key`, or "" when it is missing or not a string.
std::string string_member(const nlohmann::json& body, const char* key);
void reply_json(httplib::Response& response, int status, const nlohmann::json& body);
// The service's error envelope {"detail": {"code", "message"}}.
void reply_error(httplib::Response& response, int status, std::string_view code, std::string_view message);
// The raw path of a request split at "/", each segment decoded on its own (so "a%2Fb" stays one
// segment); nothing when an escape is broken.
std::optional<std::vector<std::string>> raw_segments(const httplib::Request& request);
// Standard Base64 with padding (local_cloud_updates.cpp); decoding answers nothing for a broken text.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The model answer to a routed expert's call (local_cloud_experts.cpp): what that expert's route expects
// of the call (its decision, a document body, a plan), nothing for any other chat. `asked` is what the
// call asked.
std::optional<std::string> routed_answer(const nlohmann::json& body, const std::string& asked);

// A small real PNG picture whose colours come from `seed` (local_cloud_media.cpp).
std::string picture_png(std::string_view seed);

// A reply queued by a test through the control interface.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // sent besides the content type
    std::optional<std::size_t> truncate_after;  // send only this many body bytes, then drop the connection
    std::int64_t delay_ms = 0;
    bool pass_through = false;  // the endpoint answers; the delay and the cut-off still apply
    std::string hold;           // answer only once this hold is released (empty: at once)
};

class Service {
  public:
    static std::expected<std::unique_ptr<Service>, std::string> open(std::filesystem::path state_dir);
    ~Service();

    void install(httplib::Server& server);
    // Ends the open session event streams and lets held replies go, so that the server can stop.
    void shutdown();

  private:
    explicit Service(std::filesystem::path state_dir);

    void handle(const httplib::Request& request, httplib::Response& response);
    void handle_control(const httplib::Request& request, httplib::Response& response);
    std::optional<ScriptedReply> take_scripted(const httplib::Request& request);
    // Waits until the hold is released, the stand-in stops, or the longest hold has passed.
    void wait_for_release(const std::string& hold);
    void handle_api(const httplib::Request& request, httplib::Response& response);

    // The endpoints; each runs with mutex_ held.
    void register_account(const nlohmann::json& body, httplib::Response& response);
    void login(const nlohmann::json& body, httplib::Response& response);
    void chat(const std::string& email, const httplib::Request& request, const nlohmann::json& body,
              httplib::Response& response);
    void create_ticket(const nlohmann::json& body, httplib::Response& response);
    void poll_ticket(const std::string& ticket, const httplib::Request& request, httplib::Response& response);
    void redeem_handoff(const nlohmann::json& body, httplib::Response& response);
    // The service's login page for a desktop-login ticket, "/desktop-login?ticket=", where a person signs
    // in with e-mail and password and so authorizes the ticket; false when the route is not it.
    bool login_page_route(const httplib::Request& request, httplib::Response& response);
    // The account's e-mail when the password is the account's, else nothing.
    std::optional<std::string> checked_account(const std::string& email, const std::string& password);
    // The team endpoints below "/api/cloud/teams/"; false when the route is not one of them.
    bool team_route(const std::string& email, const httplib::Request& request, const nlohmann::json& body,
                    httplib::Response& response);
    void session_events(const httplib::Request& request, httplib::Response& response);
    // The knowledge endpoints and the MCP web search (local_cloud_tools.cpp); false when the route is not
    // one of them.
    bool tool_route(const std::string& route, const httplib::Request& request, const nlohmann::json& body,
                    httplib::Response& response);
    // "active", "expired", "replaced" or "unknown" for a session token.
    std::string session_state(const std::string& token);

    // Image generation and files, hot topics, asset deletion and the experience endpoints
    // (local_cloud_media.cpp); false when the route is none of them. Run with mutex_ held.
    bool media_route(const httplib::Request& request, httplib::Response& response);
    bool media_control(const std::string& path, const nlohmann::json& body, httplib::Response& response);
    void generate_images(const std::string& email, const httplib::Request& request, const nlohmann::json& body,
                         httplib::Response& response);
    void image_file(const std::string& email, std::string_view name, httplib::Response& response);
    void hot_topic_reply(bool videos, const nlohmann::json& body, httplib::Response& response);
    void experience_route(const std::string& email, const httplib::Request& request, httplib::Response& response);
    // Uploaded experience files, one per asset id under <state dir>/experience-media.
    std::filesystem::path experience_file(const std::string& asset_id) const;
    bool keep_experience_file(const std::string& asset_id, const std::string& bytes) const;
    void forget_experience_file(const std::string& asset_id) const;

    // The canvas interface below "/api/v1/canvas/" and its public result files below "/files/assistant/"
    // (local_cloud_canvas.cpp); false when the route is neither. Run with mutex_ held.
    bool canvas_route(const httplib::Request& request, httplib::Response& response);
    // Reference uploads and direct video jobs (local_cloud_video.cpp); false when the route is neither.
    // Run with mutex_ held.
    bool video_route(const httplib::Request& request, httplib::Response& response);
    // The update availability endpoint and the control request that queues offers
    // (local_cloud_updates.cpp); false when the route is not theirs. Run with mutex_ held.
    bool update_route(const httplib::Request& request, httplib::Response& response);
    bool update_control(const std::string& path, const nlohmann::json& body, httplib::Response& response);

    // The account of the bearer token, or an error reply already written.
    std::optional<std::string> authenticate(const httplib::Request& request, httplib::Response& response);
    // The team that pays for this request (empty for personal), or an error reply already written.
    std::optional<std::string> billing_team(const std::string& email, const httplib::Request& request,
                                            httplib::Response& response);
    // Takes `credits` from the account and adds them to the consumption of the team the request bills,
    // then records the use: `usage` with the credits, the billing scope and the time.
    void charge(nlohmann::json& account, const httplib::Request& request, std::int64_t credits, nlohmann::json usage);
    std::string issue_token(const std::string& email);
    nlohmann::json team_list(const std::string& email) const;
    nlohmann::json public_user(const std::string& email) const;
    bool save();

    std::filesystem::path state_dir_;
    std::mutex mutex_;
    nlohmann::json state_;  // accounts, sessions, teams, idempotent replies

    // How the next session event streams behave (control "/__control/session-stream").
    struct StreamScript {
        std::int64_t ready_after_ms = 0;        // silence before the ready message
        std::int64_t keep_alive_ms = 2'000;     // comment lines while nothing else happens
        std::optional<std::int64_t> close_after_ms;  // end the stream this long after the ready message
        std::vector<std::string> extra_lines;   // sent right after the ready message
    };
    std::deque<StreamScript> stream_scripts_;
    std::atomic<bool> stopping_{false};

    std::map<std::string, std::deque<ScriptedReply>> scripted_;  // "METHOD path" or "key:<Idempotency-Key>"
    // Holds released through the control interface; held replies wait on the condition.
    std::mutex hold_mutex_;
    std::condition_variable hold_released_;
    std::set<std::string> released_holds_;
    std::vector<nlohmann::json> received_;

    // Generated images live in memory only, by id; their owner alone may fetch or delete them.
    struct GeneratedImage {
        std::string owner;
        std::string png;
    };
    std::map<std::string, GeneratedImage> generated_images_;
    std::map<std::string, nlohmann::json> image_replies_;  // "email\nIdempotency-Key"
    std::uint64_t image_sequence_ = 0;

    // Canvas uploads, jobs, plans and runs, in memory only (local_cloud_canvas.cpp).
    struct CanvasState;
    std::unique_ptr<CanvasState> canvas_;
    // Reference pictures and video jobs, in memory only (local_cloud_video.cpp); made on first use.
    struct VideoState;
    std::shared_ptr<VideoState> video_;
    // Update offers, latest last; an offer answers the queries its `match` fits (every query member it
    // names has that value; no match fits all). Packages by release id, for signing and downloads.
    struct UpdateOffer {
        nlohmann::json match;
        nlohmann::json items;
    };
    std::vector<UpdateOffer> update_offers_;
    std::map<std::string, std::string> update_packages_;
    // Download grants not yet used: token -> release id.
    std::map<std::string, std::string> update_grants_;
};

}  // namespace nuvra::local_cloud
