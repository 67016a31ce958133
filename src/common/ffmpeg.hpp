#pragma once

// Where the program finds ffmpeg and ffprobe, and how either of them is given an input: one file (or
// one HTTP(S) address) is read, and nothing that it names.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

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

// The same for an HTTP(S) address: the HTTP protocols only, and one of the single-file demuxers.
std::vector<std::string> url_input(std::string_view url);

// A program's standard error with the demuxer list that a refusal repeats ("Format not on whitelist
// '…'") shortened to a few words.
std::string readable_errors(std::string text);

}  // namespace nuvra::ffmpeg
