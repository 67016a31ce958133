#include "app/startup.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app/deep_link.hpp"
#include "browser/browser_executor.hpp"
#include "browser/browser_tool.hpp"
#include "channels/channel_connector.hpp"
#include "channels/channel_journal.hpp"
#include "channels/module_registry.hpp"
#include "channels/sidecar_manager.hpp"
#include "cloud/cloud_chat_tool.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/customer_distribution.hpp"
#include "cloud/knowledge_tools.hpp"
#include "cloud/session_watch.hpp"
#include "cloud/web_search_tool.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/working_folders.hpp"
#include "core/app_paths.hpp"
#include "experience/collection_window.hpp"
#include "experts/copywriter/douyin_hot_topics.hpp"
#include "experts/copywriter/router.hpp"
#include "experts/designer/errors.hpp"
#include "experts/designer/run.hpp"
#include "experts/document/router.hpp"
#include "experts/finance/finance_agent.hpp"
#include "experts/legal/legal_agent.hpp"
#include "experts/store_manager/router.hpp"
#include "experts/visual/router.hpp"
#include "files/api_reader.hpp"
#include "files/data_tools.hpp"
#include "files/definitions.hpp"
#include "files/file_tools.hpp"
#include "jobs/canvas_connector.hpp"
#include "jobs/commands.hpp"
#include "jobs/video_connector.hpp"
#include "library/cache_manager.hpp"
#include "library/file_cache.hpp"
#include "library/image_cache.hpp"
#include "library/video_cache.hpp"
#include "office/office_cli.hpp"
#include "office/office_generator.hpp"
#include "office/pdf_tools.hpp"
#include "store/channel_binding_rows.hpp"
#include "store/expert_rows.hpp"
#include "store/task_claims.hpp"
#include "store/task_engine.hpp"
#include "store/video_download_rows.hpp"
#include "tools/memory_plugin.hpp"
#include "tools/tool_registry.hpp"
#include "update/update_bootstrap.hpp"

namespace nuvra::startup {

namespace {

// The values the procedure has created so far; on failure they are released newest first.
class CreatedValues {
public:
    CreatedValues() = default;
    CreatedValues(const CreatedValues&) = delete;
    CreatedValues& operator=(const CreatedValues&) = delete;
    ~CreatedValues() {
        while (!values_.empty()) values_.pop_back();
    }

    template <class T>
    std::shared_ptr<T> keep(std::shared_ptr<T> value) {
        values_.push_back(value);
        return value;
    }

private:
    std::vector<std::shared_ptr<void>> values_;
};

}  // namespace

std::expected<bool, std::string> accept_last_url(AppState& state, Shell& shell, const std::vector<std::string>& urls) {
    if (urls.empty()) return false;
    for (const std::string& url : urls)
        if (!http::is_absolute_url(url)) return false;
    return accept_deep_link(state, shell, urls.back());
}

std::expected<void, std::string> run_setup(AppState& state, Shell& shell, const SetupOptions& options,
                                           const std::vector<std::string>& startup_urls) {
    // The deep-link slot comes first, so every accepted link finds it.
    state.manage(std::make_shared<PendingDeepLink>());
    (void)accept_last_url(state, shell, startup_urls);

    const std::int64_t started_ms = clock::monotonic_ms();
    CreatedValues created;

    auto resolved = AppPaths::resolve();
    if (!resolved) return std::unexpected(resolved.error().display());
    if (auto ensured = resolved->ensure(); !ensured) return std::unexpected(ensured.error().display());
    auto paths = created.keep(std::make_shared<AppPaths>(std::move(*resolved)));
    // Working folders that a run cut by the program's death left in users' folders go before any new run.
    if (const std::size_t removed = working_folders::keep_record(paths->config_dir / "working-folders"); removed > 0)
        fmt::print(stderr, "[startup] removed {} working folder(s) left by runs the program's end cut\n", removed);

    if (auto seeded = update_bootstrap::initialize(paths->config_dir); !seeded)
        return std::unexpected(seeded.error().display());

    auto loaded_modules = ModuleRegistry::load(paths->modules_dir);
    if (!loaded_modules) return std::unexpected(loaded_modules.error().display());
    auto modules = created.keep(std::make_shared<ModuleRegistry>(std::move(*loaded_modules)));
    auto sidecars = created.keep(std::make_shared<SidecarManager>(paths->modules_dir));

    auto opened = TaskStore::open(paths->database_path);
    if (!opened) return std::unexpected(opened.error().display());
    auto store = created.keep(std::move(*opened));
    if (auto recovered = task_engine::recover_interrupted_tasks(*store); !recovered)
        return std::unexpected(recovered.error().display());
    // The designer expert's fixed profile, before the other experts' default grants.
    if (auto seeded = EcommerceDesignerService::seed_profile(*store); !seeded)
        return std::unexpected(seeded.error().display());
    // Deleted experts lose their binding, grants and execution mode at every start.
    if (auto settled = expert_rows::settle_experts_at_startup(*store); !settled)
        return std::unexpected(settled.error().display());

    // The caches, right after the task store: images, videos, documents, then the manager of all three.
    // A source off the cloud's origin may lead to public addresses only.
    http::AddressRule sources;
    sources.trusted_origins = customer_distribution::trusted_source_origins();
    auto created_image_cache =
        ImageCacheService::create(paths->cache_dir, paths->temp_dir, ImageCacheService::Downloads{.addresses = sources});
    if (!created_image_cache) return std::unexpected(created_image_cache.error().display());
    auto image_cache = created.keep(std::make_shared<ImageCacheService>(std::move(*created_image_cache)));
    auto created_video_cache =
        VideoCacheService::create(paths->cache_dir, paths->temp_dir, VideoCacheService::Settings{.addresses = sources});
    if (!created_video_cache) return std::unexpected(created_video_cache.error().display());
    auto video_cache = created.keep(std::make_shared<VideoCacheService>(std::move(*created_video_cache)));
    auto created_file_cache =
        FileCacheService::create(paths->cache_dir, paths->temp_dir, FileCacheService::Downloads{.addresses = sources});
    if (!created_file_cache) return std::unexpected(created_file_cache.error().display());
    auto file_cache = created.keep(std::make_shared<FileCacheService>(std::move(*created_file_cache)));
    auto created_cache_manager = CacheManager::create(paths->cache_dir, paths->config_dir);
    if (!created_cache_manager) return std::unexpected(created_cache_manager.error().display());
    auto cache_manager = created.keep(std::make_shared<CacheManager>(std::move(*created_cache_manager)));

    auto created_files = FileToolService::create(paths->config_dir, paths->workspaces_dir);
    if (!created_files) return std::unexpected(created_files.error().display());
    auto files = created.keep(std::move(*created_files));

    auto resources = shell.resource_dir();
    if (!resources) return std::unexpected(std::move(resources.error()));

    // The channel journal, the bot connectors that keep it, and the bindings to restore at the end.
    auto journal = ChannelJournal::open(*store);
    if (!journal) return std::unexpected(journal.error().display());
    auto created_channels =
        ChannelConnectorService::create(paths->modules_dir, *resources, *journal, options.credentials, paths->workspaces_dir);
    if (!created_channels) return std::unexpected(std::move(created_channels.error()));
    auto channels = created.keep(std::move(*created_channels));
    auto channel_bindings = channel_binding_rows::list_channel_bindings(*store);
    if (!channel_bindings) return std::unexpected(channel_bindings.error().display());

    // The browser sidecar's client; its child starts with the first browser request.
    auto created_browser = BrowserExecutorService::create(paths->modules_dir, *resources, paths->browser_profiles_dir,
                                                          paths->temp_dir);
    if (!created_browser) return std::unexpected(created_browser.error().display());
    auto browser = created.keep(std::move(*created_browser));

    // The memory sidecar's client; its child starts with the first memory request.
    auto created_memory = MemoryPluginService::create(paths->modules_dir, *resources, paths->memory_dir);
    if (!created_memory) return std::unexpected(created_memory.error().display());
    auto memory = created.keep(std::move(*created_memory));

    // The cloud client reads the session token from the same credential store.
    auto created_cloud = CloudClient::create(options.credentials);
    if (!created_cloud) return std::unexpected(created_cloud.error().display());
    auto cloud = created.keep(std::move(*created_cloud));

    // The canvas connector shares the cloud client's billing scope, so a team switch applies to it too.
    auto canvas_base = customer_distribution::endpoint("/api/v1/canvas");
    if (!canvas_base) return std::unexpected(std::move(canvas_base.error()));
    auto created_canvas = CanvasConnector::with_base_and_scope(*canvas_base, paths->temp_dir, paths->workspaces_dir,
                                                               cloud->shared_billing_scope(), cloud->extra_ca_file());
    if (!created_canvas) return std::unexpected(created_canvas.error().display());
    auto canvas = created.keep(std::move(*created_canvas));
    auto created_video = VideoConnector::create(paths->workspaces_dir);
    if (!created_video) return std::unexpected(created_video.error().display());
    auto video = created.keep(std::move(*created_video));

    auto designer = created.keep(std::make_shared<EcommerceDesignerService>());

    // Downloads cut off by the last exit wait, paused, for the user to resume them.
    if (auto paused = video_download_rows::recover_interrupted_video_downloads(*store); !paused)
        return std::unexpected(paused.error().display());

    // The tool registry: the built-in definitions in their fixed order, "system.status" first.
    auto registry = created.keep(std::make_shared<ToolRegistry>());
    // Each definition is built just before it is registered.
    using DefinitionBuilder = ToolDefinition (*)();
    for (DefinitionBuilder build : {
             &tool_registry::system_status_definition,
             &file_tools::file_read_definition,
             &file_tools::file_write_definition,
             &file_tools::library_delete_definition,
             &data_tools::data_read_definition,
             &data_tools::data_write_definition,
             &browser_executor::browser_definition,
             &browser_executor::short_video_capture_definition,
             &cloud_chat_definition,
             &visual_agent::visual_route_definition,
             &legal_agent::legal_route_definition,
             &finance_agent::finance_route_definition,
             &store_manager_agent::store_manager_route_definition,
             &copywriter_agent::copywriter_route_definition,
             &document_agent::document_route_definition,
             &api_reader::definition,
             &knowledge_search_definition,
             &knowledge_candidates_definition,
             &web_search_definition,
             &douyin_hot_topics::definition,
             +[] {
                 return office_generator::office_definition(office_generator::kDocxToolId,
                                                            office_generator::kDocxToolName, "生成或更新排版完整的 DOCX 文件");
             },
             +[] {
                 return office_generator::office_definition(office_generator::kXlsxToolId,
                                                            office_generator::kXlsxToolName, "生成或更新结构化业务 XLSX 文件");
             },
             &office_cli::pptx_definition,
             &pdf_tools::process_definition,
             &canvas_connector::canvas_tool_definition,
             &canvas_connector::video_reverse_tool_definition,
             &video_connector::tool_definition,
             &ecommerce_designer::ecommerce_design_definition,
         }) {
        if (auto registered = registry->register_tool(build()); !registered)
            return std::unexpected(registered.error().display());
    }

    // Hand-over, in the order of the application state.
    state.manage(modules);
    state.manage(sidecars);
    state.manage(channels);
    state.manage(store);
    state.manage(image_cache);
    state.manage(video_cache);
    state.manage(file_cache);
    state.manage(cache_manager);
    state.manage(files);
    state.manage(std::make_shared<DataToolService>());
    state.manage(browser);
    state.manage(memory);
    state.manage(cloud);
    state.manage(std::make_shared<CloudSessionWatchState>());
    state.manage(canvas);
    state.manage(video);
    state.manage(designer);
    state.manage(std::make_shared<VideoDownloadManager>());
    // One claim of the experience collection window at a time.
    state.manage(std::make_shared<ExperienceCollectionWindow>());
    // Which page runs which turn, so that a second page never takes over or fails it; the host tells it
    // which pages follow the events, and the dispatcher asks it whether a call's claims still hold.
    auto claims = std::make_shared<TaskClaims>();
    state.manage(claims);
    state.manage<ipc::PagePresence>(claims);
    state.manage<ipc::ClaimFence>(claims);
    state.manage(registry);
    state.manage(paths);
    // Not one of the services: the opener the sign-in commands hand the browser login to.
    if (options.launcher) state.manage(options.launcher);

    // The bots of active experts come back on a thread of their own, which shutdown joins.
    channels->start_restore(store, std::move(*channel_bindings));
    if (options.runtime) refresh_canvas_capabilities_in_background(state, options.runtime->blocking_pool, false);

    std::fputs(fmt::format("[startup] core initialization completed in {}ms\n", clock::monotonic_ms() - started_ms).c_str(),
               stderr);
    return {};
}

void on_main_destroyed(AppState& state) {
    // A running session watch would otherwise hold the blocking pool, and with it the exit, for good.
    if (auto watch = state.find<CloudSessionWatchState>()) watch->generation.fetch_add(1);
    if (auto channels = state.find<ChannelConnectorService>()) channels->shutdown();
    if (auto sidecars = state.find<SidecarManager>()) sidecars->stop_all();
}

}  // namespace nuvra::startup
