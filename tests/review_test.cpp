// The review path's marks: the mask drawn by centremark's drawing code, reduced and widened for
// display, and painted only where it is set.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "marks/colour.h"
#include "marks/palette.h"
#include "review/marks.h"
#include "review/outlines.h"
#include "review/truth.h"
#include "review/view.h"

namespace {

// The plan of every centre, as a frame's rows give theirs.
MarkPlan plan_of(const std::vector<TableCentre>& centres, uint32_t width, uint32_t height, int32_t half_length,
                 bool centre_pixel) {
    // The rows chosen are the indices 0, 1, 2 and so on up to the last centre, so the plan sees
    // each centre once and in table order. With no centres the list is empty.
    std::vector<size_t> all(centres.size());
    std::iota(all.begin(), all.end(), size_t(0));
    return plan_marks(ChosenRows{centres, all}, width, height, half_length, centre_pixel);
}

using Picture = std::vector<std::string>;  // one string a row

// '.' unmarked, 'O' object outline, 'M' mark outline, '#' a comparison's glyph, '+' cross, '/' axis, 'o' centre pixel, whatever
// their colour index.
Picture render(const std::vector<Mark>& marks, uint32_t width) {
    Picture rows;
    // The marks lie row after row with no padding, so their count must be a multiple of `width`. A
    // short last row would be read past its end, and a width of 0 with marks present would loop
    // for ever.
    for (size_t at = 0; at < marks.size(); at += width) {
        std::string row;
        // The kind's number is the index into the string, so the order of the characters must
        // follow the values of MarkKind: 0 gives '.', 4 gives '+', 6 gives 'o'. known() is asked
        // first, so that a code that is no kind prints '?' instead of indexing past the string.
        for (size_t i = 0; i < width; ++i) row += marks[at + i].known() ? ".OM#+/o"[uint32_t(marks[at + i].kind())] : '?';
        rows.push_back(row);
    }
    return rows;
}

// The leading newline starts the picture on a line of its own in a failure message, which keeps
// its columns aligned with those of the expected picture.
std::string show(const Picture& p) {
    std::string s = "\n";
    for (const std::string& row : p) s += row + "\n";
    return s;
}

// Asks for all rows as a single band. The rows are counted in the written picture, so the end is
// view.height and not the height of the source.
std::vector<Mark> whole_view(const MarkPlan& plan, const View& view) {
    std::vector<Mark> marks;
    view_marks(plan, view, 0, view.height, marks);
    return marks;
}

// Each case runs from centres to plan to view to marks and is compared as text. A cross of
// half-length L covers L pixels before its centre and L - 1 after it: in the first case, with
// centre (4, 3) and L 2, it takes columns 2 to 5 and rows 1 to 4, while the axis at 90 degrees
// takes rows 2 to 5. Row 5 is therefore axis alone.
TEST(ReviewMarks, MaskKindsThicknessAndReduction) {
    const float nan = std::nanf("");
    const struct {
        const char* what;
        uint32_t width, height;
        int32_t half_length;
        std::vector<TableCentre> centres;
        bool centre_pixel;
        // A max_size of 0 keeps the size of the source. Otherwise it bounds the longer side of the
        // written picture, as 18 x 14 at 9 gives 9 x 7. The thickness counts pixels of the written
        // picture, after the reduction.
        uint32_t max_size, thickness;
        Picture expected;
        // Defaulted, so that only the cases about the ring around the marks need to name it.
        bool mark_outline = false;
    } cases[] = {
        {.what = "90 degrees: the axis shows below the cross, so a swap of 90 degrees is seen",
         .width = 9, .height = 7, .half_length = 2, .centres = {{4, 3, 90}}, .centre_pixel = false,
         .max_size = 0, .thickness = 1,
         .expected = {".........",
                      "....+....",
                      "..../....",
                      "..++/+...",
                      "..../....",
                      "..../....",
                      "........."}},
        {.what = "the centre pixel as a kind of its own; a NaN angle keeps the cross only",
         .width = 9, .height = 7, .half_length = 2, .centres = {{4.9f, 3.9f, nan}}, .centre_pixel = true,
         .max_size = 0, .thickness = 1,
         .expected = {".........",
                      "....+....",
                      "....+....",
                      "..++o+...",
                      "....+....",
                      ".........",
                      "........."}},
        {.what = "a centre outside the picture draws nothing, even where its bars would reach in",
         .width = 9, .height = 7, .half_length = 3, .centres = {{-1, 3, 0}, {9, 3, 0}, {4, 7, 90}},
         .centre_pixel = false, .max_size = 0, .thickness = 1,
         .expected = {".........",
                      ".........",
                      ".........",
                      ".........",
                      ".........",
                      ".........",
                      "........."}},
        {.what = "thickness 3 widens every mark by one pixel each way, the axis still over the cross",
         .width = 9, .height = 7, .half_length = 1, .centres = {{4, 3, 0}}, .centre_pixel = false,
         .max_size = 0, .thickness = 3,
         .expected = {".........",
                      "...+++...",
                      "..////...",
                      "..////...",
                      "..////...",
                      ".........",
                      "........."}},
        {.what = "thickness 2 widens toward larger rows and columns, clipped at the border",
         .width = 9, .height = 7, .half_length = 1, .centres = {{2, 2, nan}, {8, 6, nan}}, .centre_pixel = false,
         .max_size = 0, .thickness = 2,
         .expected = {".........",
                      "..++.....",
                      ".+++.....",
                      ".+++.....",
                      ".........",
                      "........+",
                      ".......++"}},
        {.what = "reduced 18 x 14 to 9 x 7: a 1-pixel mark shows in every pixel it covers",
         .width = 18, .height = 14, .half_length = 3, .centres = {{9, 7, 45}}, .centre_pixel = false,
         .max_size = 9, .thickness = 1,
         .expected = {".........",
                      ".........",
                      "....+....",
                      "...+//...",
                      "...//....",
                      ".........",
                      "........."}},
        {.what = "reduced 27 x 7 to 9 x 2: boxes of 3 x 3 and 3 x 4 rows, the highest kind wins",
         .width = 27, .height = 7, .half_length = 1, .centres = {{1, 1, 90}, {25, 5, nan}}, .centre_pixel = true,
         .max_size = 9, .thickness = 1,
         .expected = {"o........",
                      "........o"}},
        {.what = "each centre's own half-length; an invalid row draws nothing",
         .width = 9, .height = 7, .half_length = 1,
         .centres = {{.x = 2, .y = 3, .angle = nan, .half_length = 2}, {.x = 6, .y = 3, .angle = nan},
                     {.x = 4, .y = 1, .angle = 0, .invalid = true}},
         .centre_pixel = false, .max_size = 0, .thickness = 1,
         .expected = {".........",
                      "..+......",
                      "..+...+..",
                      "++++.++..",
                      "..+......",
                      ".........",
                      "........."}},
        {.what = "the mark outline: a ring of the 8-neighbourhood around every mark, under the marks",
         .width = 9, .height = 7, .half_length = 1, .centres = {{4, 3, 0}, {1, 0, nan}}, .centre_pixel = false,
         .max_size = 0, .thickness = 1,
         .expected = {"++M......",
                      "MMMMMM...",
                      "..MM+M...",
                      "..M//M...",
                      "..MMMM...",
                      ".........",
                      "........."},
         .mark_outline = true},
        {.what = "the mark outline after thickness and reduction: one pixel of the written picture",
         .width = 18, .height = 14, .half_length = 3, .centres = {{9, 7, nan}}, .centre_pixel = false,
         .max_size = 9, .thickness = 1,
         .expected = {".........",
                      "...MMM...",
                      "..MM+MM..",
                      "..M+++M..",
                      "..MM+MM..",
                      "...MMM...",
                      "........."},
         .mark_outline = true},
    };
    for (const auto& c : cases) {
        MarkPlan plan = plan_of(c.centres, c.width, c.height, c.half_length, c.centre_pixel);
        View view = make_view(c.width, c.height, c.max_size, c.thickness, c.mark_outline);
        // Rendered with the view's width, since a reduced picture has shorter rows than c.width:
        // 27 columns become 9.
        EXPECT_EQ(show(render(whole_view(plan, view), view.width)), show(c.expected)) << c.what;
    }
}

TEST(ReviewMarks, BandByBandGivesTheWholePictureMarks) {
    // Markers of every reach, some crossing many bands, some overlapping. At full size and thickness
    // 1 the marks are those of every cross and then every axis drawn whole into the picture; bands of 1 to 7 rows
    // at every thickness and reduction give what one band of the whole picture gives.
    std::vector<TableCentre> centres;
    // 61 and 47 are primes that do not divide the multipliers, so no two of the 40 centres share a
    // column or a row, and the remainders keep them all inside the picture. k = 1 gives (37, 23)
    // at 29 degrees, k = 2 gives (13, 46) at 58.
    for (int k = 0; k < 40; ++k)
        centres.push_back({float((k * 37) % 61), float((k * 23) % 47), float(k * 29 % 360)});
    // One upright axis in the middle. At half-length 30 its cross reaches from above row 0 to
    // below row 46, so it crosses all the bands.
    centres.push_back({30, 20, 90});
    for (int32_t L : {1, 5, 30}) {
        MarkPlan plan = plan_of(centres, 61, 47, L, false);
        std::vector<Mark> drawn(61 * 47);
        // The drawing code writes bytes, so the marks are lent to it as raw storage. This holds
        // only while a Mark is one byte wide: the span's length is the number of marks, used here
        // as the number of bytes.
        Pixels whole{{reinterpret_cast<uint8_t*>(drawn.data()), drawn.size()}, 61, 47};
        // The values written are set to mark codes, so what the drawing code leaves in the buffer
        // can be read back as marks of a kind.
        whole.cross_value = Mark(MarkKind::bar).code();
        whole.axis_value = Mark(MarkKind::axis).code();
        // All the crosses go in before the first axis, because what is drawn later covers what was
        // there. Drawing cross and axis centre by centre would let a later cross hide part of an
        // earlier axis, which is not the order the view keeps.
        for (const TableCentre& c : centres) {
            Marker m = marker_of(c.x, c.y, c.angle);
            draw_cross(whole, L, m.x, m.y);
        }
        for (const TableCentre& c : centres) {
            Marker m = marker_of(c.x, c.y, c.angle);
            draw_axis_line(whole, L, m.x, m.y, m.angle);
        }
        std::vector<Mark> marks = whole_view(plan, make_view(61, 47, 0, 1));
        // Compared as text, so a difference shows up as a picture. The text holds kinds only, so
        // colour indices play no part here.
        ASSERT_EQ(show(render(marks, 61)), show(render(drawn, 61))) << "L " << L;
        // And the marked pixels are exactly those centremark sets to 127.
        std::vector<uint8_t> centremark(61 * 47, 0);
        // The drawing call gets a copy, because the plan is used again below and must keep its own
        // markers as they are.
        std::vector<Marker> markers = plan.markers;
        draw_markers_in_band({centremark, 61, 47}, L, markers.data(), markers.size());
        // The kinds are left aside here: a pixel is either marked or not, and that has to agree
        // with the plain drawing pixel for pixel.
        for (size_t i = 0; i < marks.size(); ++i)
            ASSERT_EQ(marks[i].marked(), centremark[i] == kMarkValue) << "L " << L << ", pixel " << i;

        // Switched on only now, since the buffers drawn above hold no centre pixels and the
        // comparisons with them would fail. From here on the view is compared with itself.
        plan.centre_pixel = true;
        // 0 keeps the full 61 x 47. Neither 20 nor 7 divides 61, so the boxes of source columns
        // differ in size, and band edges fall between boxes of unequal extent.
        for (uint32_t max_size : {0u, 20u, 7u})
            for (uint32_t thickness : {1u, 2u, 5u}) {
                View view = make_view(61, 47, max_size, thickness);
                std::vector<Mark> one_band = whole_view(plan, view);
                for (uint32_t band_rows : {1u, 3u, 7u}) {
                    // `band` is reused from one call to the next and appended whole, so view_marks
                    // has to replace its contents. Marks left over from the band before would make
                    // the result too long.
                    std::vector<Mark> banded, band;
                    for (uint32_t row = 0; row < view.height; row += band_rows) {
                        // The end is clipped to the picture, as the rows need not divide evenly:
                        // 47 rows in bands of 7 end with the five rows 42 to 46.
                        view_marks(plan, view, row, std::min(view.height, row + band_rows), band);
                        banded.insert(banded.end(), band.begin(), band.end());
                    }
                    ASSERT_EQ(show(render(banded, view.width)), show(render(one_band, view.width)))
                        << "L " << L << ", max size " << max_size << ", thickness " << thickness << ", bands of "
                        << band_rows;
                }
            }
    }
}

// Rings as the detections reader keeps them: each a list of closed vertex lists.
std::shared_ptr<OutlinePlan> rings_of(const std::vector<std::vector<std::vector<Vertex>>>& objects,
                                      std::vector<Mark> values = {}, uint32_t keep_back = 1) {
    // The rings are flattened into three lists: all vertices in one run, the end of each ring in
    // that run, and the end of each object in the list of rings. Two objects of one ring each,
    // with 4 and 5 vertices, give ring_end {4, 9} and ring_of {0, 1, 2}.
    Detections d;
    // The leading 0 is the start of the first object. With it, object k owns the rings from
    // ring_of[k] up to, but not including, ring_of[k + 1], and the list is one longer than the
    // number of objects.
    d.ring_of.push_back(0);
    for (const auto& rings : objects) {
        for (const auto& ring : rings) {
            d.vertices.append(ring.begin(), ring.end());
            // Taken after the append, so it is a running total and not the length of this ring.
            d.ring_end.push_back(uint32_t(d.vertices.size()));
        }
        // Pushed even for an object without rings. Its entry then repeats the one before, which
        // keeps the later objects at their own index.
        d.ring_of.push_back(d.ring_end.size());
    }
    return ring_outlines(std::move(d), values, keep_back);
}

// A ring includes both ends of its segments: the first rectangle fills columns 2 to 8 and rows 1
// to 5. Where a mark and an outline meet the mark shows, as at (5, 1) for the cross and (5, 5) for
// the axis.
TEST(ReviewMarks, ObjectOutlinesUnderTheMarks) {
    const struct {
        const char* what;
        std::vector<std::vector<std::vector<Vertex>>> objects;
        std::vector<TableCentre> centres;
        uint32_t thickness;
        Picture expected;
    } cases[] = {
        {.what = "a rectangle's ring, closed, under the cross at its centre",
         .objects = {{{{2, 1}, {8, 1}, {8, 5}, {2, 5}, {2, 1}}}}, .centres = {{5, 3, 90}}, .thickness = 1,
         .expected = {"...........",
                      "..OOO+OOO..",
                      "..O../..O..",
                      "..O++/+.O..",
                      "..O../..O..",
                      "..OOO/OOO..",
                      "..........."}},
        {.what = "diagonal segments step as an axis line does, truncating; a ring cut by the edge",
         .objects = {{{{1, 1}, {4, 4}, {1, 4}, {1, 1}}}, {{{8, 2}, {12, 2}, {12, 6}, {8, 6}, {8, 2}}}},
         .centres = {}, .thickness = 1,
         .expected = {"...........",
                      ".O.........",
                      ".OO.....OOO",
                      ".O.O....O..",
                      ".OOOO...O..",
                      "........O..",
                      "........OOO"}},
        {.what = "widened with the marks, which stay over it",
         .objects = {{{{3, 3}, {7, 3}, {7, 3}, {3, 3}}}}, .centres = {{5, 1, 0}}, .thickness = 2,
         .expected = {".....++....",
                      ".../////...",
                      ".../////...",
                      "...OO++OO..",
                      "...OOOOOO..",
                      "...........",
                      "..........."}},
    };
    for (const auto& c : cases) {
        MarkPlan plan = plan_of(c.centres, 11, 7, 2, false);
        // Outlines are a part of the plan separate from the centres, so they are attached
        // afterwards. The whole picture is one band here, so no later band needs a ring again and
        // the default keep_back is enough.
        plan.outlines = rings_of(c.objects);
        View view = make_view(11, 7, 0, c.thickness);
        EXPECT_EQ(show(render(whole_view(plan, view), view.width)), show(c.expected)) << c.what;
    }
}

TEST(ReviewMarks, OutlinesBandByBandGiveTheWholePicture) {
    // Rings of every height, some far taller than a band, reduced and widened: bands of 1 to 7
    // rows give what one band gives, so no ring is let go while a later band still reaches it.
    std::vector<std::vector<std::vector<Vertex>>> objects;
    for (int k = 0; k < 30; ++k) {
        // The radius runs through 1 to 20, so triangles are up to 41 rows tall. Many reach outside
        // the picture, with negative coordinates too: k = 17 gives centre (19, 15) and radius 20,
        // with corners at (-1, -5), (39, 15) and (19, 35).
        int32_t x = (k * 37) % 61, y = (k * 23) % 47, r = 1 + (k * 7) % 20;
        objects.push_back({{{x - r, y - r}, {x + r, y}, {x, y + r}, {x - r, y - r}}});
    }
    for (uint32_t max_size : {0u, 20u, 7u})
        for (uint32_t thickness : {1u, 2u, 5u}) {
            View view = make_view(61, 47, max_size, thickness);
            // The most source rows that one written row can cover, which is the quotient rounded
            // up: 47 rows written as 15 give 61 / 15 = 4, and at full size it is 1.
            uint32_t per_row = (47 + view.height - 1) / view.height;
            // How far back rings are kept is counted in source rows, while the widening is counted
            // in written rows, hence the factor per_row. The 1 stands for the written row itself
            // and the 2 is a margin. With before() at 0 and 10 source rows a written row, this is
            // 12.
            uint32_t keep_back = (view.display.before() + 1) * per_row + 2;
            MarkPlan whole = plan_of({}, 61, 47, 3, false);
            whole.outlines = rings_of(objects, {}, keep_back);
            std::vector<Mark> one_band = whole_view(whole, view);
            for (uint32_t band_rows : {1u, 3u, 7u}) {
                // A new plan for each band height, since rings are let go as the bands move down.
                // Outlines already walked to the bottom could lack the rings that the top rows
                // need.
                MarkPlan plan = plan_of({}, 61, 47, 3, false);
                plan.outlines = rings_of(objects, {}, keep_back);
                std::vector<Mark> banded, band;
                for (uint32_t row = 0; row < view.height; row += band_rows) {
                    view_marks(plan, view, row, std::min(view.height, row + band_rows), band);
                    banded.insert(banded.end(), band.begin(), band.end());
                }
                ASSERT_EQ(show(render(banded, view.width)), show(render(one_band, view.width)))
                    << "max size " << max_size << ", thickness " << thickness << ", bands of " << band_rows;
            }
        }
}

// A comparison of predictions at `predicted` with truth objects at `truth`: prediction k matched
// with truth object pairs[k] (kUnmatched: an FP), the truth objects no prediction names FNs.
Comparison compared(const std::vector<std::pair<float, float>>& predicted, const std::vector<std::pair<float, float>>& truth,
                    const std::vector<int64_t>& pairs, Detections& predictions) {
    // The result holds the truth objects and the matching, while the predictions go to the
    // caller's `predictions`. That list must come in empty, because `pairs` counts predictions
    // from 0.
    Comparison c;
    // A NaN angle leaves a centre without an axis, so the glyphs are seen with crosses alone.
    for (auto [x, y] : predicted) predictions.items.push_back({x, y, std::nanf("")});
    for (auto [x, y] : truth) c.truth.items.push_back({x, y, std::nanf("")});
    c.matching.truth_of = pairs;
    // Starts with all truth objects unmatched, so those that no pair names stay so and become FNs.
    c.matching.prediction_of.assign(truth.size(), kUnmatched);
    // Builds the inverse of truth_of: pairs {0, kUnmatched} over two truth objects give
    // prediction_of {0, kUnmatched}. The test for >= 0 relies on kUnmatched being negative. Each
    // index must be below truth.size(), and if two predictions named one truth object the later
    // would replace the earlier.
    for (size_t k = 0; k < pairs.size(); ++k)
        if (pairs[k] >= 0) c.matching.prediction_of[size_t(pairs[k])] = int64_t(k);
    return c;
}

TEST(ReviewMarks, ComparisonGlyphs) {
    // A TP's cross alone, an FP's cross in a square, an FN's diamond at the truth's centre, each in
    // its colour; the squares and diamonds lie under the crosses.
    Detections predictions;
    // Prediction 0 at (4, 4) takes truth 0 at (4.5, 4), prediction 1 at (14, 4) has no partner,
    // and truth 1 at (24, 4) is named by nobody: one TP, one FP and one FN, far enough apart not
    // to overlap.
    Comparison c = compared({{4, 4}, {14, 4}}, {{4.5f, 4}, {24, 4}}, {0, kUnmatched}, predictions);
    TruthSettings colours;
    Palette palette;
    // Planning also fills the palette's classes, which start empty, so the colours can be checked
    // only after this call.
    MarkPlan plan = plan_compared(predictions, c, 30, 9, 3, false, colours, palette);
    View view = make_view(30, 9, 0, 1);
    std::vector<Mark> marks = whole_view(plan, view);
    // With half-length 3 the square and the diamond reach 3 pixels both ways, columns 11 to 17 and
    // 21 to 27, while a cross ends one pixel sooner on the right and below. That is why the right
    // side of the square stays whole beside the cross.
    EXPECT_EQ(show(render(marks, 30)), show({"..............................",
                                              "....+......###+###......#.....",
                                              "....+......#..+..#.....#.#....",
                                              "....+......#..+..#....#...#...",
                                              ".++++++....++++++#...#.....#..",
                                              "....+......#..+..#....#...#...",
                                              "....+......#..+..#.....#.#....",
                                              "...........#######......#.....",
                                              ".............................."}));
    // The order matters, because a mark's colour index counts from 1 into this list: 1 is the TP
    // colour, 2 the FP and 3 the FN. Index 0 means the colour of the kind itself.
    EXPECT_EQ(palette.classes, (std::vector<Rgb>{colours.tp, colours.fp, colours.fn}));
    // The text above cannot show colours, so single pixels are looked up as row * 30 + column: an
    // arm of the TP's cross, an arm of the FP's cross, the bottom side of its square, and the top
    // of the FN's diamond.
    EXPECT_EQ(mark_rgb(marks[4 * 30 + 2], palette), colours.tp);
    EXPECT_EQ(mark_rgb(marks[4 * 30 + 12], palette), colours.fp);
    EXPECT_EQ(mark_rgb(marks[7 * 30 + 12], palette), colours.fp);
    EXPECT_EQ(mark_rgb(marks[1 * 30 + 24], palette), colours.fn);
    // In a gray picture the shapes alone tell them apart: all are marks.
    std::vector<uint8_t> gray(marks.size(), 0);
    paint_gray(gray.data(), marks.data(), marks.size());
    // Column 12 of row 7 lies on the square and column 21 of row 4 is the diamond's left tip.
    // Unlike an object's outline, both are painted in gray.
    EXPECT_EQ(gray[7 * 30 + 12], kMarkValue);
    EXPECT_EQ(gray[4 * 30 + 21], kMarkValue);
    // Band by band, glyphs cut by a band's edge come out whole.
    for (uint32_t band_rows : {1u, 2u, 5u}) {
        std::vector<Mark> banded, band;
        for (uint32_t first = 0; first < 9; first += band_rows) {
            view_marks(plan, view, first, std::min(9u, first + band_rows), band);
            banded.insert(banded.end(), band.begin(), band.end());
        }
        EXPECT_EQ(show(render(banded, 30)), show(render(marks, 30))) << band_rows << " rows a band";
    }
}

// The longer side becomes max_size and the other follows in proportion, 8720 * 2000 / 10000 =
// 1744, but not below 1: 3 rows reduced a hundredfold still give one. In the last case the sides
// are the largest 32-bit values, so a product with the new size needs more than 32 bits.
TEST(ReviewMarks, ReductionKeepsTheAspectAndAtLeastOnePixel) {
    const struct {
        uint32_t width, height, max_size, out_width, out_height;
    } cases[] = {
        {.width = 10000, .height = 8720, .max_size = 2000, .out_width = 2000, .out_height = 1744},
        {.width = 8720, .height = 10000, .max_size = 1000, .out_width = 872, .out_height = 1000},
        {.width = 300, .height = 200, .max_size = 300, .out_width = 300, .out_height = 200},
        {.width = 300, .height = 200, .max_size = 0, .out_width = 300, .out_height = 200},
        {.width = 100000, .height = 3, .max_size = 1000, .out_width = 1000, .out_height = 1},
        // The size of a pyramid's level 2: both sides as the levels round them (1101 / 4 up to 276,
        // where the proportion would round to 275).
        {.width = 1500, .height = 1101, .max_size = 375, .out_width = 375, .out_height = 276},
        {.width = 4294967295u, .height = 4294967295u, .max_size = 3, .out_width = 3, .out_height = 3},
    };
    for (const auto& c : cases) {
        View v = make_view(c.width, c.height, c.max_size, 1);
        EXPECT_EQ(v.width, c.out_width) << c.width << " x " << c.height << " to " << c.max_size;
        EXPECT_EQ(v.height, c.out_height) << c.width << " x " << c.height << " to " << c.max_size;
        // The edge after the last written column must map to the edge of the source. If it fell
        // short, the last source columns would belong to no written pixel.
        EXPECT_EQ(v.source_column(v.width), c.width);
        EXPECT_EQ(v.source_row(v.height), c.height);
    }
}

TEST(ReviewMarks, ReducedPixelsAreTheRoundedAverageOfTheirBoxesOrAPyramidsLevel) {
    // Red 10 x + y, green 255, blue 5 in the last column, `width` x 3 to `max_size` wide.
    const struct {
        const char* what;
        uint32_t width, max_size, out_width;
        // How many times the picture is halved to reach the written size, or 0 where that size is
        // no pyramid level and each pixel averages one box.
        uint32_t halvings;
        std::vector<uint8_t> expected;
    } cases[] = {
        {.what = "7 x 3 to 3 x 1, no level's size: boxes of columns 0..1, 2..3 and 4..6, all three rows "
                 "(red 36 / 6, 156 / 6, 459 / 9; blue 15 / 9 rounds to 2)",
         .width = 7, .max_size = 3, .out_width = 3, .halvings = 0, .expected = {6, 255, 0, 26, 255, 0, 51, 255, 2}},
        {.what = "5 x 3 to 2 x 1, the size of level 2: halved twice, each time rounded (red 6 26 41 over "
                 "7 27 42, then 66 / 4 = 16.5 up to 17 where one box of columns 0..3 would give 16)",
         .width = 5, .max_size = 2, .out_width = 2, .halvings = 2, .expected = {17, 255, 0, 42, 255, 5}},
    };
    for (const auto& c : cases) {
        View view = make_view(c.width, 3, c.max_size, 1);
        ASSERT_EQ(view.width, c.out_width) << c.what;
        ASSERT_EQ(view.height, 1u) << c.what;
        EXPECT_EQ(view.halvings, c.halvings) << c.what;
        // The 3 is the number of bytes a pixel. With two halvings, 5 x 3 becomes 3 x 2 and then 2
        // x 1, and an odd last column or row is averaged without a partner: red 41 and 42 give
        // 41.5, up to 42, and the last column's blue stays 5.
        RowAverage average = start_average(view, 3);
        std::vector<uint8_t> out(size_t(view.width) * 3, 0);
        for (uint8_t y = 0; y < 3; ++y) {
            std::vector<uint8_t> row;
            for (uint8_t x = 0; x < c.width; ++x) {
                row.push_back(uint8_t(10 * x + y));
                row.push_back(255);
                row.push_back(x + 1u == c.width ? 5 : 0);
            }
            // Source rows are handed in from the top, and the return value tells when a written
            // row is complete. All three rows make up the single written row, so only y = 2 may
            // return true.
            EXPECT_EQ(add_source_row(average, row.data(), out.data()), y == 2) << c.what << ", row " << int(y);
        }
        // Read after the last row has been added, since the averages are final only once the
        // written row is complete.
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(ReviewMarks, PaintingChangesOnlyMarkedPixels) {
    // A colour index picks a class colour; one beyond the classes falls back to the kind's own.
    std::vector<Mark> marks = {Mark(), Mark(MarkKind::bar), Mark(MarkKind::axis), Mark(MarkKind::centre),
                               Mark(MarkKind::bar, 1), Mark(MarkKind::object_outline, 2), Mark(MarkKind::bar, 3)};
    // Seven pixels, so 21 bytes of RGB and 7 of gray. The gray ground of 40 differs from the mark
    // value 127, so an untouched pixel can be told from a painted one.
    std::vector<uint8_t> rgb(21, 127), gray(7, 40);
    Palette palette{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    // Two classes, so indices 1 and 2 pick them and index 3 is one too many: the last mark takes
    // the bar's own {1, 2, 3}.
    palette.classes = {{10, 11, 12}, {13, 14, 15}};
    paint_rgb(rgb.data(), marks.data(), marks.size(), palette);
    paint_gray(gray.data(), marks.data(), marks.size());
    EXPECT_EQ(rgb, (std::vector<uint8_t>{127, 127, 127, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 2, 3}));
    // A gray picture shows the markers alone: an object's outline is none, whatever its colour.
    EXPECT_EQ(gray, (std::vector<uint8_t>{40, 127, 127, 127, 127, 40, 127}));
}

// In the short form each digit is doubled, so #FFF is 255 three times. Names ignore case, and the
// whole text has to match: "redd" is refused although it begins with a known name.
TEST(ReviewColours, NamesAndHexOrAnError) {
    const struct {
        const char* text;
        bool ok;
        Rgb colour;
    } cases[] = {
        {"#ff8000", true, {255, 128, 0}}, {"#FFF", true, {255, 255, 255}}, {"Cyan", true, {0, 255, 255}},
        {"red", true, {255, 0, 0}},       {"#12345", false, {}},          {"#gg0000", false, {}},
        {"", false, {}},                  {"redd", false, {}},
    };
    for (const auto& c : cases) {
        // Starts at a colour that no case expects, so a parser that reports success without
        // storing a colour is caught.
        Rgb got{9, 9, 9};
        std::string error;
        EXPECT_EQ(parse_colour(c.text, got, error), c.ok) << c.text;
        // A refused text must yield a message that shows the accepted form. What `got` holds after
        // a refusal is left open.
        if (c.ok) EXPECT_EQ(got, c.colour) << c.text;
        else EXPECT_NE(error.find("#rrggbb"), std::string::npos) << error;
    }
}

}  // namespace
