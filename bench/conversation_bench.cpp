// Chat history paging and message saves against raw SQLite on the same file.
//
// One conversation holds 1,000,000 messages (every tenth with an attachment) and one expert holds
// 10,000 conversations. The page reads run the store operations behind get_messages and
// get_conversations, first page and a page deep in the history, beside the same keyset queries run
// directly on a second connection (for messages, with the same per-message attachment query). The
// saves run append_message with 0 and 10 attachments beside the same transaction run directly, each on a
// fresh file. Prints the ratios at the end. On a busy machine run with
//   --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.3
// so that load drifts hit both sides alike; the ratios then use the medians.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/attachment_rows.hpp"
#include "store/conversation_store.hpp"
#include "store/expert_rows.hpp"
#include "store/pagination.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"

namespace {

using namespace nuvra;
namespace fs = std::filesystem;
namespace cs = conversation_store;

constexpr int kMessages = 1'000'000;
constexpr int kConversations = 10'000;
constexpr int kPinnedConversations = 100;
constexpr std::uint64_t kMessagePage = 50;
constexpr std::uint64_t kConversationPage = 30;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "conversation_bench: %s\n", what.c_str());
        std::exit(1);
    }
}

template <class T>
T must(StoreResult<T> result) {
    check(result.has_value(), result ? "" : result.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T must(sqlite::Result<T> result) {
    check(result.has_value(), result ? "" : result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string message_id(int i) { return fmt::format("m{:07}", i); }
std::string conversation_id(int i) { return fmt::format("c{:05}", i); }

AttachmentRecord bench_attachment(std::string id, std::int64_t created_at_ms) {
    AttachmentRecord a;
    a.id = std::move(id);
    a.kind = "image";
    a.name = "product.png";
    a.mime_type = "image/png";
    a.size_bytes = 123'456;
    a.source_url = "https://cdn.example.com/product.png";
    a.cache_state = "metadata_only";
    a.download_status = "remote_only";
    a.load_policy = "thumbnail";
    a.width = 800;
    a.height = 800;
    a.created_at_ms = created_at_ms;
    return a;
}

// The shared fixture: a store with the history, and a second connection for the raw queries.
struct History {
    fs::path dir;
    std::shared_ptr<TaskStore> store;
    sqlite::Connection raw;
    std::string deep_message_cursor;
    pagination::MessageCursor deep_message;
    std::string deep_conversation_cursor;
    pagination::ConversationCursor deep_conversation;
};

sqlite::Connection open_raw(const fs::path& path) {
    auto connection = must(sqlite::Connection::open(path));
    must(connection.set_busy_timeout(10'000));
    must(schema::apply_connection_pragmas(connection));
    return connection;
}

History* seeded = nullptr;

History& history() {
    static History* shared = [] {
        const fs::path dir = fs::temp_directory_path() / fmt::format("conversation_bench-{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto store = must(TaskStore::open(dir / "nuvra.db"));
        must(expert_rows::upsert_expert(*store, {"e-bench", "店长", "运营", "", "", "ready", "active"}));
        std::fprintf(stderr, "seeding %d messages and %d conversations...\n", kMessages, kConversations);
        must(store->write([](sqlite::Connection& c) -> StoreResult<void> {
            return task_engine::in_transaction(c, task_engine::Begin::Deferred, [&]() -> StoreResult<void> {
                for (int i = 0; i < kConversations; ++i) {
                    must(c.run("INSERT INTO conversations(id, expert_id, title, last_message_at_ms, unread_count, "
                               "pinned, created_at_ms, updated_at_ms) VALUES(?1, 'e-bench', ?2, ?3, 0, ?4, 0, 0)",
                               conversation_id(i), fmt::format("会话 {}", conversation_id(i)), std::int64_t{i} * 1000,
                               std::int64_t{i % (kConversations / kPinnedConversations) == 0 ? 1 : 0}));
                }
                for (int i = 0; i < kMessages; ++i) {
                    must(c.run("INSERT INTO messages(id, conversation_id, role, kind, content, status, task_id, "
                               "created_at_ms) VALUES(?1, 'c00000', ?2, 'text', ?3, 'sent', NULL, ?4)",
                               message_id(i), i % 2 == 0 ? "user" : "assistant",
                               fmt::format("这是一条用于分页测试的消息 #{}", i), std::int64_t{i}));
                    if (i % 10 == 0) {
                        must(attachment_rows::insert_attachment(
                            c, message_id(i), bench_attachment(fmt::format("a{}", message_id(i)), i)));
                    }
                }
                return {};
            });
        }));
        auto* h = new History{dir, store, open_raw(dir / "nuvra.db"), {}, {}, {}, {}};
        // A message a tenth of the way from the oldest, and a conversation near the end of the list.
        h->deep_message = {kMessages / 10, message_id(kMessages / 10)};
        h->deep_message_cursor =
            pagination::message_cursor(h->deep_message.created_at_ms, h->deep_message.id);
        h->deep_conversation = {false, 501'000, conversation_id(501)};
        h->deep_conversation_cursor = "0|501000|" + conversation_id(501);
        seeded = h;
        return h;
    }();
    return *shared;
}

// --- message pages

void BM_MessagesPage(benchmark::State& state, bool deep) {
    History& h = history();
    const std::optional<std::string> cursor = deep ? std::optional(h.deep_message_cursor) : std::nullopt;
    for (auto _ : state) {
        auto page = must(cs::list_messages(*h.store, "c00000", cursor, kMessagePage));
        check(page.items.size() == kMessagePage, "message page size");
        benchmark::DoNotOptimize(page);
    }
}

struct RawMessage {
    std::string id, conversation_id, role, kind, content, status;
    std::optional<std::string> task_id;
    std::int64_t created_at_ms = 0;
    std::vector<std::string> attachment_ids;
};

void BM_RawMessagesPage(benchmark::State& state, bool deep) {
    History& h = history();
    const std::string kRawAttachments =
        fmt::format("SELECT {} FROM attachments WHERE message_id = ?1 ORDER BY created_at_ms, id",
                    attachment_rows::kAttachmentColumns);
    for (auto _ : state) {
        // One read transaction around the page, as the store reads it: one snapshot, one lock.
        must(h.raw.execute("BEGIN"));
        auto stmt = must(h.raw.cached(
            deep ? "SELECT id, conversation_id, role, kind, content, status, task_id, created_at_ms FROM messages "
                   "WHERE conversation_id = ?1 AND (created_at_ms, id) < (?2, ?3) "
                   "ORDER BY created_at_ms DESC, id DESC LIMIT ?4"
                 : "SELECT id, conversation_id, role, kind, content, status, task_id, created_at_ms FROM messages "
                   "WHERE conversation_id = ?1 ORDER BY created_at_ms DESC, id DESC LIMIT ?2"));
        if (deep) {
            stmt.bind_all("c00000", h.deep_message.created_at_ms, h.deep_message.id, kMessagePage + 1);
        } else {
            stmt.bind_all("c00000", kMessagePage + 1);
        }
        std::vector<RawMessage> rows;
        while (must(stmt.step())) {
            rows.push_back({must(stmt.get<std::string>(0)), must(stmt.get<std::string>(1)),
                            must(stmt.get<std::string>(2)), must(stmt.get<std::string>(3)),
                            must(stmt.get<std::string>(4)), must(stmt.get<std::string>(5)),
                            must(stmt.get<std::optional<std::string>>(6)), must(stmt.get<std::int64_t>(7)), {}});
        }
        rows.pop_back();
        for (RawMessage& row : rows) {
            auto attachments = must(h.raw.cached(kRawAttachments));
            attachments.bind(1, row.id);
            while (must(attachments.step())) {
                for (int column = 0; column < 24; ++column) benchmark::DoNotOptimize(attachments.column_type(column));
                row.attachment_ids.push_back(must(attachments.get<std::string>(0)));
            }
        }
        must(h.raw.execute("COMMIT"));
        check(rows.size() == kMessagePage, "raw message page size");
        benchmark::DoNotOptimize(rows);
    }
}

// --- conversation pages

void BM_ConversationsPage(benchmark::State& state, bool deep) {
    History& h = history();
    const std::optional<std::string> cursor = deep ? std::optional(h.deep_conversation_cursor) : std::nullopt;
    for (auto _ : state) {
        auto page = must(cs::list_conversations(*h.store, "e-bench", cursor, std::nullopt));
        check(page.items.size() == kConversationPage, "conversation page size");
        benchmark::DoNotOptimize(page);
    }
}

void BM_RawConversationsPage(benchmark::State& state, bool deep) {
    History& h = history();
    for (auto _ : state) {
        auto stmt = must(h.raw.cached(
            deep ? "SELECT id, expert_id, title, last_message_at_ms, unread_count, pinned FROM conversations "
                   "WHERE expert_id = ?1 AND (pinned, last_message_at_ms, id) < (?2, ?3, ?4) "
                   "ORDER BY pinned DESC, last_message_at_ms DESC, id DESC LIMIT ?5"
                 : "SELECT id, expert_id, title, last_message_at_ms, unread_count, pinned FROM conversations "
                   "WHERE expert_id = ?1 ORDER BY pinned DESC, last_message_at_ms DESC, id DESC LIMIT ?2"));
        if (deep) {
            stmt.bind_all("e-bench", std::int64_t{0}, h.deep_conversation.last_message_at_ms, h.deep_conversation.id,
                          kConversationPage + 1);
        } else {
            stmt.bind_all("e-bench", kConversationPage + 1);
        }
        std::vector<ConversationRecord> rows;
        while (must(stmt.step())) {
            rows.push_back({must(stmt.get<std::string>(0)), must(stmt.get<std::string>(1)),
                            must(stmt.get<std::string>(2)), must(stmt.get<std::int64_t>(3)),
                            must(stmt.get<std::uint32_t>(4)), must(stmt.get<bool>(5))});
        }
        rows.pop_back();
        check(rows.size() == kConversationPage, "raw conversation page size");
        benchmark::DoNotOptimize(rows);
    }
}

// --- saves, each on a fresh file of its own with the store's schema and settings

fs::path fresh_database(const std::string& name) {
    static int runs = 0;  // the library calls a benchmark more than once
    const fs::path dir = fs::temp_directory_path() / fmt::format("conversation_bench-{}-{}-{}", ::getpid(), name, ++runs);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir / "nuvra.db";
}

MessageRecord message_to_save(std::int64_t n, int attachments) {
    MessageRecord m{fmt::format("m{}", n), "c-save", "user", "text", "保存一条新消息", "sent", std::nullopt, n, {}};
    for (int a = 0; a < attachments; ++a) m.attachments.push_back(bench_attachment(fmt::format("{}-{}", m.id, a), n));
    return m;
}

std::shared_ptr<TaskStore> store_with_conversation(const fs::path& path) {
    auto store = must(TaskStore::open(path));
    must(expert_rows::upsert_expert(*store, {"e-bench", "店长", "运营", "", "", "ready", "active"}));
    must(cs::create_conversation(*store, {"c-save", "e-bench", "保存", 0, 0, false}));
    return store;
}

void BM_SaveMessage(benchmark::State& state) {
    const int attachments = static_cast<int>(state.range(0));
    const fs::path path = fresh_database("save");
    {
        auto store = store_with_conversation(path);
        std::int64_t n = 0;
        for (auto _ : state) must(cs::append_message(*store, message_to_save(++n, attachments)));
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(path.parent_path());
}

void BM_RawSaveMessage(benchmark::State& state) {
    const int attachments = static_cast<int>(state.range(0));
    const fs::path path = fresh_database("raw-save");
    { store_with_conversation(path); }  // the same schema and rows, then the store lets go of the file
    {
        sqlite::Connection c = open_raw(path);
        std::int64_t n = 0;
        for (auto _ : state) {
            const MessageRecord m = message_to_save(++n, attachments);
            must(c.execute("BEGIN DEFERRED"));
            must(c.run("INSERT INTO messages(id, conversation_id, role, kind, content, status, task_id, created_at_ms) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       m.id, m.conversation_id, m.role, m.kind, m.content, m.status, m.task_id, m.created_at_ms));
            for (const AttachmentRecord& a : m.attachments)
                must(attachment_rows::insert_attachment(c, m.id, a));
            must(c.run("UPDATE conversations SET last_message_at_ms = MAX(last_message_at_ms, ?1), updated_at_ms = ?2 "
                       "WHERE id = ?3",
                       m.created_at_ms, n, m.conversation_id));
            must(c.execute("COMMIT"));
        }
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(path.parent_path());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions, the median stands for the benchmark.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            seconds[run.run_name.str()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // The raw baselines run on the main thread, whose malloc arena hands memory back to the system
    // after every transaction and faults it in again on the next; the store's writer thread has an
    // arena of its own that does not. Keep the main arena from trimming so both sides pay the same.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::RegisterBenchmark("get_messages_first_page", BM_MessagesPage, false)->UseRealTime();
    benchmark::RegisterBenchmark("raw_messages_first_page", BM_RawMessagesPage, false)->UseRealTime();
    benchmark::RegisterBenchmark("get_messages_deep_page", BM_MessagesPage, true)->UseRealTime();
    benchmark::RegisterBenchmark("raw_messages_deep_page", BM_RawMessagesPage, true)->UseRealTime();
    benchmark::RegisterBenchmark("get_conversations_first_page", BM_ConversationsPage, false)->UseRealTime();
    benchmark::RegisterBenchmark("raw_conversations_first_page", BM_RawConversationsPage, false)->UseRealTime();
    benchmark::RegisterBenchmark("get_conversations_deep_page", BM_ConversationsPage, true)->UseRealTime();
    benchmark::RegisterBenchmark("raw_conversations_deep_page", BM_RawConversationsPage, true)->UseRealTime();
    benchmark::RegisterBenchmark("save_message", BM_SaveMessage)->Arg(0)->Arg(10)->UseRealTime();
    benchmark::RegisterBenchmark("raw_save_message", BM_RawSaveMessage)->Arg(0)->Arg(10)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto time_of = [&](const std::string& name) -> double {
        for (const auto& [full, seconds] : reporter.seconds)
            if (full == name || full.starts_with(name + "/real_time")) return seconds;
        return 0.0;
    };
    auto ratio = [&](const char* label, double ours, double baseline, const char* goal) {
        if (ours <= 0 || baseline <= 0) return;
        std::printf("%-48s %6.2fx  (goal %s)\n", label, ours / baseline, goal);
    };
    std::printf("\nratios (time of ours / time of raw SQL; for saves, raw throughput share)\n");
    ratio("get_messages first page / raw", time_of("get_messages_first_page"), time_of("raw_messages_first_page"), "<= 1.5");
    ratio("get_messages deep page / raw", time_of("get_messages_deep_page"), time_of("raw_messages_deep_page"), "<= 1.5");
    ratio("get_messages deep page / first page", time_of("get_messages_deep_page"), time_of("get_messages_first_page"),
          "<= 1.5");
    ratio("get_conversations first page / raw", time_of("get_conversations_first_page"),
          time_of("raw_conversations_first_page"), "<= 1.5");
    ratio("get_conversations deep page / raw", time_of("get_conversations_deep_page"),
          time_of("raw_conversations_deep_page"), "<= 1.5");
    ratio("get_conversations deep page / first page", time_of("get_conversations_deep_page"),
          time_of("get_conversations_first_page"), "<= 1.5");
    // Throughput share: raw time over ours.
    ratio("save_message, 0 attachments: throughput vs raw", time_of("raw_save_message/0"), time_of("save_message/0"),
          ">= 0.5");
    ratio("save_message, 10 attachments: throughput vs raw", time_of("raw_save_message/10"), time_of("save_message/10"),
          ">= 0.5");

    if (seeded != nullptr) {
        seeded->store.reset();
        fs::remove_all(seeded->dir);
    }
    return 0;
}
