#include "host/headless/call_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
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

// What a journal's text says.
struct Contents {
    std::optional<std::int64_t> horizon;
    std::unordered_map<std::string, std::uint64_t> forgotten;
    // In the order their calls started.
    std::vector<Fact> facts;
    // Every line is one the journal writes (a last line cut by a stop while it was written aside).
    bool whole = true;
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

template <class N>
std::optional<N> number_of(std::string_view text) {
    N value{};
    if (text.empty() || text.size() > 20 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

// The load of a "<page>.<load>" key, as a call id of it names it.
std::optional<CallId> load_of(std::string_view key) { return CallId::parse(fmt::format("{}.0", key)); }

std::string_view load_key_of(std::string_view id) { return id.substr(0, id.rfind('.')); }

Contents read_contents(std::string_view text) {
    Contents contents;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t first = line.find(' ');
        const std::string_view kind = line.substr(0, first);
        const std::string_view rest =
            first == std::string_view::npos ? std::string_view() : line.substr(first + 1);
        if (kind == "H" && !contents.horizon) {
            contents.horizon = number_of<std::int64_t>(rest);
            if (contents.horizon) continue;
        }
        const std::size_t second = rest.find(' ');
        const std::string_view key = rest.substr(0, second);
        const std::string_view last =
            second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
        if (kind == "F" && load_of(key)) {
            if (const auto through = number_of<std::uint64_t>(last)) {
                std::uint64_t& kept = contents.forgotten[std::string(key)];
                kept = std::max(kept, *through);
                continue;
            }
        } else if ((kind == "S" || kind == "E") && CallId::parse(key)) {
            const std::string id(key);
            if (kind == "S" && CallJournal::holds_name(last)) {
                if (!at.contains(id)) {
                    at.emplace(id, contents.facts.size());
                    contents.facts.push_back({id, std::string(last), std::nullopt});
                }
                continue;
            }
            if (const auto outcome = outcome_of(last); kind == "E" && outcome) {
                // A call whose command the journal cannot hold ends without having started in it.
                const auto found = at.find(id);
                if (found != at.end()) contents.facts[found->second].outcome = outcome;
                continue;
            }
        }
        contents.whole = false;
    }
    return contents;
}

std::string started_line(std::string_view id, std::string_view name) { return fmt::format("S {} {}\n", id, name); }

std::string ended_line(std::string_view id, CallJournal::Outcome outcome) {
    return fmt::format("E {} {}\n", id, static_cast<char>(outcome));
}

// The journal's text anew, within about `budget` bytes: every call of this run still running, then the
// newest of the others (those of `earlier` are the runs' before) in three quarters of it; calls that never
// ran are as good as unknown, and are left out. The loads of the calls left out, the newest first, in the
// last quarter; the horizon covers those that do not fit.
std::string compacted(Contents contents, std::int64_t horizon, std::size_t budget,
                      const std::unordered_map<std::string, CallJournal::Earlier>& earlier) {
    const std::size_t facts_budget = budget - budget / 4;
    std::vector<std::string> lines(contents.facts.size());
    std::size_t used = 0;
    for (std::size_t i = contents.facts.size(); i-- > 0;) {
        const Fact& fact = contents.facts[i];
        if (fact.outcome == CallJournal::Outcome::NotRun) continue;
        std::string line = started_line(fact.id, fact.name);
        if (fact.outcome) line += ended_line(fact.id, *fact.outcome);
        const bool running_now = !fact.outcome && !earlier.contains(fact.id);
        if (!running_now && used + line.size() > facts_budget) {
            std::uint64_t& through = contents.forgotten[std::string(load_key_of(fact.id))];
            through = std::max(through, CallId::parse(fact.id)->sequence);
            continue;
        }
        used += line.size();
        lines[i] = std::move(line);
    }

    std::vector<std::pair<std::int64_t, const std::string*>> loads;
    for (const auto& [key, through] : contents.forgotten)
        if (const std::int64_t made = load_of(key)->load_ms; made > horizon) loads.emplace_back(made, &key);
    std::ranges::sort(loads, std::greater<>());
    std::string forgotten;
    for (const auto& [made, key] : loads) {
        std::string line = fmt::format("F {} {}\n", *key, contents.forgotten[*key]);
        if (forgotten.size() + line.size() > budget / 4) {
            // This load and every older one.
            horizon = made;
            break;
        }
        forgotten += line;
    }

    std::string text = fmt::format("H {}\n", horizon);
    text.reserve(text.size() + forgotten.size() + used);
    text += forgotten;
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
    Contents contents = text && text->size() <= limit ? read_contents(*text) : Contents{.whole = false};
    journal->horizon_ = contents.horizon && contents.whole ? *contents.horizon : clock::now_ms();
    for (const Fact& fact : contents.facts)
        if (fact.outcome != Outcome::NotRun) journal->earlier_[fact.id] = {fact.name, fact.outcome};
    journal->forgotten_ = contents.forgotten;
    const std::int64_t horizon = journal->horizon_;
    auto written = journal->rewrite(compacted(std::move(contents), horizon, max_bytes / 2, journal->earlier_));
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
    // Emptied, should its name not go: a journal without its horizon is not trusted.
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
    Contents contents =
        text && text->size() <= 2 * max_bytes_ ? read_contents(*text) : Contents{.whole = false};
    const std::int64_t horizon = contents.horizon && contents.whole ? *contents.horizon : clock::now_ms();
    if (auto written = rewrite(compacted(std::move(contents), horizon, max_bytes_ / 2, earlier_)); !written) {
        fmt::print(stderr, "[headless] the calls that start are no longer noted: {}\n", written.error());
        give_up();
    }
}

void CallJournal::started(std::string_view id, std::string_view name) {
    if (holds_name(name)) append(started_line(id, name));
}

void CallJournal::ended(std::string_view id, Outcome outcome) { append(ended_line(id, outcome)); }

}  // namespace nuvra::host
