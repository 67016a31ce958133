#pragma once

// The messaging-bot connectors of the experts: one channel sidecar process per bound expert.
//
// The sidecar (executors/channels/channel-sidecar.py, run by the packaged Python runtime) speaks JSON
// lines. It gets {"type":"start",…} with the bot secret on its standard input, then "reply", "confirmed"
// (the replies whose confirmation is stored: it may forget its records of them, and let go of a message
// of such an id it offered again) and "stop"; a reply and a confirmation name the expert whose delivery
// it is, which need not be the expert the bot serves now (a reply owed to the bot from before it moved);
// it answers events stamped with the contract version and the generation it was started with. Each
// start takes a new generation from one process-wide counter, so the lines of an older process are
// told apart. A reader thread per process checks each line and hands it to the journal.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_journal.hpp"
#include "common/lock.hpp"
#include "host/credential_store.hpp"
#include "store/channel_binding_rows.hpp"
#include "store/channel_delivery_rows.hpp"

namespace nuvra {

struct ChannelSidecar;
class ChannelReconnect;

class ChannelConnectorService {
public:
    // Finds the sidecar script (modules directory, then resource directory, then in development builds
    // the source tree) and the Python runtime of the resource directory; starts nothing. Missing:
    // "渠道连接器不存在：{}". Inbound files land under `workspaces_dir`/channel-inbox, reached from the
    // folder that holds `workspaces_dir` (the data root) with no link followed.
    static std::expected<std::shared_ptr<ChannelConnectorService>, std::string> create(
        const std::filesystem::path& modules_dir, const std::filesystem::path& resource_dir,
        std::shared_ptr<ChannelJournal> journal, std::shared_ptr<CredentialStore> credentials,
        const std::filesystem::path& workspaces_dir);

    // A service that starts no bot (for callers that only need the lock, stop and the secrets).
    explicit ChannelConnectorService(std::shared_ptr<CredentialStore> credentials);

    ChannelConnectorService(const ChannelConnectorService&) = delete;
    ChannelConnectorService& operator=(const ChannelConnectorService&) = delete;
    // As shutdown.
    ~ChannelConnectorService();

    // Held for the whole of an expert's archive or deletion and of a binding's save or deletion, so none
    // of them runs beside another. A holder that throws poisons it.
    Guarded<void> binding_lock;

    // Starts (or restarts) the expert's sidecar with the binding and its secret. The secret reaches the
    // process only through the "start" line. The bot's pending messages become the new generation's.
    std::expected<void, std::string> start(const ChannelBindingRecord& binding, std::string_view secret);

    // Stops the expert's bot: "stop" on its input, then kill, reap and join its reader. Its unanswered
    // replies fail and are owed to its bot (during shutdown they stay processing, for the next start to
    // owe); its pending messages wait for the bot's next start. No running bot: success.
    std::expected<void, std::string> stop(std::string_view expert_id);

    // Stops the restore thread and then every bot in turn, ignoring their errors. Later calls do nothing.
    void shutdown();
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    // Sends a reply to the generation's sidecar; the delivery then waits for that sidecar's answer.
    // Fails with kSidecarGone when that generation no longer runs.
    std::expected<void, std::string> send_reply(std::string_view expert_id, std::uint64_t generation,
                                                std::string_view delivery_id, std::string_view text,
                                                const std::vector<ChannelAttachment>& attachments);
    // As send_reply for a stored reply of `delivery`; when the generation is gone or cannot take it, the
    // delivery fails and is owed to its bot, which is sent it once connected again, whichever expert the
    // bot serves by then.
    std::expected<void, std::string> deliver(const TaskStore& store, const ChannelDeliveryKey& delivery,
                                             std::uint64_t generation, std::string_view text,
                                             const std::vector<ChannelAttachment>& attachments);
    // The generation of the expert's running sidecar, if one runs.
    std::optional<std::uint64_t> running_generation(std::string_view expert_id) const;
    // The generation and bot of the expert's running sidecar, if one runs.
    std::optional<ChannelJournal::RunningBot> running_bot(std::string_view expert_id) const;
    // The bot a generation started in this process was started for; nothing for another expert's or an
    // unknown generation.
    std::optional<ChannelBot> bot_of(std::string_view expert_id, std::uint64_t generation) const;
    // True while the expert's sidecar runs and has not reported that its bot cannot connect (it is
    // connecting or connected); a bot that is not up is restarted on the reconnect schedule.
    bool bot_up(std::string_view expert_id) const;
    // True once the expert's running sidecar has reported its bot connected, until it reports otherwise.
    bool bot_connected(std::string_view expert_id) const;
    // The same for whichever expert's sidecar runs `bot`.
    bool bot_connected(const ChannelBot& bot) const;
    // Sends the expert's failed reply `delivery_id` again (failed -> processing) through the sidecar that
    // runs the bot it was for, whichever expert that sidecar serves now (the expert's own running bot
    // first, when it has such a reply for more than one bot); it fails again, and is owed, when that bot
    // does not run. kNothingToResend when the expert has no such delivery failed with a reply.
    std::expected<void, std::string> resend(const TaskStore& store, std::string_view expert_id,
                                            std::string_view delivery_id);
    // The same for one delivery.
    std::expected<void, std::string> resend(const TaskStore& store, const ChannelDeliveryKey& delivery);
    // Tells every running sidecar which of its replies are stored as delivered since it was last told
    // ("confirmed"), so that it drops their records; what finds no room in its pipe waits for the next call.
    void send_confirmed();
    // Every running sidecar's generation, for the journal's drain.
    RunningGenerations running_generations() const;
    // Experts whose sidecar ended by itself (not stopped here) and waits to be reaped.
    std::vector<std::string> exited_experts() const;

    // A bot that could not be started or connected: the page is told why ("connection.error") and the
    // reason is kept for the binding until the bot connects.
    void report_connection_error(std::string_view expert_id, std::string message);

    // Starts the thread that restores the bots of `bindings` whose expert is active and then reconnects
    // every check interval until shutdown; joined by shutdown.
    void start_restore(std::shared_ptr<const TaskStore> store, std::vector<ChannelBindingRecord> bindings);

    ChannelJournal* journal() const { return journal_.get(); }
    CredentialStore& credentials() const { return *credentials_; }
    ChannelReconnect& reconnect() const { return *reconnect_; }
    const std::filesystem::path& script() const { return script_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    // workspaces/channel-inbox/<hex SHA-256 of the expert id>, the only place the expert's inbound files
    // are taken from.
    std::filesystem::path inbox_dir(std::string_view expert_id) const;
    // The names of the folders that lead from the data root to that inbox.
    std::vector<std::string> inbox_names(std::string_view expert_id) const;

private:
    ChannelConnectorService(std::filesystem::path script, std::filesystem::path runtime,
                            std::shared_ptr<ChannelJournal> journal, std::shared_ptr<CredentialStore> credentials,
                            std::filesystem::path data_root, std::filesystem::path workspaces_name);

    void read_events(ChannelSidecar& sidecar);
    // Writes a reply of `owner`'s delivery to the sidecar, which then answers for it.
    static std::expected<void, std::string> send_through(ChannelSidecar& sidecar, const std::string& owner,
                                                         std::string_view delivery_id, std::string_view text,
                                                         const std::vector<ChannelAttachment>& attachments);
    // The running sidecar of `bot`, whichever expert it serves.
    std::shared_ptr<ChannelSidecar> serving(const ChannelBot& bot) const;
    // The payload of a message the sidecar received, its media checked against its inbox.
    nlohmann::json inbound_payload(const nlohmann::json& sidecar_payload, const ChannelSidecar& sidecar) const;
    std::shared_ptr<ChannelSidecar> take(std::string_view expert_id);
    static void finish(ChannelSidecar& sidecar);
    // Stops a sidecar taken out of the table and settles what it leaves: its unconfirmed replies fail and
    // are owed to its bot (its pending messages wait for the bot's next sidecar).
    void settle_stopped(ChannelSidecar& sidecar);
    static void queue_confirmed(ChannelSidecar& sidecar, std::vector<BotReply> replies);
    // Writes the queued confirmations without waiting for room in the pipe; the caller holds the write lock.
    static void write_confirmed(ChannelSidecar& sidecar);

    std::filesystem::path script_;
    std::filesystem::path runtime_;
    std::shared_ptr<ChannelJournal> journal_;
    std::shared_ptr<CredentialStore> credentials_;
    std::filesystem::path data_root_;
    std::filesystem::path workspaces_name_;
    std::unique_ptr<ChannelReconnect> reconnect_;
    // The process table; the lock is never held across a write to a sidecar or a wait for one.
    Guarded<std::map<std::string, std::shared_ptr<ChannelSidecar>, std::less<>>> sidecars_;
    // Every generation started in this process: its expert and bot, so that a reply for a generation
    // that has ended still finds the delivery it answers.
    Guarded<std::map<std::uint64_t, std::pair<std::string, ChannelBot>>> started_;
    std::atomic<bool> shutting_down_{false};
    std::jthread restore_;
};

// The poisoned binding lock, as the commands that take it report it.
inline constexpr std::string_view kBindingLockUnavailable = "机器人绑定锁不可用。";
inline constexpr std::string_view kProcessTableBroken = "机器人进程表已损坏。";
// A reply for a generation whose sidecar is gone.
inline constexpr std::string_view kNothingToResend = "没有可重发的失败回复。";
inline constexpr std::string_view kSidecarGone = "机器人连接已中断，回复未送出，可在重连后重发。";

namespace channel_connector {

inline constexpr std::string_view kContractVersion = "1.0";
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// 1 to 100 of [A-Za-z0-9._-], so "channel-" and the id is still a task id.
bool valid_delivery_id(std::string_view id);

// The bot a binding names.
inline ChannelBot bound_bot(const ChannelBindingRecord& binding) {
    return ChannelBot{std::string(channel_name(binding.channel)), binding.external_bot_id};
}

// The bot the expert is bound to now; empty texts when none.
std::expected<ChannelBot, std::string> current_bot(const TaskStore& store, std::string_view expert_id);

// The next generation of the process-wide counter: 1, 2, 3, …
std::uint64_t next_generation();

struct SidecarEvent {
    std::string event_type;
    nlohmann::json payload;
};

// One output line of the sidecar started with `generation`, checked: a line that is not a JSON object,
// has another contract version or generation, an unknown event type or a payload that does not fit
// that type, gives nothing.
std::optional<SidecarEvent> parse_event_line(std::string_view line, std::uint64_t generation);

// The payload the journal stores for a received message: the sidecar's delivery id and text, the
// binding's channel, and only the media paths that name a regular file directly in the inbox, which is
// `inbox` (names of folders) below the open folder `root`, shown as `root_path`; the inbox and the file
// are reached below `root` with no link followed. Any other path sets "mediaError" (the sidecar's own
// media error wins).
nlohmann::json received_payload(const nlohmann::json& sidecar_payload, ChannelKind channel, int root,
                                const std::filesystem::path& root_path, const std::vector<std::string>& inbox);

}  // namespace channel_connector

namespace channel_bindings {

inline constexpr std::string_view kBotSecretService = "com.orvane.ecommerce.assistant.channel-bot";

// The credential-store account of an expert's bot secret: "{channel}:{expert id}".
std::string bot_secret_account(ChannelKind channel, std::string_view expert_id);

// Removes the expert's bot secret; a missing secret counts as removed. Fails with
// "无法打开系统凭据存储：{}" when the store cannot be opened and "清理机器人系统凭据失败：{}" when the
// removal fails.
std::expected<void, std::string> delete_binding_secret(CredentialStore& credentials, std::string_view expert_id,
                                                       ChannelKind channel);

}  // namespace channel_bindings
}  // namespace nuvra
