// mark's outputs by name: one table decides what each name writes.
#include <gtest/gtest.h>

#include <string>

#include "review/output_kind.h"

namespace {

// Runs a table of output names and format words through choose_output and compares the kind, image
// format and flags that come back. A non-empty format overrides the name, so "a.png" with "arr" is
// an array, and an unrecognised one gives unknown instead of falling back to the name. The last
// checks pin the text that lists the accepted endings.
TEST(OutputKind, ChosenByTheLongestEndingOrByFormat) {
    // Defaults let a row state only what differs from a plain result; a flag left out is still
    // checked, as false.
    struct Case {
        std::string name = {}, format = {};
        OutputKind kind = OutputKind::unknown;
        // The zoom rows leave this at unknown, and the loop compares it, so a zoom choice must
        // carry no image format.
        ImageFormat image_format = ImageFormat::unknown;
        bool gray_only = false, pnm_colour = false, lossy = false;
    };
    // Endings match whole from their dot and in either case: "a.OME.tif" is a pyramid, while
    // "a.home.tif" ends only in ".tif" and is a picture.
    const Case cases[] = {
        {.name = "a.png", .kind = OutputKind::picture, .image_format = ImageFormat::png},
        {.name = "dir.d/A.PNG", .kind = OutputKind::picture, .image_format = ImageFormat::png},
        {.name = "a.tiff", .kind = OutputKind::picture, .image_format = ImageFormat::tiff},
        {.name = "a.Jpeg", .kind = OutputKind::picture, .image_format = ImageFormat::jpeg, .lossy = true},
        {.name = "a.ppm", .kind = OutputKind::picture, .image_format = ImageFormat::pnm, .pnm_colour = true},
        {.name = "a.pgm", .kind = OutputKind::picture, .image_format = ImageFormat::pnm, .gray_only = true},
        {.name = "a.arr", .kind = OutputKind::picture, .image_format = ImageFormat::array, .gray_only = true},
        {.name = "x", .format = "tif", .kind = OutputKind::picture, .image_format = ImageFormat::tiff},
        {.name = "a.png", .format = "arr", .kind = OutputKind::picture, .image_format = ImageFormat::array, .gray_only = true},
        {.name = "slide.zoom", .kind = OutputKind::zoom},
        {.name = "x", .format = "zoom", .kind = OutputKind::zoom},
        {.name = "a.OME.tif", .kind = OutputKind::pyramid, .image_format = ImageFormat::tiff},
        {.name = "a.ome.tiff", .kind = OutputKind::pyramid, .image_format = ImageFormat::tiff},
        {.name = "a.home.tif", .kind = OutputKind::picture, .image_format = ImageFormat::tiff},
        {.name = "a.bmp", .kind = OutputKind::unknown},
        {.name = "png", .kind = OutputKind::unknown},
        {.name = "a.png.", .kind = OutputKind::unknown},
        {.name = "a.png", .format = "bmp", .kind = OutputKind::unknown},
        {.name = "a.png", .format = ".png", .kind = OutputKind::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " --format " + c.format);
        OutputChoice got = choose_output(c.name, c.format);
        EXPECT_EQ(got.kind, c.kind);
        // For an unknown kind the other fields are left unchecked.
        if (c.kind == OutputKind::unknown) continue;
        EXPECT_EQ(got.format, c.image_format);
        EXPECT_EQ(got.gray_only, c.gray_only);
        EXPECT_EQ(got.pnm_colour, c.pnm_colour);
        EXPECT_EQ(got.lossy, c.lossy);
    }
    EXPECT_EQ(output_endings(), ".png, .tif, .tiff, .jpg, .jpeg, .ppm, .pgm, .arr, .zoom, .ome.tif or .ome.tiff");
    // Passing false drops each leading dot, the spelling a format takes: "png" is accepted there,
    // ".png" is not.
    EXPECT_EQ(output_endings(false), "png, tif, tiff, jpg, jpeg, ppm, pgm, arr, zoom, ome.tif or ome.tiff");
}

}  // namespace
