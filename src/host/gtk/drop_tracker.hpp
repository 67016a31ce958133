#pragma once

// Files dragged onto the window from outside, turned into the page's drag events:
// "nuvra://drag-enter" {paths, position}, "nuvra://drag-over" {position},
// "nuvra://drag-drop" {paths, position} and "nuvra://drag-leave" null, positions in physical pixels.
//
// The toolkit reports a drag in steps: motions, a leave, and a drop that comes right after a leave.
// The dragged file list is only known once its data has been requested and has arrived. The tracker
// keeps that sequence and tells the caller when to request the data and when the drop is complete;
// a leave waits until flush_leave(), so that the leave that precedes a drop is never sent.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvra::host::gtk {

inline constexpr std::string_view kDragEnterEvent = "nuvra://drag-enter";
inline constexpr std::string_view kDragOverEvent = "nuvra://drag-over";
inline constexpr std::string_view kDragDropEvent = "nuvra://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "nuvra://drag-leave";

struct DropPoint {
    double x = 0;
    double y = 0;
};

// The local paths of a text/uri-list's "file:" URIs, in order; other URIs are skipped.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

class DropTracker {
public:
    using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

    // What the caller must do next.
    enum class Step {
        None,
        RequestData,  // ask the toolkit for the dragged URIs
        Finished,     // the drop was delivered; tell the toolkit it succeeded
    };

    explicit DropTracker(Emit emit) : emit_(std::move(emit)) {}

    Step motion(DropPoint at);
    Step received(const std::vector<std::string>& uris);
    Step drop(DropPoint at);
    // Holds the leave back until flush_leave(); a motion or a drop before then cancels it.
    void leave();
    // Sends the held leave. Returns whether there was one.
    bool flush_leave();

    bool active() const { return state_ != State::Idle; }

private:
    enum class State {
        Idle,
        Requested,  // the drag is over the window; its paths are on their way
        Inside,     // "enter" was sent
        Dropping,   // dropped; waiting for the paths
    };

    void reset();
    nlohmann::json position() const;

    Emit emit_;
    State state_ = State::Idle;
    bool leave_pending_ = false;
    DropPoint at_;
    std::vector<std::string> paths_;
};

}  // namespace nuvra::host::gtk
