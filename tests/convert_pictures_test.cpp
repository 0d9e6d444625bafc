// arrayconv's commands on pictures of every format: array-to-image to each output and back,
// image-to-array's options and note, info on pictures, and the refusal of centres files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arrayfile/arrayfile.h"
#include "convert/arrayconv.h"
#include "convert_support.h"
#include "image_files.h"
#include "imageio/image.h"
#include "picture_dir.h"

namespace {

using namespace pictures;
using convert_support::arrayconv;
using convert_support::array_file;

// 40 x 30 pixels: smooth, so that JPEG stays near, with a few of value 127 (the marks).
Bytes marked_picture() {
    // The gradient runs from 60 to 60 + 78 + 29 = 167 and passes through 127 by itself, for
    // instance in row 1 at column 33 (60 + 66 + 1). Marks therefore have to be recognised by
    // value, not by their place in row 15.
    Bytes data(40 * 30);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(60 + (i % 40) * 2 + (i / 40));
    for (size_t x = 5; x < 35; ++x) data[15 * 40 + x] = 127;
    return array_file({40, 30, 1, 1}, data);
}

using Pictures = PictureDir;

// Every output format and option, read back by image-to-array: lossless ones give the pixels
// back, JPEG near them; with --highlight the marks come back as the gray of red (54).
TEST_F(Pictures, ArrayToEveryFormatAndBack) {
    // `tolerance` is the largest difference allowed per pixel after the round trip, 0 meaning
    // exact. `channels` is what the written picture must hold: .ppm gives RGB even without
    // --highlight, and --highlight gives RGB in every format tried here, since red cannot be
    // stored as gray.
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* out;
        ImageFormat format;
        uint32_t channels;
        int tolerance;
    } cases[] = {
        {"png", {}, "o.png", ImageFormat::png, kGray, 0},
        {"tif", {}, "o.tif", ImageFormat::tiff, kGray, 0},
        {"tiled tif", {"--tiled"}, "o.TIFF", ImageFormat::tiff, kGray, 0},
        {"pgm", {}, "o.pgm", ImageFormat::pnm, kGray, 0},
        {"ppm", {}, "o.ppm", ImageFormat::pnm, kRgb, 0},
        {"jpg", {}, "o.jpg", ImageFormat::jpeg, kGray, 12},
        {"jpeg at 100", {"--quality", "100"}, "o.jpeg", ImageFormat::jpeg, kGray, 2},
        {"highlighted png", {"--highlight"}, "h.png", ImageFormat::png, kRgb, 0},
        {"highlighted tif", {"--highlight", "--tiled"}, "h.tif", ImageFormat::tiff, kRgb, 0},
        {"highlighted ppm", {"--highlight"}, "h.ppm", ImageFormat::pnm, kRgb, 0},
        {"highlighted jpg", {"--highlight"}, "h.jpg", ImageFormat::jpeg, kRgb, 24},
    };
    const Bytes original = marked_picture();
    write_file(at("a.arr"), original);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"array-to-image"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Options go between the command and its two paths.
        args.insert(args.end(), {at("a.arr"), at(c.out)});
        ASSERT_EQ(arrayconv(args), 0);
        std::string error;
        auto r = open_image(at(c.out), {}, error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->info().format, c.format);
        EXPECT_EQ(r->info().channels, c.channels);
        ASSERT_EQ(arrayconv({"image-to-array", at(c.out), at("back.arr")}), 0);
        Bytes back = read_file(at("back.arr"));
        // The same size is expected for RGB outputs too, because image-to-array brings them back
        // to one byte per pixel. It also lets the loop below use one index for both files.
        ASSERT_EQ(back.size(), original.size());
        // This looks at the first option alone, so a case that highlights must list --highlight
        // before anything else.
        const bool highlighted = c.options.size() > 0 && c.options[0] == "--highlight";
        for (size_t i = kHeaderBytes; i < back.size(); ++i) {
            // A highlighted pixel of 127 was written as red and cannot return as 127, while its
            // neighbour of 126 was written as a gray and must return as 126.
            int expected = highlighted && original[i] == 127 ? 54 : original[i];
            ASSERT_NEAR(back[i], expected, c.tolerance) << "pixel " << i - kHeaderBytes;
        }
    }
}

TEST_F(Pictures, ArrayToImageRefusesACentresFile) {
    // extent1 7 is 3 x 2 + 1, and the data is a 4-byte count followed by two records of 12 bytes.
    Bytes centres = array_file({7, 1, 1, 4}, Bytes(4 + 24));
    // Without this the count would read as 0, which asks for extent1 1, and the file would not be
    // a valid centres file at all.
    store_f32le(centres.data() + kHeaderBytes, 2.0f);
    write_file(at("c.arr"), centres);
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"array-to-image", at("c.arr"), at("c.png")}), 1);
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("a centres file (2 records), not an image file"), std::string::npos) << message;
    // The refusal has to come before the output is created, or a failed run would leave a picture
    // behind.
    EXPECT_FALSE(std::filesystem::exists(at("c.png")));
}

// A 12-bit camera picture in a 16-bit PGM: dark under the default, with one line that says so;
// stretched under --range auto or fixed limits, without it.
TEST_F(Pictures, ImageToArrayRangesAndTheNote) {
    Bytes pgm = text_bytes("P5\n4 1\n65535\n");
    // A largest value above 255 means two bytes per sample in a PGM, the high byte first, unlike
    // the little-endian array files.
    for (uint16_t v : {0, 1024, 2048, 4095}) pgm.insert(pgm.end(), {uint8_t(v >> 8), uint8_t(v)});
    write_file(at("camera.pgm"), pgm);
    const struct {
        std::vector<std::string> options;
        Bytes pixels;
        // Results are rounded to the nearest. Over the full range 4095 x 255 / 65535 is 15.9, so
        // 16; under auto 1024 x 255 / 4095 is 63.8, so 64. With 0:2048, 1024 lands on 127.5 and
        // gives 128, and 4095 lies above the upper limit and is held at 255.
        const char* note;  // nullptr: nothing on standard error
    } cases[] = {
        {{}, {0, 4, 8, 16}, "camera.pgm: the samples span only 0..4095 of 0..65535"},
        {{"--range", "auto"}, {0, 64, 128, 255}, nullptr},
        {{"--range", "0:2048"}, {0, 128, 255, 255}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {"image-to-array"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {at("camera.pgm"), at("out.arr")});
        testing::internal::CaptureStderr();
        ASSERT_EQ(arrayconv(args), 0);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(at("out.arr")), array_file({4, 1, 1, 1}, c.pixels));
        if (c.note) {
            EXPECT_NE(message.find(c.note), std::string::npos) << message;
            // One newline means the note is a single line with nothing else printed beside it.
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        } else {
            EXPECT_EQ(message, "");
        }
    }
    // Limits in the wrong order, a range that is no range and a negative page are errors of usage
    // and exit with 2; a file that cannot be used exits with 1, as in the page test below.
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"--range", "4095:0"}, {"--range", "bright"}, {"--page", "-1"}}) {
        std::vector<std::string> args = {"image-to-array"};
        args.insert(args.end(), wrong.begin(), wrong.end());
        args.insert(args.end(), {at("camera.pgm"), at("x.arr")});
        testing::internal::CaptureStderr();
        EXPECT_EQ(arrayconv(args), 2) << testing::PrintToString(wrong);
        // The text is not checked, but the capture must be ended before the next pass starts
        // another one.
        testing::internal::GetCapturedStderr();
    }
}

// Pages count from 0, so a file of three has pages 0 to 2 and page 3 is the first one refused. The
// pages differ in size, which lets the header alone tell which one was read: page 2 is 35 x 25.
TEST_F(Pictures, ImageToArrayReadsTheAskedPage) {
    ASSERT_TRUE(write_tiff(at("pages.tif"), {.name = "pages", .pages = 3}));
    ASSERT_EQ(arrayconv({"image-to-array", "--page", "2", at("pages.tif"), at("p2.arr")}), 0);
    ArrayHeader h = decode_header(read_file(at("p2.arr")).data(), kHeaderBytes);
    EXPECT_EQ(h.extent1, 37 - 2);  // page p is (37 - p) x (23 + p)
    EXPECT_EQ(h.extent2, 23 + 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"image-to-array", "--page", "3", at("pages.tif"), at("p3.arr")}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("there is no page 3: the file holds 3"), std::string::npos);
    // A format with a single picture follows the same rule: page 0 exists and page 1 is refused
    // with the same message, not ignored.
    write_file(at("one.pgm"), write_pnm('5', 255, 3, 2));
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"image-to-array", "--page", "1", at("one.pgm"), at("p.arr")}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("there is no page 1: the file holds 1"), std::string::npos);
}

// info names the format of a picture from its first bytes, whatever its name.
TEST_F(Pictures, InfoOnPictures) {
    write_file(at("photo.arr"), write_jpeg({.name = "progressive", .progressive = true}));
    ASSERT_TRUE(write_tiff(at("scan"), {.name = "tiles", .bits = 16, .compression = COMPRESSION_LZW, .tiled = true, .pages = 2}));
    write_file(at("plain.pgm"), write_pnm('2', 4095, 5, 4));
    // "P5" without white space after it is no PNM: an array file, here an invalid one.
    write_file(at("image.arr"), array_file({uint16_t('P' | '5' << 8), 1, 1, 0}, {}));
    // The array file's extent1 is its first two bytes read low byte first: 'P' is 80 and '5' is
    // 53, so 80 + 53 x 256 = 13648. Its status is 1 because it is valid neither as an image nor as
    // a centres file, though the report is still printed.
    const struct {
        const char* name;
        const char* lines[3];
        int status;
    } cases[] = {
        {"photo.arr", {"  format        JPEG, progressive, YCbCr\n", "  size          37 x 23 pixels\n", "  samples       RGB, 8-bit\n"}, 0},
        {"scan", {"  format        TIFF, tiles of 16 x 16, LZW, 1 x 16-bit\n", "  samples       gray, 16-bit\n", "  pages         2\n"}, 0},
        {"plain.pgm", {"  format        PNM, P2 (ASCII)\n", "  size          5 x 4 pixels\n", "  samples       gray, 16-bit (largest value 4095)\n"}, 0},
        {"image.arr", {"  extent1       13648\n", "  image file    not valid", "  centres file  not valid"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(arrayconv({"info", at(c.name)}), c.status);
        std::string report = testing::internal::GetCapturedStdout();
        // The expected pieces may stand anywhere in the report. Those ending in a newline also fix
        // where their line ends; the two "not valid" ones leave open what follows.
        for (const char* line : c.lines) EXPECT_NE(report.find(line), std::string::npos) << report;
    }
    // The eight signature bytes are complete, so the file is taken for a PNG, but it stops two
    // bytes into the first chunk's length. The complaint is then about a broken PNG, not an
    // unknown file.
    write_file(at("cut.png"), Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"info", at("cut.png")}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cut.png: not a usable PNG: the file ends early"), std::string::npos);
}

}  // namespace
