// The ffmpeg and ffprobe command-line tools as the decoder's card tests use
// them: they make the test streams and FFmpeg's own view of them.
#pragma once

#include "rigproc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dectest {

// True when the ffmpeg command runs here.
inline bool have_ffmpeg() { return rigproc::run({"ffmpeg", "-version"}) == 0; }

// "ffmpeg -hide_banner -loglevel error -y ARGS", which makes a test file
// (ARGS end with its name); its exit status. What it says stays in the
// test's output. Its encoders run on one thread: with one a CPU (the
// default) they cut pictures differently, and the file would differ from
// one machine to the next.
inline int ffmpeg(std::vector<std::string> args)
{
    args.insert(args.empty() ? args.end() : args.end() - 1, {"-threads", "1"});
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    return rigproc::run(args, {});
}

// What `args` wrote on its standard output.
inline std::vector<uint8_t> output_of(const std::vector<std::string> &args)
{
    const std::string out = rigproc::capture(args).text;
    return {out.begin(), out.end()};
}

} // namespace dectest
