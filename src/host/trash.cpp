#include "host/trash.hpp"

#include <gio/gio.h>

namespace nuvra::host {

namespace {

class GioTrash final : public Trash {
  public:
    std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        const gboolean trashed = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (trashed) return {};
        std::string text = error != nullptr && error->message != nullptr ? error->message : "trash failed";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(text));
    }
};

}  // namespace

std::shared_ptr<Trash> system_trash() { return std::make_shared<GioTrash>(); }

}  // namespace nuvra::host
