// What an output of `mark` is: decided here once, from its name (and --format), for the checks
// before anything runs and for the writing. A new kind of output is one more line of kOutputs in
// output_kind.cpp.
#pragma once

#include <string>

#include "imageio/image.h"
#include "imageio/stack.h"

enum class OutputKind {
    unknown,
    picture,    // one picture file through the image layer's writers (a TIFF also takes a stack)
    frames,     // a folder of frames, frame_00000.png ... (a name ending in /)
    movie,      // a movie or an animation of the frames (.mp4, .webm, .webp)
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

// The endings of one kind, for messages: ".png, .tif, .tiff, .jpg, .jpeg, .ppm, .pgm or .arr"; with
// `dots` false, the names --format takes: "png, tif, ...".
std::string output_endings(bool dots = true, OutputKind kind = OutputKind::picture);
