#include "host/headless/call_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/headless/call_ledger.hpp"

namespace nuvra::host {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kLongestName = 64;

struct Fact {
    std::string id;
    std::string name;
    std::optional<CallJournal::Outcome> outcome;
};

std::optional<CallJournal::Outcome> outcome_of(std::string_view text) {
    if (text.size() != 1) return std::nullopt;
    switch (text[0]) {
        case 's': return CallJournal::Outcome::Succeeded;
        case 'f': return CallJournal::Outcome::Failed;
        case 'n': return CallJournal::Outcome::NotRun;
        default: return std::nullopt;
    }
}

// What a journal's text says: its facts in the order their calls started. A line it cannot read (a last
// line cut by a stop while it was written aside, or one of a journal of another form) says nothing.
std::vector<Fact> read_facts(std::string_view text) {
    std::vector<Fact> facts;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t first = line.find(' ');
        if (first == std::string_view::npos) continue;
        const std::string_view kind = line.substr(0, first);
        const std::string_view rest = line.substr(first + 1);
        const std::size_t second = rest.find(' ');
        if (second == std::string_view::npos) continue;
        const std::string_view key = rest.substr(0, second);
        const std::string_view last = rest.substr(second + 1);
        if ((kind != "S" && kind != "E") || !CallId::parse(key)) continue;
        const std::string id(key);
        if (kind == "S") {
            if (CallJournal::holds_name(last) && !at.contains(id)) {
                at.emplace(id, facts.size());
                facts.push_back({id, std::string(last), std::nullopt});
            }
        } else if (const auto outcome = outcome_of(last)) {
            // A call whose command the journal cannot hold ends without having started in it.
            if (const auto found = at.find(id); found != at.end()) facts[found->second].outcome = outcome;
        }
    }
    return facts;
}

std::string started_line(std::string_view id, std::string_view name) { return fmt::format("S {} {}\n", id, name); }

std::string ended_line(std::string_view id, CallJournal::Outcome outcome) {
    return fmt::format("E {} {}\n", id, static_cast<char>(outcome));
}

// The journal's text anew, within about `budget` bytes: every call of this run still running (those of
// `earlier` are the runs' before), then the newest of the others; calls that never ran say nothing, and
// are left out.
std::string compacted(const std::vector<Fact>& facts, std::size_t budget,
                      const std::unordered_map<std::string, CallJournal::Earlier>& earlier) {
    std::vector<std::string> lines(facts.size());
    std::size_t used = 0;
    for (std::size_t i = facts.size(); i-- > 0;) {
        const Fact& fact = facts[i];
        if (fact.outcome == CallJournal::Outcome::NotRun) continue;
        std::string line = started_line(fact.id, fact.name);
        if (fact.outcome) line += ended_line(fact.id, *fact.outcome);
        const bool running_now = !fact.outcome && !earlier.contains(fact.id);
        if (!running_now && used + line.size() > budget) continue;
        used += line.size();
        lines[i] = std::move(line);
    }
    std::string text;
    text.reserve(used);
    for (const std::string& line : lines) text += line;
    return text;
}

// What the file at `path` holds, up to `limit` bytes; nothing when there is none, or when it is not a
// regular file of this user (which is then replaced, never followed or waited on).
std::optional<std::string> read_back(const stdfs::path& path, std::size_t limit) {
    auto fd = fs::open_regular_no_follow(path);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_uid != ::geteuid()) return std::nullopt;
    auto text = fs::read_prefix(*fd, limit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

bool CallJournal::holds_name(std::string_view name) {
    return !name.empty() && name.size() <= kLongestName && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '|' || c == '-' || c == '.';
    });
}

std::expected<std::unique_ptr<CallJournal>, std::string> CallJournal::open(const stdfs::path& path,
                                                                           std::size_t max_bytes) {
    std::unique_ptr<CallJournal> journal(new CallJournal(path, max_bytes));
    if (auto made = fs::create_directories({path.parent_path()}); made) {
        journal->give_up();
        return std::unexpected(
            fmt::format("cannot make {}: {}", path.parent_path().string(), made.message()));
    }
    // A file longer than the journal ever grows is not one it wrote.
    const std::size_t limit = 2 * max_bytes;
    const std::optional<std::string> text = read_back(path, limit + 1);
    const std::vector<Fact> facts = text && text->size() <= limit ? read_facts(*text) : std::vector<Fact>();
    for (const Fact& fact : facts)
        if (fact.outcome != Outcome::NotRun) journal->earlier_[fact.id] = {fact.name, fact.outcome};
    auto written = journal->rewrite(compacted(facts, max_bytes / 2, journal->earlier_));
    if (!written) {
        journal->give_up();
        return std::unexpected(std::move(written.error()));
    }
    return journal;
}

std::expected<void, std::string> CallJournal::rewrite(std::string_view text) {
    // Under a new name readable by this user alone, then renamed onto whatever stood there; nothing is
    // flushed to disk, since only the program's own stop has to be survived.
    auto temp = fs::TemporaryFile::beside(path_, "", 0600);
    if (!temp) return std::unexpected(fmt::format("cannot write {}: {}", path_.string(), temp.error().display()));
    if (!fs::write_all(temp->fd().get(), text) || ::rename(temp->path().c_str(), path_.c_str()) != 0)
        return std::unexpected(fmt::format("cannot write {}: {}", path_.string(), errno_text(errno)));
    temp->keep();
    file_ = std::move(temp->fd());
    bytes_ = text.size();
    return {};
}

void CallJournal::give_up() {
    // Emptied, should its name not go.
    if (file_.get() >= 0) (void)::ftruncate(file_.get(), 0);
    file_ = fs::Descriptor();
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
        fmt::print(stderr, "[headless] cannot remove {}: {}\n", path_.string(), errno_text(errno));
}

const CallJournal::Earlier* CallJournal::earlier(std::string_view id) const {
    const auto found = earlier_.find(std::string(id));
    return found == earlier_.end() ? nullptr : &found->second;
}

void CallJournal::append(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (file_.get() < 0) return;
    if (!fs::write_all(file_.get(), line)) {
        fmt::print(stderr, "[headless] the calls that start are no longer noted in {}: {}\n", path_.string(),
                   errno_text(errno));
        return give_up();
    }
    bytes_ += line.size();
    if (bytes_ <= max_bytes_) return;
    // Read back through the descriptor that wrote it: whatever has taken its name meanwhile is not read.
    auto text = fs::read_prefix(file_, 2 * max_bytes_ + 1);
    const std::vector<Fact> facts =
        text && text->size() <= 2 * max_bytes_ ? read_facts(*text) : std::vector<Fact>();
    if (auto written = rewrite(compacted(facts, max_bytes_ / 2, earlier_)); !written) {
        fmt::print(stderr, "[headless] the calls that start are no longer noted: {}\n", written.error());
        give_up();
    }
}

void CallJournal::started(std::string_view id, std::string_view name) {
    if (holds_name(name)) append(started_line(id, name));
}

void CallJournal::ended(std::string_view id, Outcome outcome) { append(ended_line(id, outcome)); }

}  // namespace nuvra::host
