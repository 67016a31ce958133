#include "channels/channel_connector.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "channels/channel_reconnect.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace nuvra {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// One running sidecar. `awaiting` holds the replies sent to it and not yet answered.
struct ChannelSidecar {
    std::string expert_id;
    ChannelKind channel = ChannelKind::Feishu;
    ChannelBot bot;
    std::uint64_t generation = 0;
    stdfs::path inbox;
    std::optional<process::Child> child;
    std::thread reader;
    std::atomic<bool> exited{false};
    std::atomic<bool> stopping{false};
    // Its last connection event was "connection.error": the bot is not connected and waits for a restart.
    std::atomic<bool> cannot_connect{false};
    // Its last connection event was "connection.ready".
    std::atomic<bool> connected{false};
    std::mutex write_mutex;
    // The replies sent to it and not answered yet, by message id: the expert whose delivery each is (a
    // message is its bot's, so one id is one delivery of the bot).
    std::mutex awaiting_mutex;
    std::map<std::string, std::string> awaiting;
    // Replies stored as delivered whose "confirmed" line has not reached the sidecar yet.
    std::mutex confirmed_mutex;
    std::vector<BotReply> confirmed;

    std::vector<ChannelDeliveryKey> unanswered() {
        std::lock_guard lock(awaiting_mutex);
        std::vector<ChannelDeliveryKey> keys;
        for (const auto& [delivery, owner] : awaiting) keys.push_back({owner, bot, delivery});
        return keys;
    }

    // The expert whose delivery `delivery` is, no longer awaited; the bot's own expert for one not sent.
    std::string answered(const std::string& delivery) {
        std::lock_guard lock(awaiting_mutex);
        const auto found = awaiting.find(delivery);
        if (found == awaiting.end()) return expert_id;
        std::string owner = std::move(found->second);
        awaiting.erase(found);
        return owner;
    }
};

namespace {

constexpr std::string_view kScriptPath = "executors/channels/channel-sidecar.py";
constexpr std::string_view kInboxFolder = "channel-inbox";
constexpr std::string_view kRuntimePath = "runtime/python/bin/python3";
constexpr std::string_view kExitedText = "渠道连接器已退出，稍后自动重连。";
constexpr std::string_view kLineTooLong = "已跳过机器人发来的一条超过1MB的消息。";
constexpr std::chrono::milliseconds kWriteTimeout{5000};
constexpr std::chrono::milliseconds kKillGrace{500};
// A "confirmed" line stays below PIPE_BUF (4096 bytes), which a pipe takes whole or not at all: one that
// finds no room waits for the next try instead of being cut.
constexpr std::size_t kConfirmedLineBytes = 4000;

const stdfs::path* first_file(const std::vector<stdfs::path>& candidates) {
    for (const stdfs::path& candidate : candidates)
        if (fs::is_file(candidate)) return &candidate;
    return nullptr;
}

std::unexpected<std::string> table_broken() { return std::unexpected(std::string(kProcessTableBroken)); }

// The data root, the folder everything of the bots' inboxes is reached below.
std::optional<fs::Descriptor> open_data_root(const stdfs::path& root) {
    fs::Descriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return fd;
}

// What a sidecar is allowed to see of this process's environment: the loopback and fault switches only
// in development builds, and nothing else that names a bot.
std::vector<process::EnvChange> sidecar_environment() {
    std::vector<process::EnvChange> env{{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONIOENCODING", "utf-8"}};
    const auto removed = process::without_test_switches({"NUVRA_CHANNEL_LOOPBACK", "NUVRA_CHANNEL_FAULT"});
    env.insert(env.end(), removed.begin(), removed.end());
    return env;
}

}  // namespace

// ---------------------------------------------------------------- line checks

namespace channel_connector {

bool valid_delivery_id(std::string_view id) {
    if (id.empty() || id.size() > 100) return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

std::expected<ChannelBot, std::string> current_bot(const TaskStore& store, std::string_view expert_id) {
    auto binding = shown(channel_binding_rows::channel_binding(store, expert_id));
    if (!binding) return std::unexpected(std::move(binding.error()));
    return *binding ? bound_bot(**binding) : ChannelBot{};
}

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

bool optional_string(const Json& payload, std::string_view key) {
    const auto found = payload.find(key);
    return found == payload.end() || found->is_string();
}

bool delivery_payload(const Json& payload) {
    const auto id = payload.find("deliveryId");
    return id != payload.end() && id->is_string() && valid_delivery_id(id->get_ref<const std::string&>()) &&
           optional_string(payload, "message");
}

bool payload_fits(std::string_view type, const Json& payload) {
    using namespace channel_events;
    if (!payload.is_object()) return false;
    if (type == kReady) return true;
    if (type == kError || type == kSkipped) return payload.contains("message") && payload["message"].is_string();
    if (type == kCompleted || type == kFailed) return delivery_payload(payload);
    if (type == kReceived) {
        const auto id = payload.find("deliveryId");
        const auto text = payload.find("text");
        const auto media = payload.find("mediaPaths");
        if (id == payload.end() || !id->is_string() || !valid_delivery_id(id->get_ref<const std::string&>()))
            return false;
        if (text == payload.end() || !text->is_string()) return false;
        if (media == payload.end() || !media->is_array()) return false;
        for (const Json& path : *media)
            if (!path.is_string()) return false;
        return optional_string(payload, "mediaError");
    }
    return false;
}

}  // namespace

std::optional<SidecarEvent> parse_event_line(std::string_view line, std::uint64_t generation) {
    if (line.size() > kMaxLineBytes) return std::nullopt;
    auto parsed = json_record::parse_external(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Json& value = *parsed;
    const auto version = value.find("contractVersion");
    if (version == value.end() || *version != kContractVersion) return std::nullopt;
    const auto stamped = value.find("generation");
    if (stamped == value.end() || !stamped->is_number_unsigned() || stamped->get<std::uint64_t>() != generation)
        return std::nullopt;
    const auto type = value.find("eventType");
    if (type == value.end() || !type->is_string()) return std::nullopt;
    const auto payload = value.find("payload");
    if (payload == value.end() || !payload_fits(type->get_ref<const std::string&>(), *payload)) return std::nullopt;
    return SidecarEvent{type->get<std::string>(), std::move(*payload)};
}

Json received_payload(const Json& sidecar_payload, ChannelKind channel, int root, const stdfs::path& root_path,
                      const std::vector<std::string>& inbox) {
    stdfs::path inbox_dir = root_path;
    for (const std::string& name : inbox) inbox_dir /= name;
    std::optional<fs::Descriptor> inbox_fd;
    Json kept = Json::array();
    std::optional<std::string> refused;
    for (const Json& item : sidecar_payload.at("mediaPaths")) {
        const stdfs::path path = stdfs::path(item.get_ref<const std::string&>()).lexically_normal();
        const std::string name = path.filename().string();
        bool inside = path.parent_path() == inbox_dir && fs::plain_name(name);
        if (inside && !inbox_fd) {
            auto opened = fs::open_beneath(root, inbox);
            inside = opened.has_value();
            if (opened) inbox_fd.emplace(std::move(*opened));
        }
        if (inside && fs::open_regular_at(inbox_fd->get(), name)) {
            kept.push_back(path.string());
        } else if (!refused) {
            refused = fmt::format("渠道附件未进入该员工的收件目录，已拒收：{}", stdfs::path(path).filename().string());
        }
    }
    Json payload = {{"deliveryId", sidecar_payload.at("deliveryId")},
                    {"text", sidecar_payload.at("text")},
                    {"channel", channel_name(channel)},
                    {"mediaPaths", std::move(kept)}};
    if (sidecar_payload.contains("mediaError")) {
        payload["mediaError"] = sidecar_payload["mediaError"];
    } else if (refused) {
        payload["mediaError"] = *refused;
    }
    return payload;
}

}  // namespace channel_connector

// ---------------------------------------------------------------- service

std::expected<std::shared_ptr<ChannelConnectorService>, std::string> ChannelConnectorService::create(
    const stdfs::path& modules_dir, const stdfs::path& resource_dir, std::shared_ptr<ChannelJournal> journal,
    std::shared_ptr<CredentialStore> credentials, const stdfs::path& workspaces_dir) {
    std::vector<stdfs::path> scripts{modules_dir / kScriptPath, resource_dir / kScriptPath};
#ifdef NUVRA_SOURCE_TREE
    scripts.push_back(stdfs::path(NUVRA_SOURCE_TREE) / kScriptPath);
#endif
    const stdfs::path* script = first_file(scripts);
    if (!script) return std::unexpected(text::fill("渠道连接器不存在：{}", (resource_dir / kScriptPath).string()));
    const stdfs::path runtime = resource_dir / kRuntimePath;
    if (!fs::is_file(runtime)) return std::unexpected(text::fill("渠道连接器不存在：{}", runtime.string()));
    return std::shared_ptr<ChannelConnectorService>(
        new ChannelConnectorService(*script, runtime, std::move(journal), std::move(credentials),
                                    workspaces_dir.parent_path(), workspaces_dir.filename()));
}

ChannelConnectorService::ChannelConnectorService(std::shared_ptr<CredentialStore> credentials)
    : credentials_(std::move(credentials)), reconnect_(std::make_unique<ChannelReconnect>()) {}

ChannelConnectorService::ChannelConnectorService(stdfs::path script, stdfs::path runtime,
                                                 std::shared_ptr<ChannelJournal> journal,
                                                 std::shared_ptr<CredentialStore> credentials, stdfs::path data_root,
                                                 stdfs::path workspaces_name)
    : script_(std::move(script)),
      runtime_(std::move(runtime)),
      journal_(std::move(journal)),
      credentials_(std::move(credentials)),
      data_root_(std::move(data_root)),
      workspaces_name_(std::move(workspaces_name)),
      reconnect_(std::make_unique<ChannelReconnect>(channel_reconnect::configured_first_delay())) {}

ChannelConnectorService::~ChannelConnectorService() { shutdown(); }

std::vector<std::string> ChannelConnectorService::inbox_names(std::string_view expert_id) const {
    return {workspaces_name_.string(), std::string(kInboxFolder), crypto::sha256_hex(expert_id)};
}

stdfs::path ChannelConnectorService::inbox_dir(std::string_view expert_id) const {
    stdfs::path inbox = data_root_;
    for (const std::string& name : inbox_names(expert_id)) inbox /= name;
    return inbox;
}

std::expected<void, std::string> ChannelConnectorService::start(const ChannelBindingRecord& binding,
                                                                std::string_view secret) {
    if (shutting_down()) return std::unexpected(std::string("应用正在退出，机器人未启动。"));
    if (!journal_) return std::unexpected(text::fill("渠道连接器不存在：{}", std::string(kScriptPath)));
    if (auto stopped = stop(binding.expert_id); !stopped) return stopped;

    auto sidecar = std::make_shared<ChannelSidecar>();
    sidecar->expert_id = binding.expert_id;
    sidecar->channel = binding.channel;
    sidecar->bot = channel_connector::bound_bot(binding);
    sidecar->generation = channel_connector::next_generation();
    if (!started_.with_lock([&](auto& started) {
            started.emplace(sidecar->generation, std::pair{binding.expert_id, sidecar->bot});
        }))
        return table_broken();
    sidecar->inbox = inbox_dir(binding.expert_id);
    // Made below the data root with no link followed; where that cannot be done (a link in the way), the
    // sidecar stores no file either and its messages say so.
    if (auto root = open_data_root(data_root_))
        (void)fs::make_folders_beneath(root->get(), inbox_names(binding.expert_id));

    process::SpawnOptions options;
    options.argv = {runtime_.string(), script_.string()};
    options.env = sidecar_environment();
    options.max_line_bytes = channel_connector::kMaxLineBytes;
    options.stderr_limit = 16 * 1024;
    options.on_stderr_line = [](std::string_view line) {
        std::fputs(fmt::format("{}\n", line).c_str(), stderr);
    };
    auto child = process::Child::spawn(std::move(options));
    if (!child) return std::unexpected(text::fill("无法启动渠道连接器：{}", child.error().display()));
    sidecar->child.emplace(std::move(*child));

    const Json start = {{"type", "start"},
                        {"contractVersion", channel_connector::kContractVersion},
                        {"generation", sidecar->generation},
                        {"expertId", binding.expert_id},
                        {"channel", channel_name(binding.channel)},
                        {"externalBotId", binding.external_bot_id},
                        {"displayName", binding.display_name},
                        {"secret", secret},
                        {"dataRoot", data_root_.string()},
                        {"inboxDir", sidecar->inbox.string()}};
    if (auto written = sidecar->child->write_line(start.dump(-1, ' ', false, Json::error_handler_t::replace), kWriteTimeout);
        !written) {
        sidecar->stopping = true;
        (void)sidecar->child->kill(kKillGrace);
        return std::unexpected(text::fill("无法启动渠道连接器：{}", written.error().display()));
    }
    sidecar->reader = std::thread([this, raw = sidecar.get()] { read_events(*raw); });

    auto placed = sidecars_.with_lock([&](auto& table) {
        auto& slot = table[binding.expert_id];
        std::shared_ptr<ChannelSidecar> previous = std::move(slot);
        slot = sidecar;
        return previous;
    });
    if (!placed) {
        finish(*sidecar);
        return table_broken();
    }
    // A start that raced this one for the same expert lost its place: it stops here.
    if (*placed) settle_stopped(**placed);
    // Only now that no earlier sidecar of the expert records anything more: the bot's pending messages
    // are this generation's.
    auto started = journal_->generation_started(binding.expert_id, sidecar->bot, sidecar->generation);
    if (!started) {
        std::fputs(fmt::format("[channel] starting {}: {}\n", binding.expert_id, started.error().display()).c_str(),
                   stderr);
        return {};
    }
    queue_confirmed(*sidecar, std::move(*started));
    std::lock_guard lock(sidecar->write_mutex);
    write_confirmed(*sidecar);
    return {};
}

void ChannelConnectorService::queue_confirmed(ChannelSidecar& sidecar, std::vector<BotReply> replies) {
    std::lock_guard lock(sidecar.confirmed_mutex);
    sidecar.confirmed.insert(sidecar.confirmed.end(), std::make_move_iterator(replies.begin()),
                             std::make_move_iterator(replies.end()));
}

void ChannelConnectorService::write_confirmed(ChannelSidecar& sidecar) {
    std::vector<BotReply> ids;
    {
        std::lock_guard lock(sidecar.confirmed_mutex);
        ids.swap(sidecar.confirmed);
    }
    std::size_t written = 0;
    while (written < ids.size()) {
        // One line per run of replies of one expert, whose records the bot keeps under that expert.
        const std::string& expert = ids[written].expert_id;
        Json line = {{"type", "confirmed"}, {"expertId", expert}, {"deliveryIds", Json::array()}};
        std::size_t bytes = line.dump(-1, ' ', false, Json::error_handler_t::replace).size();
        std::size_t end = written;
        // Delivery ids are checked names: each takes its length, two quotes and a comma.
        for (; end < ids.size() && ids[end].expert_id == expert &&
               bytes + ids[end].delivery_id.size() + 3 < kConfirmedLineBytes;
             ++end) {
            bytes += ids[end].delivery_id.size() + 3;
            line["deliveryIds"].push_back(ids[end].delivery_id);
        }
        if (!sidecar.child->write_line(line.dump(-1, ' ', false, Json::error_handler_t::replace),
                                       std::chrono::milliseconds(0)))
            break;
        written = end;
    }
    if (written == ids.size()) return;
    std::lock_guard lock(sidecar.confirmed_mutex);
    const auto unwritten = ids.begin() + static_cast<std::ptrdiff_t>(written);
    sidecar.confirmed.insert(sidecar.confirmed.begin(), std::make_move_iterator(unwritten),
                             std::make_move_iterator(ids.end()));
}

void ChannelConnectorService::send_confirmed() {
    auto running = sidecars_.with_lock([](const auto& table) {
        std::vector<std::shared_ptr<ChannelSidecar>> sidecars;
        for (const auto& [id, sidecar] : table)
            if (!sidecar->exited) sidecars.push_back(sidecar);
        return sidecars;
    });
    if (!running) return;
    for (const auto& sidecar : *running) {
        std::lock_guard lock(sidecar->write_mutex);
        write_confirmed(*sidecar);
    }
}

void ChannelConnectorService::read_events(ChannelSidecar& sidecar) {
    for (;;) {
        auto line = sidecar.child->read_line();
        // A line over the limit is not read, but the bot's state says that something was skipped.
        if (line ? line->size() > channel_connector::kMaxLineBytes
                 : line.error().kind == process::ProcessError::Kind::LineTooLong) {
            reconnect_->skipped(sidecar.expert_id, std::string(kLineTooLong));
            (void)journal_->record(sidecar.expert_id, sidecar.generation, channel_events::kSkipped,
                                   Json{{"message", kLineTooLong}}, sidecar.bot);
            continue;
        }
        if (!line) break;
        auto event = channel_connector::parse_event_line(*line, sidecar.generation);
        if (!event) continue;
        std::string owner = sidecar.expert_id;
        if (event->event_type == channel_events::kReceived) {
            event->payload = inbound_payload(event->payload, sidecar);
        } else if (event->event_type == channel_events::kReady) {
            sidecar.cannot_connect = false;
            sidecar.connected = true;
            reconnect_->connected(sidecar.expert_id);
        } else if (event->event_type == channel_events::kError) {
            sidecar.cannot_connect = true;
            sidecar.connected = false;
            reconnect_->failed(sidecar.expert_id, event->payload["message"].get<std::string>());
        } else if (event->event_type == channel_events::kCompleted || event->event_type == channel_events::kFailed) {
            // The delivery may be another expert's: a reply owed to this bot from before it moved.
            owner = sidecar.answered(event->payload["deliveryId"].get<std::string>());
        } else if (event->event_type == channel_events::kSkipped) {
            reconnect_->skipped(sidecar.expert_id, event->payload["message"].get<std::string>());
        }
        const bool about_a_delivery = event->payload.contains("deliveryId");
        std::string delivery = about_a_delivery ? event->payload["deliveryId"].get<std::string>() : "";
        // Failed because the bot cannot reach its channel: it goes out again once the bot is back.
        const bool owed = event->event_type == channel_events::kFailed && sidecar.cannot_connect;
        auto recorded = journal_->record(owner, sidecar.generation, event->event_type, std::move(event->payload),
                                         sidecar.bot, owed);
        if (!recorded) {
            std::fputs(fmt::format("[channel] event of {} not stored: {}\n", sidecar.expert_id, recorded.error().display()).c_str(),
                       stderr);
        } else if (*recorded && about_a_delivery) {
            // No resend of this reply comes now: the bot may forget its record, and a message of that id
            // it offered (again) is done with. Never waited for here (a reply being written, or a full
            // pipe, leaves it to the next write or check).
            queue_confirmed(sidecar, {BotReply{std::move(owner), std::move(delivery)}});
            std::unique_lock lock(sidecar.write_mutex, std::try_to_lock);
            if (lock.owns_lock()) write_confirmed(sidecar);
        }
    }
    if (sidecar.stopping.load()) return;
    sidecar.exited = true;
    reconnect_->failed(sidecar.expert_id, std::string(kExitedText));
    (void)journal_->record(sidecar.expert_id, sidecar.generation, channel_events::kError,
                           Json{{"message", kExitedText}});
}

void ChannelConnectorService::report_connection_error(std::string_view expert_id, std::string message) {
    reconnect_->failed(expert_id, message);
    if (journal_) (void)journal_->record(expert_id, 0, channel_events::kError, Json{{"message", std::move(message)}});
}

void ChannelConnectorService::finish(ChannelSidecar& sidecar) {
    sidecar.stopping = true;
    {
        std::lock_guard lock(sidecar.write_mutex);
        (void)sidecar.child->write_line(R"({"type":"stop"})", std::chrono::milliseconds(500));
    }
    (void)sidecar.child->kill(kKillGrace);
    if (sidecar.reader.joinable()) sidecar.reader.join();
}

std::shared_ptr<ChannelSidecar> ChannelConnectorService::take(std::string_view expert_id) {
    auto taken = sidecars_.with_lock([&](auto& table) -> std::shared_ptr<ChannelSidecar> {
        const auto found = table.find(expert_id);
        if (found == table.end()) return nullptr;
        auto sidecar = std::move(found->second);
        table.erase(found);
        return sidecar;
    });
    return taken ? *taken : nullptr;
}

std::expected<void, std::string> ChannelConnectorService::stop(std::string_view expert_id) {
    if (!sidecars_.with_lock([](auto&) {})) return table_broken();
    std::shared_ptr<ChannelSidecar> sidecar = take(expert_id);
    if (!sidecar) return {};
    settle_stopped(*sidecar);
    return {};
}

void ChannelConnectorService::settle_stopped(ChannelSidecar& sidecar) {
    finish(sidecar);
    // The replies it took and never confirmed are owed to its bot, however it ended. When the program is
    // ending they stay processing, so that its next start owes them (see ChannelJournal::open).
    const std::vector<ChannelDeliveryKey> failed =
        shutting_down() ? std::vector<ChannelDeliveryKey>{} : sidecar.unanswered();
    if (auto settled = journal_->generation_stopped(failed); !settled)
        std::fputs(fmt::format("[channel] stopping {}: {}\n", sidecar.expert_id, settled.error().display()).c_str(),
                   stderr);
}

void ChannelConnectorService::shutdown() {
    if (shutting_down_.exchange(true, std::memory_order_acq_rel)) return;
    if (restore_.joinable()) {
        restore_.request_stop();
        restore_.join();
    }
    auto experts = sidecars_.with_lock([](auto& table) {
        std::vector<std::string> ids;
        for (const auto& [id, sidecar] : table) ids.push_back(id);
        return ids;
    });
    if (!experts) return;
    for (const std::string& id : *experts) (void)stop(id);
}

std::expected<void, std::string> ChannelConnectorService::send_reply(std::string_view expert_id,
                                                                     std::uint64_t generation,
                                                                     std::string_view delivery_id,
                                                                     std::string_view text,
                                                                     const std::vector<ChannelAttachment>& attachments) {
    auto found = sidecars_.with_lock([&](auto& table) -> std::shared_ptr<ChannelSidecar> {
        const auto entry = table.find(expert_id);
        if (entry == table.end() || entry->second->generation != generation || entry->second->exited) return nullptr;
        return entry->second;
    });
    if (!found) return table_broken();
    if (!*found) return std::unexpected(std::string(kSidecarGone));
    return send_through(**found, std::string(expert_id), delivery_id, text, attachments);
}

std::expected<void, std::string> ChannelConnectorService::send_through(ChannelSidecar& sidecar, const std::string& owner,
                                                                       std::string_view delivery_id,
                                                                       std::string_view text,
                                                                       const std::vector<ChannelAttachment>& attachments) {
    const std::string id(delivery_id);
    {
        std::lock_guard lock(sidecar.awaiting_mutex);
        sidecar.awaiting.insert_or_assign(id, owner);
    }
    Json files = Json::array();
    for (const ChannelAttachment& attachment : attachments)
        files.push_back({{"path", attachment.path}, {"kind", attachment.kind}, {"name", attachment.name}});
    const Json line = {{"type", "reply"},
                       {"deliveryId", id},
                       {"expertId", owner},
                       {"text", text},
                       {"attachments", std::move(files)}};
    std::lock_guard lock(sidecar.write_mutex);
    write_confirmed(sidecar);
    if (auto written = sidecar.child->write_line(line.dump(-1, ' ', false, Json::error_handler_t::replace), kWriteTimeout);
        !written) {
        std::lock_guard awaiting(sidecar.awaiting_mutex);
        sidecar.awaiting.erase(id);
        return std::unexpected(std::string(kSidecarGone));
    }
    return {};
}

std::shared_ptr<ChannelSidecar> ChannelConnectorService::serving(const ChannelBot& bot) const {
    auto found = sidecars_.with_lock([&](const auto& table) -> std::shared_ptr<ChannelSidecar> {
        for (const auto& [id, sidecar] : table)
            if (sidecar->bot == bot && !sidecar->exited) return sidecar;
        return nullptr;
    });
    return found ? *found : nullptr;
}

Json ChannelConnectorService::inbound_payload(const Json& sidecar_payload, const ChannelSidecar& sidecar) const {
    const auto root = open_data_root(data_root_);
    return channel_connector::received_payload(sidecar_payload, sidecar.channel, root ? root->get() : -1, data_root_,
                                               inbox_names(sidecar.expert_id));
}

std::expected<void, std::string> ChannelConnectorService::deliver(const TaskStore& store,
                                                                  const ChannelDeliveryKey& delivery,
                                                                  std::uint64_t generation, std::string_view text,
                                                                  const std::vector<ChannelAttachment>& attachments) {
    auto sent = send_reply(delivery.expert_id, generation, delivery.delivery_id, text, attachments);
    if (sent) return {};
    (void)channel_delivery_rows::owe_channel_reply(store, delivery);
    return sent;
}

std::optional<std::uint64_t> ChannelConnectorService::running_generation(std::string_view expert_id) const {
    auto running = running_bot(expert_id);
    return running ? std::optional(running->generation) : std::nullopt;
}

std::optional<ChannelJournal::RunningBot> ChannelConnectorService::running_bot(std::string_view expert_id) const {
    auto found = sidecars_.with_lock([&](const auto& table) -> std::optional<ChannelJournal::RunningBot> {
        const auto entry = table.find(expert_id);
        if (entry == table.end() || entry->second->exited) return std::nullopt;
        return ChannelJournal::RunningBot{entry->second->generation, entry->second->bot};
    });
    return found ? *found : std::nullopt;
}

std::optional<ChannelBot> ChannelConnectorService::bot_of(std::string_view expert_id, std::uint64_t generation) const {
    auto found = started_.with_lock([&](const auto& started) -> std::optional<ChannelBot> {
        const auto entry = started.find(generation);
        if (entry == started.end() || entry->second.first != expert_id) return std::nullopt;
        return entry->second.second;
    });
    return found ? *found : std::nullopt;
}

bool ChannelConnectorService::bot_up(std::string_view expert_id) const {
    auto up = sidecars_.with_lock([&](const auto& table) {
        const auto entry = table.find(expert_id);
        return entry != table.end() && !entry->second->exited && !entry->second->cannot_connect;
    });
    return up && *up;
}

bool ChannelConnectorService::bot_connected(std::string_view expert_id) const {
    auto connected = sidecars_.with_lock([&](const auto& table) {
        const auto entry = table.find(expert_id);
        return entry != table.end() && !entry->second->exited && entry->second->connected;
    });
    return connected && *connected;
}

bool ChannelConnectorService::bot_connected(const ChannelBot& bot) const {
    const auto sidecar = serving(bot);
    return sidecar && sidecar->connected;
}

std::expected<void, std::string> ChannelConnectorService::resend(const TaskStore& store, std::string_view expert_id,
                                                                 std::string_view delivery_id) {
    auto bots = shown(channel_delivery_rows::failed_delivery_bots(store, expert_id, delivery_id));
    if (!bots) return std::unexpected(std::move(bots.error()));
    if (bots->empty()) return std::unexpected(std::string(kNothingToResend));
    // The bot the expert runs now, else one that runs for another expert, else the latest.
    const auto own = running_bot(expert_id);
    auto chosen = std::ranges::find_if(*bots, [&](const ChannelBot& bot) { return own && own->bot == bot; });
    if (chosen == bots->end())
        chosen = std::ranges::find_if(*bots, [&](const ChannelBot& bot) { return serving(bot) != nullptr; });
    if (chosen == bots->end()) chosen = bots->begin();
    return resend(store, ChannelDeliveryKey{std::string(expert_id), std::move(*chosen), std::string(delivery_id)});
}

std::expected<void, std::string> ChannelConnectorService::resend(const TaskStore& store,
                                                                 const ChannelDeliveryKey& delivery) {
    auto text = shown(channel_delivery_rows::requeue_channel_delivery(store, delivery));
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::unexpected(std::string(kNothingToResend));
    auto attachments = shown(channel_delivery_rows::channel_reply_attachments(store, delivery));
    if (!attachments) {
        (void)channel_delivery_rows::acknowledge_channel_reply(store, delivery, false);
        return std::unexpected(std::move(attachments.error()));
    }
    // Only the bot the reply was for can take it, whichever expert it serves now.
    const std::shared_ptr<ChannelSidecar> sidecar = serving(delivery.bot);
    std::expected<void, std::string> sent = std::unexpected(std::string(kSidecarGone));
    if (sidecar) sent = send_through(*sidecar, delivery.expert_id, delivery.delivery_id, **text, *attachments);
    if (!sent) (void)channel_delivery_rows::owe_channel_reply(store, delivery);
    return sent;
}

RunningGenerations ChannelConnectorService::running_generations() const {
    auto running = sidecars_.with_lock([](const auto& table) {
        RunningGenerations generations;
        for (const auto& [id, sidecar] : table)
            if (!sidecar->exited) generations.emplace(id, sidecar->generation);
        return generations;
    });
    return running ? *running : RunningGenerations{};
}

std::vector<std::string> ChannelConnectorService::exited_experts() const {
    auto exited = sidecars_.with_lock([](const auto& table) {
        std::vector<std::string> ids;
        for (const auto& [id, sidecar] : table)
            if (sidecar->exited) ids.push_back(id);
        return ids;
    });
    return exited ? *exited : std::vector<std::string>{};
}

void ChannelConnectorService::start_restore(std::shared_ptr<const TaskStore> store,
                                            std::vector<ChannelBindingRecord> bindings) {
    restore_ = std::jthread([this, store = std::move(store), bindings = std::move(bindings)](std::stop_token stop) {
        channel_reconnect::run_restore(*this, *store, bindings, stop);
    });
}

// ---------------------------------------------------------------- secrets

namespace channel_bindings {

std::string bot_secret_account(ChannelKind channel, std::string_view expert_id) {
    return fmt::format("{}:{}", channel_name(channel), expert_id);
}

std::expected<void, std::string> delete_binding_secret(CredentialStore& credentials, std::string_view expert_id,
                                                       ChannelKind channel) {
    auto removed = credentials.remove(kBotSecretService, bot_secret_account(channel, expert_id));
    if (removed) return {};
    const CredentialError& error = removed.error();
    if (error.kind == CredentialError::Kind::Unavailable)
        return std::unexpected(text::fill("无法打开系统凭据存储：{}", error.message));
    return std::unexpected(text::fill("清理机器人系统凭据失败：{}", error.message));
}

}  // namespace channel_bindings
}  // namespace nuvra
