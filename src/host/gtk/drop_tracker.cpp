#include "host/gtk/drop_tracker.hpp"

#include <glib.h>

namespace nuvra::host::gtk {

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path) continue;
        paths.emplace_back(path);
        g_free(path);
    }
    return paths;
}

nlohmann::json DropTracker::position() const { return {{"x", at_.x}, {"y", at_.y}}; }

void DropTracker::reset() {
    state_ = State::Idle;
    leave_pending_ = false;
    paths_.clear();
}

DropTracker::Step DropTracker::motion(DropPoint at) {
    leave_pending_ = false;
    at_ = at;
    switch (state_) {
        case State::Idle:
            state_ = State::Requested;
            return Step::RequestData;
        case State::Inside:
            emit_(kDragOverEvent, {{"position", position()}});
            return Step::None;
        case State::Dropping:
            // The last drop never got its data: this is a new drag.
            paths_.clear();
            state_ = State::Requested;
            return Step::RequestData;
        case State::Requested:
            return Step::None;
    }
    return Step::None;
}

DropTracker::Step DropTracker::received(const std::vector<std::string>& uris) {
    switch (state_) {
        case State::Requested:
            paths_ = paths_from_uris(uris);
            state_ = State::Inside;
            emit_(kDragEnterEvent, {{"paths", paths_}, {"position", position()}});
            return Step::None;
        case State::Dropping:
            paths_ = paths_from_uris(uris);
            emit_(kDragDropEvent, {{"paths", paths_}, {"position", position()}});
            reset();
            return Step::Finished;
        case State::Idle:
        case State::Inside:
            return Step::None;
    }
    return Step::None;
}

DropTracker::Step DropTracker::drop(DropPoint at) {
    leave_pending_ = false;
    at_ = at;
    switch (state_) {
        case State::Inside:
            emit_(kDragDropEvent, {{"paths", paths_}, {"position", position()}});
            reset();
            return Step::Finished;
        case State::Requested:
            // The data asked for on entering completes the drop.
            state_ = State::Dropping;
            return Step::None;
        case State::Idle:
            state_ = State::Dropping;
            return Step::RequestData;
        case State::Dropping:
            return Step::None;
    }
    return Step::None;
}

void DropTracker::leave() {
    if (state_ != State::Idle) leave_pending_ = true;
}

bool DropTracker::flush_leave() {
    if (!leave_pending_) return false;
    reset();
    emit_(kDragLeaveEvent, nullptr);
    return true;
}

}  // namespace nuvra::host::gtk
