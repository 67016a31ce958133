#pragma once

// The working folders the program makes in its users' folders for a run of a helper program (ffmpeg's
// private output folder beside a destination), noted while they stand, so that none outlives the run that
// made it: the run removes its own; the end of the program removes those whose run it cut; and the next
// start removes those a program that died left, found by the record it kept under its data root, never by
// looking through the user's folders.

#include <cstddef>
#include <filesystem>

#include "common/fs.hpp"

namespace nuvra::working_folders {

// Keeps the record in the file `record` (under the data root) from now on, after removing every folder an
// earlier run noted there and left: each only while its name still holds that very folder, reached from "/"
// with no link followed, with everything in it. At start-up, before any folder is noted. Answers how many
// folders were removed.
std::size_t keep_record(const std::filesystem::path& record);

// The folder `made` (a private folder that holds nothing but the run's own files), noted in the record
// while this lives. Destroy it once the folder is removed.
class Noted {
  public:
    explicit Noted(const fs::MadeItem& made);
    Noted(Noted&& other) noexcept;
    Noted& operator=(Noted&& other) noexcept;
    Noted(const Noted&) = delete;
    Noted& operator=(const Noted&) = delete;
    ~Noted();

  private:
    void release() noexcept;

    std::size_t id_ = 0;  // 0: nothing noted
    int slot_ = -1;       // in the table the end of the program removes from
};

// Removes every noted folder now with what is in it, each only while its name holds that very folder: the
// end of the program, once its children have ended. The record keeps them, for the next start to find gone.
// Only async-signal-safe calls: a signal handler may call it.
void remove_all_now() noexcept;

}  // namespace nuvra::working_folders
