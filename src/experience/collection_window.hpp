#pragma once

// The cloud's hourly collection window: purging old cases, syncing feedback and metrics that changed
// after an upload, and uploading the pending cases with their pixelated media, or rejecting the window
// when there is nothing to send.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "experience/experience.hpp"
#include "experience/experience_media.hpp"
#include "store/task_engine.hpp"

namespace nuvra {

class CloudClient;

// Whether a claim of the collection window runs in this process: two at once would submit the same
// cases. One instance lives in the application state.
class ExperienceCollectionWindow {
  public:
    // Held while a claim runs; empty when another claim held it already.
    class Claim {
      public:
        explicit Claim(std::atomic<bool>* busy) : busy_(busy) {}
        Claim(Claim&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (busy_) busy_->store(false);
        }
        explicit operator bool() const { return busy_ != nullptr; }

      private:
        std::atomic<bool>* busy_;
    };

    Claim try_claim() {
        bool expected = false;
        return Claim(busy_.compare_exchange_strong(expected, true) ? &busy_ : nullptr);
    }

  private:
    std::atomic<bool> busy_{false};
};

namespace collection_window {

inline constexpr std::int64_t kRetentionDays = 90;
inline constexpr std::uint64_t kMaxCases = 50;
inline constexpr std::string_view kBusyText = "experience collection window is already being claimed";

// Lower-case hex SHA-256 over the submission domain tag, NUL, the window id, then NUL and each case id.
std::string submission_key(std::string_view window_id, const std::vector<std::string>& case_ids);

// Sends a changed feedback of an uploaded case and marks it synced, or failed when the cloud refused it.
StoreResult<void> push_feedback(const TaskStore& store, const CloudClient& cloud, std::string_view case_id,
                                std::string_view feedback, const std::optional<std::string>& revision_summary);

// Sends metric objects ({name, bucket, period_days}) of an uploaded case and marks them likewise.
StoreResult<void> push_metrics(const TaskStore& store, const CloudClient& cloud, std::string_view case_id,
                               const std::vector<json_record::Json>& metrics);

// Pushes every unsynced feedback of uploaded cases, then their unsynced metrics. A refused push only
// leaves its update marked failed; a store failure ends the sync.
StoreResult<void> sync_pending_experience_updates(const TaskStore& store, const CloudClient& cloud);

// Where the claim finds its media and how it sanitises them.
struct MediaPlaces {
    std::filesystem::path drafts_dir;
    experience_media::SanitizeOptions sanitize;
};

// One claim, in this order: purge cases older than 90 days; fetch the current window (none: answer the
// reply and send nothing else); sync pending updates; list up to 50 pending cases (none: reject the
// window with "no_eligible_data"); sanitise, upload and mark every pending media file, adding the
// uploaded ones to their case's assets; submit the cases and, once the cloud accepted them, mark them
// uploaded. Answers the cloud's last reply, or the error text of the step that failed.
std::expected<nlohmann::json, std::string> claim(ExperienceCollectionWindow& window, const TaskStore& store,
                                                 const CloudClient& cloud, const MediaPlaces& places);

}  // namespace collection_window
}  // namespace nuvra
