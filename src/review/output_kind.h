// What an output of `mark` is: decided here once, from its name (and --format), for the checks
// before anything runs and for the writing. A new kind of output is one more line of kOutputs in
// output_kind.cpp.
#pragma once

#include <string>

#include "imageio/image.h"
#include "imageio/stack.h"

enum class OutputKind {
    unknown,
    picture,  // one picture file through the image layer's writers (a TIFF also takes a stack)
    zoom,     // a folder: the zoomable review (pyramid/zoom.h)
    pyramid,  // a tiled BigTIFF pyramid with OME-XML (pyramid/tiff_pyramid.h)
    frames,   // a folder of frames, frame_00000.png ... (a name ending in /)
    movie,    // a movie or an animation of the frames (.mp4, .webm, .webp)
};

struct OutputChoice {
    OutputKind kind = OutputKind::unknown;
    const char* ending = "";  // the ending that chose it: ".png"
    ImageFormat format = ImageFormat::unknown;  // of a picture
    bool gray_only = false;   // holds gray pictures only: the marks at 127 (.arr, .pgm)
    bool pnm_colour = false;  // a PNM written as RGB even for a gray picture (.ppm)
    bool lossy = false;       // smears 1-pixel marks (JPEG): a warning
    StackFormat stack = StackFormat::tiff;  // of a movie; a TIFF picture's pages as a stack
};

// The kind an output named `name` is, by the longest ending it has (in any case); with `format`
// (a name such as "png", without the dot), by that instead. kind is `unknown` for neither.
OutputChoice choose_output(const std::string& name, const std::string& format = "");

// The endings, for messages: ".png, .tif, .tiff, .jpg, .jpeg, .ppm, .pgm, .arr, ..."; with `dots`
// false, the names --format takes: "png, tif, ...". With `frames`, the endings of movies and
// animations instead: ".mp4, .webm or .webp".
std::string output_endings(bool dots = true, bool frames = false);

// Whether an output of that kind holds frames (a folder of frames, a movie): a time-lapse only.
bool takes_frames(OutputKind kind);