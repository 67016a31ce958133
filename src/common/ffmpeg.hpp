#pragma once

// Where the program finds ffmpeg and ffprobe, how either of them is given an input (one file, or one
// HTTP(S) address, is read, and nothing that it names), and where ffmpeg writes its outputs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/working_folders.hpp"

namespace nuvra::ffmpeg {

// NUVRA_FFMPEG_PATH when set, else "ffmpeg" from the search path.
std::string program();
// "ffprobe" from the search path.
std::string probe_program();

// The demuxers an input may be read with (ffmpeg's comma-separated form): every demuxer of ffmpeg 5.1 that
// reads its own input and nothing more. Left out are the playlists and lists that open what they name
// (hls, dash, concat, imf), image sequences (image2), demuxers that open companion files beside their
// input (vobsub, mlv), network sessions (rtp, rtsp, sap, sdp) and the input devices (lavfi, capture
// devices). A demuxer that a later ffmpeg adds stays refused until it is listed here.
extern const std::string_view kSingleFileDemuxers;

// The input options and the input for a local file, placed before the output options of an ffmpeg or
// ffprobe command line: the file protocol only, one of the single-file demuxers (`demuxer` when given,
// else the one ffmpeg probes), and the path made absolute and given as a "file:" URL, so that a name
// beginning with "-" or holding ":" is read as a name.
std::vector<std::string> file_input(const std::filesystem::path& path, std::string_view demuxer = {});

// An opened file (fs::open_regular) as the input of ffmpeg or ffprobe, with file_input's options: the child
// is given this process's path of the descriptor (/proc/<pid>/fd/<n>), so it opens the very file that was
// checked, whatever its name names by then, and never reads the name as a pattern. The format is told
// from the content alone.
class OpenedInput {
  public:
    explicit OpenedInput(const fs::OpenedFile& file, std::string_view demuxer = {});

    std::vector<std::string> argv;

    // `text` (the program's messages, its report of the input) with the descriptor's path replaced by the
    // file's own.
    std::string named(std::string text) const;

  private:
    std::string descriptor_path_;
    std::string file_path_;
};

// Where ffmpeg writes what it makes for a destination, and how that is put in place. ffmpeg opens its
// outputs by name and follows a link there, and for a pattern or a playlist it makes names of its own
// (frame001.png … for frame%03d.png, list0.ts … beside list.m3u8). So it is given a folder of its own: a new
// folder (mode 0700, hidden, a fresh name) made in the open folder that is to hold the destination, so on
// the destination's file system, and reached through this process's descriptor of it. What it makes there
// carries the names it would have given at the destination, and no name in the folder the user sees is
// ever opened by it. place() then moves each file it made into that folder as the very file it is.
class OutputFolder {
  public:
    // The folder for the destination `name` in the open folder `destination_folder`.
    static fs::Result<OutputFolder> create(int destination_folder, std::string_view name);

    OutputFolder(OutputFolder&&) noexcept = default;
    OutputFolder& operator=(OutputFolder&&) noexcept = default;
    // Removes the folder with whatever is still in it.
    ~OutputFolder();

    // The output to give ffmpeg: the destination's name in the folder, through this process's descriptor
    // of it ("/proc/<pid>/fd/<n>/<name>"), whatever becomes of the folder's own name meanwhile.
    const std::string& output() const { return output_; }

    // `text` (ffmpeg's messages) with the folder's descriptor path replaced by `shown`, the destination's
    // folder as the user knows it.
    std::string named(std::string text, const std::filesystem::path& shown) const;

    // Puts every file ffmpeg made into the destination's folder under the name it has there, as that very
    // file (fs::place_file), never replacing anything: the destination's own name last, so a playlist never
    // stands without its segments. Anything in the folder that is not a regular file (a link planted
    // there) fails it before anything is placed (Swapped); a name taken in the destination's folder fails it
    // with EEXIST, and what it placed goes again. The names placed, in order.
    fs::Result<std::vector<std::string>> place();

  private:
    OutputFolder(fs::Descriptor destination, fs::MadeItem folder, std::string name);

    fs::Descriptor destination_;
    std::optional<fs::MadeItem> folder_;
    // In the record of working folders while it stands (common/working_folders): a run the end of the
    // program cuts leaves nothing in the user's folder.
    working_folders::Noted noted_;
    std::string name_;
    std::string descriptor_path_;
    std::string output_;
};

// The same for an HTTP(S) address: the HTTP protocols only, and one of the single-file demuxers.
std::vector<std::string> url_input(std::string_view url);

// A program's standard error with the demuxer list that a refusal repeats ("Format not on whitelist
// '…'") shortened to a few words.
std::string readable_errors(std::string text);

}  // namespace nuvra::ffmpeg
