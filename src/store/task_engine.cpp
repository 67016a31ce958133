#include "store/task_engine.hpp"

#include <system_error>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "store/row_mapping.hpp"
#include "store/schema.hpp"

namespace nuvra {
namespace {

constexpr int kBusyTimeoutMs = 10'000;

StoreResult<sqlite::Connection> open_configured(const std::filesystem::path& database_path) {
    auto connection = sqlite::Connection::open(database_path);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto done = connection->set_busy_timeout(kBusyTimeoutMs); !done) return std::unexpected(std::move(done.error()));
    if (auto done = schema::apply_connection_pragmas(*connection); !done) return std::unexpected(std::move(done.error()));
    return std::move(*connection);
}

StoreResult<sqlite::Connection> open_writer_connection(const std::filesystem::path& database_path) {
    const std::filesystem::path parent = database_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(TaskStoreError::database(os_error_text(ec)));
    }
    auto connection = open_configured(database_path);
    if (!connection) return connection;
    if (auto done = schema::migrate_connection(*connection, clock::now_ms()); !done)
        return std::unexpected(std::move(done.error()));
    return connection;
}

// Opened once the schema is in place; SQLite refuses any statement that would change the file.
StoreResult<sqlite::Connection> open_read_connection(const std::filesystem::path& database_path) {
    auto connection = open_configured(database_path);
    if (!connection) return connection;
    if (auto done = connection->execute("PRAGMA query_only = 1"); !done) return std::unexpected(std::move(done.error()));
    return connection;
}

}  // namespace

StoreResult<std::shared_ptr<TaskStore>> TaskStore::open(const std::filesystem::path& database_path) {
    auto writer_connection = open_writer_connection(database_path);
    if (!writer_connection) return std::unexpected(std::move(writer_connection.error()));
    std::vector<sqlite::Connection> readers;
    readers.reserve(kReadConnections);
    for (std::size_t i = 0; i < kReadConnections; ++i) {
        auto reader = open_read_connection(database_path);
        if (!reader) return std::unexpected(std::move(reader.error()));
        readers.push_back(std::move(*reader));
    }
    auto connections = std::make_shared<StoreConnections>(std::move(*writer_connection), std::move(readers));
    auto writer = SqliteWriter::start(connections);
    if (!writer) return std::unexpected(std::move(writer.error()));
    return std::shared_ptr<TaskStore>(new TaskStore(std::move(connections), std::move(*writer)));
}

TaskStore::TaskStore(std::shared_ptr<StoreConnections> connections, std::unique_ptr<SqliteWriter> writer)
    : connections_(std::move(connections)), writer_(std::move(writer)) {}

TaskStore::~TaskStore() = default;

namespace task_engine {

StoreResult<void> begin(sqlite::Connection& connection, Begin kind) {
    auto done = connection.execute(kind == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

StoreResult<void> commit(sqlite::Connection& connection) {
    auto done = connection.execute("COMMIT");
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

StoreResult<TaskStatus> read_status(sqlite::Connection& connection, StatusTable table, std::string_view id,
                                    std::string_view entity) {
    const std::string_view sql = table == StatusTable::Tasks ? "SELECT status FROM tasks WHERE id = ?1"
                                                              : "SELECT status FROM task_steps WHERE id = ?1";
    auto status = row_mapping::optional_row<TaskStatus>(connection, sql, id);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(TaskStoreError::not_found(std::string(entity), std::string(id)));
    return **status;
}

StoreResult<void> append_event(sqlite::Connection& connection, const TaskEvent& event) {
    if (auto parsed = json_record::parse_node(event.payload_json); !parsed)
        return std::unexpected(
            TaskStoreError::invalid_task(text::fill("event payload must be JSON: {}", parsed.error())));
    auto stmt = connection.cached(
        "INSERT INTO task_events(task_id, entity_type, entity_id, event_type, from_status, to_status, "
        "payload_json, created_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, event.task_id).bind(2, event.entity_type).bind(3, event.entity_id).bind(4, event.event_type);
    if (event.from) {
        stmt->bind(5, task_status_name(*event.from));
    } else {
        stmt->bind_null(5);
    }
    stmt->bind(6, task_status_name(event.to)).bind(7, event.payload_json).bind(8, event.at_ms);
    if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
    return {};
}

StoreResult<std::string> json_text(const json_record::Json& value) {
    std::string dumped = json_record::dump(value);
    if (auto readable = json_record::parse_node(dumped); !readable)
        return std::unexpected(TaskStoreError::invalid_task(std::move(readable.error())));
    return dumped;
}

bool is_valid_record_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (const char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace task_engine
}  // namespace nuvra
