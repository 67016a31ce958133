#pragma once

// Where the program finds ffmpeg.

#include <string>

namespace nuvra::ffmpeg {

// NUVRA_FFMPEG_PATH when set, else "ffmpeg" from the search path.
std::string program();

}  // namespace nuvra::ffmpeg
