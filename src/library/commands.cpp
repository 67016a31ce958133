#include "library/commands.hpp"

#include <algorithm>

#include "cloud/cloud_client.hpp"
#include "core/app_paths.hpp"
#include "files/file_tools.hpp"
#include "ipc/call_text.hpp"
#include "library/attachments.hpp"
#include "library/chat_attachment_paths.hpp"
#include "library/library.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

namespace {

using namespace ipc::command_names;

// Runs a staging body on the blocking pool; a body that throws fails the call with the exception's text.
template <class Body>
auto on_file_pool(const CommandContext& ctx, Body body) -> decltype(body()) {
    try {
        return ctx.runtime.run_blocking(std::move(body));
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

// A call carries a file's worth of byte values at most.
static_assert(ipc::kMaxCallListBytes == attachments::kMaxAttachmentBytes);

// The request of save_chat_attachment, and where its bytes lie: a whole file's worth of Base64 or of byte
// values comes as its bytes already (the host reads a long Base64 text or list of byte values into bytes
// as it reads the call) and is staged from the arguments; a shorter Base64 text is decoded here; a shorter
// list of byte values is read with the record.
struct SaveRequest {
    SaveComposerAttachmentRequest record;
    const std::vector<std::uint8_t>* decoded = nullptr;  // in the arguments; record.bytes is then empty

    std::string_view bytes() const {
        const std::vector<std::uint8_t>& data = decoded ? *decoded : record.bytes.data;
        return {reinterpret_cast<const char*>(data.data()), data.size()};
    }
};

// The rest of the record is read without the bytes, so that they are not copied on the way.
Answer<SaveRequest> save_request(const CommandContext& ctx, const ipc::Json& args) {
    const ipc::ArgReader reader(ctx.command, args);
    const auto found = args.is_object() ? args.find("request") : args.end();
    const ipc::Json* bytes = nullptr;
    if (found != args.end() && found->is_object() && found->contains("bytes")) bytes = &(*found)["bytes"];
    if (found != args.end() && found->is_array() && found->size() >= 3) bytes = &(*found)[2];
    const std::vector<std::uint8_t>* decoded = bytes ? json_record::bulk_bytes(*bytes) : nullptr;
    if (!decoded && (!bytes || !bytes->is_string())) {
        auto read = reader.read<SaveComposerAttachmentRequest>("request");
        if (!read) return std::unexpected(std::move(read.error()));
        return SaveRequest{std::move(*read)};
    }

    const ipc::Json& request = *found;
    ipc::Json rest = request.is_object() ? ipc::Json::object() : ipc::Json::array();
    if (request.is_object()) {
        for (auto it = request.begin(); it != request.end(); ++it)
            rest[it.key()] = it.key() == "bytes" ? ipc::Json::array() : it.value();
    } else {
        for (std::size_t i = 0; i < request.size(); ++i)
            rest.push_back(i == 2 ? ipc::Json::array() : request[i]);
    }
    auto read = ipc::ArgReader(ctx.command, ipc::Json{{"request", std::move(rest)}})
                    .read<SaveComposerAttachmentRequest>("request");
    if (!read) return std::unexpected(std::move(read.error()));
    if (decoded) return SaveRequest{std::move(*read), decoded};
    auto text = ComposerBytes::from_base64(bytes->get_ref<const std::string&>());
    if (!text) return std::unexpected(ipc::invalid_args_text("request", ctx.command, text.error()));
    read->bytes = std::move(*text);
    return SaveRequest{std::move(*read)};
}

// The bytes are staged where they lie: the call's arguments outlive the staging, which this waits for.
Answer<StagedComposerAttachment> save_chat_attachment(const CommandContext& ctx, const SaveRequest& request) {
    auto files = ctx.state.get<FileToolService>();
    if (!files) return std::unexpected(std::move(files.error()));
    return on_file_pool(ctx, [files = std::move(*files), &request] {
        return stage_composer_bytes(*files, request.record.name, request.record.mime_type, request.bytes());
    });
}

// A staging whose answer reached no page (it was left or loaded anew meanwhile) leaves no draft behind:
// no page will ever attach it.
void drop_unanswered_drafts(const CommandContext&, const ipc::OrderedJson& value) {
    std::vector<std::string> paths;
    const auto take = [&paths](const ipc::OrderedJson& item) {
        if (item.is_object() && item.contains("path") && item["path"].is_string()) paths.push_back(item["path"].get<std::string>());
    };
    if (value.is_array())
        for (const auto& item : value) take(item);
    else
        take(value);
    discard_composer_drafts(paths);
}

}  // namespace

void register_library_commands(ipc::CommandTable& table) {
    table.add("save_chat_attachment", CommandKind::Async,
              [](const CommandContext& ctx, const ipc::Json& args) -> Reply {
                  auto request = save_request(ctx, args);
                  if (!request) return std::unexpected(std::move(request.error()));
                  return ipc::detail::to_reply(save_chat_attachment(ctx, *request));
              });

    table.add("stage_chat_attachments", CommandKind::Async, {"paths"},
              [](const CommandContext& ctx, std::vector<std::string> paths) -> Answer<std::vector<StagedComposerAttachment>> {
                  auto files = ctx.state.get<FileToolService>();
                  if (!files) return std::unexpected(std::move(files.error()));
                  return on_file_pool(ctx, [files = std::move(*files), paths = std::move(paths)]() mutable {
                      return stage_chat_attachments(*files, std::move(paths));
                  });
              });
    table.on_unanswered("save_chat_attachment", drop_unanswered_drafts);
    table.on_unanswered("stage_chat_attachments", drop_unanswered_drafts);

    table.add("get_local_file_library", CommandKind::Sync, {"limit"},
              [](const CommandContext& ctx, std::optional<std::uint64_t> limit) -> Answer<std::vector<LocalLibraryItem>> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(std::move(paths.error()));
                  auto places = AttachmentFilePlaces::from(ctx.state, ctx.shell);
                  if (!places) return std::unexpected(std::move(places.error()));
                  return get_local_file_library(**store, **paths, *places, limit);
              });

    table.add("get_desktop_file_candidates", CommandKind::Sync, {},
              [](const CommandContext& ctx) { return get_desktop_file_candidates(ctx.shell); });

    table.add("delete_file_library_items", CommandKind::Sync, {"expertId", "itemIds"},
              [](const CommandContext& ctx, std::string expert_id,
                 std::vector<std::string> item_ids) -> Answer<LibraryDeleteResult> {
                  auto store = ctx.state.get<TaskStore>();
                  if (!store) return std::unexpected(std::move(store.error()));
                  auto paths = ctx.state.get<AppPaths>();
                  if (!paths) return std::unexpected(std::move(paths.error()));
                  auto cloud = ctx.state.get<CloudClient>();
                  if (!cloud) return std::unexpected(std::move(cloud.error()));
                  auto files = ctx.state.get<FileToolService>();
                  if (!files) return std::unexpected(std::move(files.error()));
                  return delete_file_library_items(expert_id, item_ids, ctx.shell, **store, **paths, **cloud,
                                                   (*files)->trash());
              });

    // The attachment and library commands that hand a path to the desktop.
    const auto opener_command = [&table](std::string name, std::string_view key, auto body) {
        table.add(std::move(name), CommandKind::Sync, {key},
                  [body](const CommandContext& ctx, std::string id) -> Answer<void> {
                      auto store = ctx.state.get<TaskStore>();
                      if (!store) return std::unexpected(std::move(store.error()));
                      auto paths = ctx.state.get<AppPaths>();
                      if (!paths) return std::unexpected(std::move(paths.error()));
                      auto launcher = ctx.state.get<opener::Launcher>();
                      if (!launcher) return std::unexpected(std::move(launcher.error()));
                      return body(id, ctx.shell, **store, **paths, **launcher);
                  });
    };
    opener_command("open_chat_attachment", "attachmentId",
                   [](std::string_view id, Shell& shell, const TaskStore& store, const AppPaths& paths,
                      opener::Launcher& launcher) {
                       return open_chat_attachment(id, shell, store, launcher, paths.workspaces_dir);
                   });
    opener_command("reveal_chat_attachment", "attachmentId",
                   [](std::string_view id, Shell& shell, const TaskStore& store, const AppPaths& paths,
                      opener::Launcher& launcher) {
                       return reveal_chat_attachment(id, shell, store, launcher, paths.workspaces_dir);
                   });
    opener_command("reveal_file_library_item", "itemId",
                   [](std::string_view id, Shell& shell, const TaskStore& store, const AppPaths& paths,
                      opener::Launcher& launcher) {
                       return reveal_file_library_item(id, shell, store, paths, launcher);
                   });

    table.add("open_local_data_directory", CommandKind::Sync, {}, [](const CommandContext& ctx) -> Answer<void> {
        auto paths = ctx.state.get<AppPaths>();
        if (!paths) return std::unexpected(std::move(paths.error()));
        auto launcher = ctx.state.get<opener::Launcher>();
        if (!launcher) return std::unexpected(std::move(launcher.error()));
        return open_local_data_directory(**paths, **launcher);
    });
}

}  // namespace nuvra
