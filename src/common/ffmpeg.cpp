#include "common/ffmpeg.hpp"

#include <cstdlib>

namespace nuvra::ffmpeg {

std::string program() {
    const char* configured = std::getenv("NUVRA_FFMPEG_PATH");
    return configured ? configured : "ffmpeg";
}

}  // namespace nuvra::ffmpeg
