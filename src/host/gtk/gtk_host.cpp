#include "host/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "core/app_info.hpp"
#include "host/assets.hpp"
#include "host/gtk/drop_tracker.hpp"
#include "host/gtk/webview_rules.hpp"
#include "host/opener.hpp"
#include "host/page_bridge.hpp"
#include "host/window_module.hpp"
#include "ipc/call_text.hpp"
#include "ipc/dispatcher.hpp"

namespace nuvra::host {

namespace stdfs = std::filesystem;

namespace {

constexpr int kDefaultWidth = 1350;
constexpr int kDefaultHeight = 950;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 620;

constexpr char kPageScheme[] = "nuvra";
constexpr char kAssetScheme[] = "asset";
constexpr char kPageUri[] = "nuvra://localhost/index.html";
constexpr std::string_view kPageOrigin = "nuvra://localhost/";
// The documents the bridge script is placed in: the app's own page in the top frame, nothing else.
constexpr const gchar* kBridgeDocuments[] = {"nuvra://localhost/*", nullptr};
constexpr char kMessageHandler[] = "nuvra";
constexpr char kReplyFunction[] = "window.__NUVRA__.__reply";
constexpr char kDeliverFunction[] = "window.__NUVRA__.__deliver";

// A window test names a script file here. The host runs it as the body of an async function, with
// `event` set to "load" when the page has loaded and to the event's name after each event delivery,
// and writes "[probe] <event> <result>" to standard error.
constexpr char kProbeVariable[] = "NUVRA_WINDOW_TEST_PROBE";
// A window test names a script file here that the host places at the end of every document in every
// frame, as a user script: the test acts through it as a frame's own script, whatever the origin.
constexpr char kFrameProbeVariable[] = "NUVRA_WINDOW_TEST_FRAME_PROBE";

// A bounded range request above this size is answered with the rest of the file, streamed.
constexpr std::uint64_t kMaxBufferedRange = 16 * 1024 * 1024;

// A web process that ended is replaced at most this often; a page that keeps crashing stays blank.
constexpr auto kReloadInterval = std::chrono::seconds(10);

std::string take_gchar(gchar* text) {
    if (!text) return {};
    std::string out(text);
    g_free(text);
    return out;
}

// Runs work on the main loop in posting order, from any thread. Once closed, queued work is dropped
// and later posts are ignored, so work never outlives the host that posted it.
class MainQueue {
public:
    ~MainQueue() { close(); }

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        work_.push_back(std::move(work));
        if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        work_.clear();
        if (source_ != 0) g_source_remove(source_);
        source_ = 0;
    }

private:
    static gboolean drain(gpointer data) {
        auto* self = static_cast<MainQueue*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->work_);
            self->source_ = 0;
        }
        for (auto& work : batch) work();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    guint source_ = 0;
    bool closed_ = false;
};

// One response of a URI scheme, with its headers.
struct SchemeResponse {
    guint status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

void finish_scheme_request(WebKitURISchemeRequest* request, GInputStream* body, gint64 length,
                           const SchemeResponse& answer) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, const SchemeResponse& answer) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    const auto length = static_cast<gint64>(g_bytes_get_size(data));
    GInputStream* body = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    finish_scheme_request(request, body, length, answer);
    g_object_unref(body);
}

void finish_with_text(WebKitURISchemeRequest* request, guint status, std::string text,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    finish_with_bytes(request, std::move(text), {status, "text/plain; charset=utf-8", std::move(headers)});
}

bool offers_uri_list(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
    }
    return false;
}

// Files dragged in from another program; drags that start in the page stay the page's own.
bool is_file_drag(GdkDragContext* context) {
    return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

std::string read_probe_script(const char* variable) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fmt::print(stderr, "[probe] cannot read {}\n", path);
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

struct GtkHost::Impl {
    Impl(GtkHost& host, CoreParts parts)
        : shell(host),
          args(std::move(parts.args)),
          workspaces_dir(parts.workspaces_dir),
          dispatcher(parts.commands, parts.state, host, parts.runtime),
          bridge(dispatcher, launcher, std::move(parts.workspaces_dir)),
          queue(std::make_shared<MainQueue>()),
          drops([this](std::string_view event, const nlohmann::json& payload) { bridge.emit(event, payload); }),
          probe_script(read_probe_script(kProbeVariable)),
          frame_probe_script(read_probe_script(kFrameProbeVariable)) {}

    ~Impl() {
        queue->close();
        bridge.set_sink(nullptr);
        for (guint id : signal_sources) g_source_remove(id);
        if (leave_source != 0) g_source_remove(leave_source);
        if (content_manager) {
            g_signal_handlers_disconnect_by_data(content_manager, this);
            g_object_unref(content_manager);
        }
        if (web_context) g_object_unref(web_context);
        if (data_manager) g_object_unref(data_manager);
        if (app) g_object_unref(app);
    }

    int run(Callbacks given);

    // ------------------------------------------------------------------ application
    void start(const std::vector<std::string>& startup_urls);
    void raise_main();
    static void on_activate(GApplication* app, gpointer data);
    static void on_open(GApplication* app, GFile** files, gint count, const gchar* hint, gpointer data);
    static gboolean on_terminate(gpointer data);

    // ------------------------------------------------------------------ window
    void create_window();
    void create_web_context();
    static void on_window_destroy(GtkWidget* widget, gpointer data);

    // ------------------------------------------------------------------ page
    void run_script(const std::string& script);
    void handle_message(const std::string& text);
    ipc::Dispatcher::Responder responder(std::string id, std::string name);
    void deliver(const nlohmann::json& delivery);
    void probe(const std::string& event);
    bool page_is_ours() const;
    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    void open_externally(const std::string& uri);

    // ------------------------------------------------------------------ schemes
    static void serve_page(WebKitURISchemeRequest* request, gpointer data);
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
    void serve_asset_file(WebKitURISchemeRequest* request, const fs::OpenedFile& opened);

    // ------------------------------------------------------------------ drops
    gtk::DropPoint physical_point(gint x, gint y) const;
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer data);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* selection, guint info, guint time, gpointer data);
    static gboolean on_flush_leave(gpointer data);

    Shell& shell;
    std::vector<std::string> args;
    stdfs::path workspaces_dir;
    opener::GioLauncher launcher;
    ipc::Dispatcher dispatcher;
    PageBridge bridge;
    std::shared_ptr<MainQueue> queue;
    gtk::DropTracker drops;
    std::string probe_script;
    std::string frame_probe_script;
    // The secret that every message of the page's bridge carries: WebKit gives every frame of the view
    // the same message handler, and only the page's own bridge script knows the key.
    std::string message_key;

    Callbacks callbacks;
    GtkApplication* app = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content_manager = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> window_alive{false};
    bool started = false;
    bool setup_failed = false;
    // Counts the documents the view has shown; a reply meant for an earlier one is dropped.
    std::uint64_t page_generation = 0;
    std::chrono::steady_clock::time_point last_reload{};
    std::vector<guint> signal_sources;
    guint leave_source = 0;
};

// ---------------------------------------------------------------------------------- application

int GtkHost::Impl::run(Callbacks given) {
    callbacks = std::move(given);
    app = gtk_application_new(std::string(app_info::kIdentifier).c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app, "activate", G_CALLBACK(&Impl::on_activate), this);
    g_signal_connect(app, "open", G_CALLBACK(&Impl::on_open), this);
    signal_sources.push_back(g_unix_signal_add(SIGTERM, &Impl::on_terminate, this));
    signal_sources.push_back(g_unix_signal_add(SIGINT, &Impl::on_terminate, this));

    // Only the URLs are handed on: a later launch passes them to the running instance as files to
    // open, and other arguments would be taken for options or local files.
    std::vector<std::string> argv_text;
    argv_text.push_back(args.empty() ? std::string("nuvra_ai_assistant") : args.front());
    for (auto& url : url_arguments(args)) argv_text.push_back(std::move(url));
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int status = g_application_run(G_APPLICATION(app), static_cast<int>(argv_text.size()), argv.data());
    for (guint id : signal_sources) g_source_remove(id);
    signal_sources.clear();
    queue->close();
    return setup_failed ? 1 : status;
}

void GtkHost::Impl::on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->started) {
        self->start(url_arguments(self->args));
        return;
    }
    self->raise_main();
}

void GtkHost::Impl::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->started) {
        // The first launch's own URLs: taken from its arguments as given, not from their file form.
        self->start(url_arguments(self->args));
        return;
    }
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) urls.push_back(take_gchar(g_file_get_uri(files[i])));
    self->raise_main();
    if (self->callbacks.open_urls) self->callbacks.open_urls(urls);
}

void GtkHost::Impl::start(const std::vector<std::string>& startup_urls) {
    started = true;
    auto key = crypto::random_hex(32);
    if (!key) {
        fmt::print(stderr, "[startup] fatal: no key for the page's bridge: {}\n", key.error().display());
        setup_failed = true;
        return;
    }
    message_key = std::move(*key);
    create_window();
    if (!callbacks.setup) return;
    auto ready = callbacks.setup(startup_urls);
    if (ready) return;
    fmt::print(stderr, "[startup] fatal: {}\n", ready.error());
    setup_failed = true;
    if (window) gtk_widget_destroy(window);
}

// A later launch: show, un-minimise and focus "main", in this order, when it is still there.
void GtkHost::Impl::raise_main() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
}

gboolean GtkHost::Impl::on_terminate(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->callbacks.shutdown_began) self->callbacks.shutdown_began();
    if (self->window) {
        gtk_widget_destroy(self->window);
    } else if (self->app) {
        g_application_quit(G_APPLICATION(self->app));
    }
    return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------------- window

void GtkHost::Impl::create_web_context() {
    // Fixed directories, so that the page's local storage outlives the process.
    const std::string identifier(app_info::kIdentifier);
    const std::string data_dir = (stdfs::path(g_get_user_data_dir()) / identifier).string();
    const std::string cache_dir = (stdfs::path(g_get_user_cache_dir()) / identifier).string();
    data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                   cache_dir.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data_manager);

    webkit_web_context_register_uri_scheme(web_context, kPageScheme, &Impl::serve_page, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context, kAssetScheme, &Impl::serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (const char* scheme : {kPageScheme, kAssetScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

void GtkHost::Impl::create_window() {
    create_web_context();

    content_manager = webkit_user_content_manager_new();
    const std::string bridge_text = bridge_script(message_key);
    WebKitUserScript* bridge_user_script =
        webkit_user_script_new(bridge_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeDocuments, nullptr);
    webkit_user_content_manager_add_script(content_manager, bridge_user_script);
    webkit_user_script_unref(bridge_user_script);
    if (!frame_probe_script.empty()) {
        WebKitUserScript* frame_probe =
            webkit_user_script_new(frame_probe_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_manager, frame_probe);
        webkit_user_script_unref(frame_probe);
    }
    g_signal_connect(content_manager, "script-message-received::nuvra", G_CALLBACK(&Impl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_manager, kMessageHandler);

    // The window has one page: a delivery for any page is for it.
    bridge.set_sink([queue = queue, this](const nlohmann::json& delivery, const std::string&) {
        // Serialised here, on the emitting thread; only the script run waits for the main loop.
        std::string script = gtk::script_call(kDeliverFunction, {json_record::dump(delivery)});
        std::string event = delivery.contains("event") && delivery["event"].is_string()
                                ? delivery["event"].get<std::string>()
                                : std::string();
        queue->post([this, script = std::move(script), event = std::move(event)] {
            run_script(script);
            probe(event);
        });
    });

    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(app_info::kProductName).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_window_destroy), this);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content_manager, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, kPageUri);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    window_alive = true;
}

void GtkHost::Impl::on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window_alive = false;
    self->window = nullptr;
    self->view = nullptr;
    // The application ends its loop by itself once its last window is gone.
    if (self->callbacks.shutdown_began) self->callbacks.shutdown_began();
    if (!self->setup_failed && self->callbacks.main_destroyed) self->callbacks.main_destroyed();
}

// ---------------------------------------------------------------------------------- page

bool GtkHost::Impl::page_is_ours() const {
    if (!view) return false;
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(kPageOrigin);
}

void GtkHost::Impl::run_script(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkHost::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text = jsc_value_is_string(value) ? take_gchar(jsc_value_to_string(value))
                                                  : take_gchar(jsc_value_to_json(value, 0));
    static_cast<Impl*>(data)->handle_message(text);
}

// One call from the page: {"id": ..., "cmd": name, "args": {...}, "key": ..., "claims": [...]}, answered
// through __reply(id, ok, value).
void GtkHost::Impl::handle_message(const std::string& text) {
    // Only the app's own page may call; a document the view was led to has no say.
    if (!page_is_ours()) return;
    // Read as the headless host reads a call's body: bounded in what it builds, a file's worth of bytes
    // read into bytes. A message refused so (too deep, too large) is answered when it carries the key.
    auto parsed = ipc::parse_call_text(text);
    if (!parsed) {
        const auto envelope = gtk::message_envelope(text);
        if (envelope && envelope->id && envelope->key &&
            crypto::constant_time_equal(*envelope->key, message_key))
            responder(*envelope->id, {})(std::unexpected(ipc::refused_arguments(parsed.error()).text));
        return;
    }
    nlohmann::json& message = *parsed;
    if (!message.is_object() || !message.contains("id")) return;
    // Any frame can post here; only the page's bridge knows the key. Others get no answer at all.
    const auto key = message.find("key");
    if (key == message.end() || !key->is_string() ||
        !crypto::constant_time_equal(key->get_ref<const std::string&>(), message_key))
        return;
    const std::string id = json_record::dump(message["id"]);

    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        responder(id, {})(std::unexpected(std::string("a call needs a command name")));
        return;
    }
    auto respond = responder(id, cmd->get<std::string>());
    nlohmann::json call_args = nlohmann::json::object();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) call_args = std::move(*it);
    std::vector<ipc::CallClaim> claims;
    if (auto it = message.find("claims"); it != message.end() && !it->is_null()) {
        auto read = ipc::read_call_claims(*it);
        if (!read) {
            respond(std::unexpected(std::move(read.error())));
            return;
        }
        claims = std::move(*read);
    }
    bridge.call(cmd->get<std::string>(), std::move(call_args), std::move(respond), std::move(claims));
}

// Answers the call `id` (its JSON text) of the command `name` through __reply. A reply that comes after the
// page was loaded anew finds no caller: the command undoes what it made for that page.
ipc::Dispatcher::Responder GtkHost::Impl::responder(std::string id, std::string name) {
    return [queue = queue, this, id = std::move(id), generation = page_generation,
            name = std::move(name)](ipc::Reply reply) {
        std::string script =
            reply ? gtk::script_call(kReplyFunction, {id, "true", json_record::dump(*reply)})
                  : gtk::script_call(kReplyFunction,
                                     {id, "false", json_record::dump(ipc::OrderedJson(reply.error()))});
        queue->post([this, generation, name, reply = std::move(reply), script = std::move(script)] {
            if (generation == page_generation) run_script(script);
            else bridge.unanswered(name, reply);
        });
    };
}

void GtkHost::Impl::probe(const std::string& event) {
    if (probe_script.empty() || !view || event.empty()) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    auto* name = new std::string(event);
    webkit_web_view_call_async_javascript_function(
        view, probe_script.data(), static_cast<gssize>(probe_script.size()), g_variant_dict_end(&arguments), nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> event_name(static_cast<std::string*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                fmt::print(stderr, "[probe] {} error: {}\n", *event_name, error ? error->message : "unknown");
                if (error) g_error_free(error);
                return;
            }
            if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value))
                fmt::print(stderr, "[probe] {} {}\n", *event_name, take_gchar(jsc_value_to_string(value)));
            g_object_unref(value);
        },
        name);
}

void GtkHost::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the callbacks of the old one are gone.
        ++self->page_generation;
        self->bridge.reset_subscriptions();
    } else if (event == WEBKIT_LOAD_FINISHED && self->page_is_ours()) {
        self->probe("load");
    }
}

void GtkHost::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto now = std::chrono::steady_clock::now();
    const bool reload = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API &&
                        (self->last_reload == std::chrono::steady_clock::time_point{} ||
                         now - self->last_reload >= kReloadInterval);
    fmt::print(stderr, "[window] the page's web process ended{}\n", reload ? "; loading the page again" : "");
    if (!reload) return;
    self->last_reload = now;
    webkit_web_view_load_uri(view, kPageUri);
}

void GtkHost::Impl::open_externally(const std::string& uri) {
    if (auto opened = launcher.open_url(uri); !opened)
        fmt::print(stderr, "[window] could not open {}: {}\n", uri, opened.error());
}

gboolean GtkHost::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* self = static_cast<Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_text ? uri_text : "";

    // The program has one window: addresses meant for another one go to the system's handler.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (opener::url_in_scope(uri)) self->open_externally(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    const gtk::NavigationCause cause{
        .link_or_form = kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                        kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
    };
    switch (gtk::navigation_verdict(uri, cause)) {
        case gtk::Navigation::Allow:
            return FALSE;
        case gtk::Navigation::OpenExternally:
            self->open_externally(uri);
            break;
        case gtk::Navigation::Ignore:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---------------------------------------------------------------------------------- schemes

void GtkHost::Impl::serve_page(WebKitURISchemeRequest* request, gpointer) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::serve(gtk::page_asset_path(path ? path : "/"));
    if (!asset) {
        finish_with_text(request, 404, "not found");
        return;
    }
    SchemeResponse answer{200, std::move(asset->content_type),
                          {{"Content-Security-Policy", std::string(assets::kContentSecurityPolicy)}}};
    finish_with_bytes(request, std::move(asset->bytes), answer);
}

void GtkHost::Impl::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = gtk::asset_path_from_uri(uri ? uri : "");
    if (!path) {
        finish_with_text(request, 404, "not found", {{"Access-Control-Allow-Origin", "*"}});
        return;
    }
    // Opened once and checked where it lies, so a name swapped for a link is never read through.
    auto opened = opener::open_in_scope(*path, self->workspaces_dir);
    if (!opened) {
        finish_with_text(request, 403, opened.error(), {{"Access-Control-Allow-Origin", "*"}});
        return;
    }
    self->serve_asset_file(request, *opened);
}

void GtkHost::Impl::serve_asset_file(WebKitURISchemeRequest* request, const fs::OpenedFile& opened) {
    const stdfs::path& path = opened.path;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Access-Control-Allow-Origin", "*"},
        {"Accept-Ranges", "bytes"},
        {"Content-Security-Policy", std::string(assets::kLocalFilePolicy)}};
    // The stream reads the very file that was checked, whatever its name names by now.
    GFile* file = g_file_new_for_path(opened.reopen_path().c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (!stream) {
        finish_with_text(request, 404, error ? error->message : "not found", std::move(headers));
        if (error) g_error_free(error);
        return;
    }
    GFileInfo* info = g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr);
    const std::uint64_t size = info ? static_cast<std::uint64_t>(g_file_info_get_size(info)) : 0;
    if (info) g_object_unref(info);
    const std::string content_type(assets::content_type_for(path.string()));

    const char* range_header = nullptr;
    if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request))
        range_header = soup_message_headers_get_one(request_headers, "Range");
    gtk::RangeRequest range = gtk::parse_byte_range(range_header ? range_header : "", size);

    if (range.verdict == gtk::RangeVerdict::Unsatisfiable) {
        headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        finish_with_text(request, 416, "range not satisfiable", std::move(headers));
        g_object_unref(stream);
        return;
    }
    if (range.verdict == gtk::RangeVerdict::Whole) {
        finish_scheme_request(request, G_INPUT_STREAM(stream), static_cast<gint64>(size),
                              {200, content_type, std::move(headers)});
        g_object_unref(stream);
        return;
    }

    // A part: from its first byte to the end is streamed; a short one in the middle is read here.
    if (range.range.last + 1 < size && range.range.length() > kMaxBufferedRange) range.range.last = size - 1;
    if (!g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.range.first), G_SEEK_SET, nullptr, &error)) {
        finish_with_text(request, 500, error ? error->message : "seek failed", std::move(headers));
        if (error) g_error_free(error);
        g_object_unref(stream);
        return;
    }
    headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, size));
    if (range.range.last + 1 == size) {
        finish_scheme_request(request, G_INPUT_STREAM(stream), static_cast<gint64>(range.range.length()),
                              {206, content_type, std::move(headers)});
        g_object_unref(stream);
        return;
    }
    std::string bytes(range.range.length(), '\0');
    gsize read = 0;
    const bool ok = g_input_stream_read_all(G_INPUT_STREAM(stream), bytes.data(), bytes.size(), &read, nullptr, &error);
    g_object_unref(stream);
    if (!ok) {
        finish_with_text(request, 500, error ? error->message : "read failed", std::move(headers));
        if (error) g_error_free(error);
        return;
    }
    bytes.resize(read);
    finish_with_bytes(request, std::move(bytes), {206, content_type, std::move(headers)});
}

// ---------------------------------------------------------------------------------- drops

gtk::DropPoint GtkHost::Impl::physical_point(gint x, gint y) const {
    const int scale = view ? gtk_widget_get_scale_factor(GTK_WIDGET(view)) : 1;
    return {static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

gboolean GtkHost::Impl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                       gpointer data) {
    if (!is_file_drag(context)) return FALSE;
    auto* self = static_cast<Impl*>(data);
    if (self->drops.motion(self->physical_point(x, y)) == gtk::DropTracker::Step::RequestData)
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    // Copy, never move: the page only takes the paths; the files stay where they are.
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    gdk_drag_status(context, (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context),
                    time);
    return TRUE;
}

void GtkHost::Impl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drops.active()) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    self->drops.leave();
    // A drop follows its leave at once; the leave is sent only when no drop came.
    if (self->leave_source == 0) self->leave_source = g_idle_add(&Impl::on_flush_leave, self);
}

gboolean GtkHost::Impl::on_flush_leave(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->leave_source = 0;
    self->drops.flush_leave();
    return G_SOURCE_REMOVE;
}

gboolean GtkHost::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer data) {
    if (!is_file_drag(context)) return FALSE;
    auto* self = static_cast<Impl*>(data);
    switch (self->drops.drop(self->physical_point(x, y))) {
        case gtk::DropTracker::Step::RequestData:
            gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
            break;
        case gtk::DropTracker::Step::Finished:
            gtk_drag_finish(context, TRUE, FALSE, time);
            break;
        case gtk::DropTracker::Step::None:
            break;
    }
    return TRUE;
}

void GtkHost::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                          GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drops.active() || !is_file_drag(context)) return;
    // The data was asked for here; the web view must not act on it.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
        g_strfreev(list);
    }
    if (self->drops.received(uris) == gtk::DropTracker::Step::Finished) gtk_drag_finish(context, TRUE, FALSE, time);
}

// ---------------------------------------------------------------------------------- GtkHost

GtkHost::GtkHost(CoreParts parts) : impl_(std::make_unique<Impl>(*this, std::move(parts))) {}

GtkHost::~GtkHost() = default;

int GtkHost::run(Callbacks callbacks) { return impl_->run(std::move(callbacks)); }

bool GtkHost::has_main_window() { return impl_->window_alive.load(); }

void GtkHost::show_main() {
    impl_->queue->post([impl = impl_.get()] {
        if (impl->window) gtk_widget_show(impl->window);
    });
}

void GtkHost::unminimize_main() {
    impl_->queue->post([impl = impl_.get()] {
        if (impl->window) gtk_window_deiconify(GTK_WINDOW(impl->window));
    });
}

void GtkHost::focus_main() {
    impl_->queue->post([impl = impl_.get()] {
        if (impl->window) gtk_window_present(GTK_WINDOW(impl->window));
    });
}

void GtkHost::emit(std::string_view event, const nlohmann::json& payload) { impl_->bridge.emit(event, payload); }

std::expected<stdfs::path, std::string> GtkHost::resource_dir() {
    std::error_code ec;
    const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot locate the executable: {}", ec.message()));
    return resource_dir_for(exe.parent_path());
}

}  // namespace nuvra::host

extern "C" nuvra::host::Host* nuvra_create_window_host(nuvra::host::CoreParts* parts) {
    try {
        return new nuvra::host::GtkHost(std::move(*parts));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[startup] the window host failed: %s\n", e.what());
        return nullptr;
    }
}
