// Every form of mark refuses, before anything runs, an output that is one of its inputs or another
// output: the same file through links, "./" and ".." is the same file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "picture_dir.h"

namespace fs = std::filesystem;

namespace {

// Fixture that runs the real program through a shell in a scratch folder, so the tests judge it by
// exit status, standard error and the files left behind. Names in `args` are therefore relative to
// that folder, while the test's own file calls go through `at`.
class MarkOverlap : public PictureDir {
public:
    // arrayconv mark with `args` in the test's folder; the exit status, standard error in `errors`.
    int mark(const std::string& args, std::string& errors) {
        // `args` is pasted in unquoted, so a case can carry its own redirection: with `- --format
        // png >> a.pgm` the shell opens a.pgm as standard output before the program starts.
        std::string command = "cd " + dir.string() + " && " + ARRAYCONV_BIN + " mark -q " + args + " 2> errors.txt";
        int status = std::system(command.c_str());
        std::ifstream in(at("errors.txt"));
        errors.assign(std::istreambuf_iterator<char>(in), {});
        fs::remove(at("errors.txt"));
        // `std::system` returns a wait status, not an exit code. A shell that did not exit
        // normally gives -1, which matches neither the 0 nor the 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a later `mark` reads it. An existing file is replaced.
    void text(const std::string& name, const std::string& content) { std::ofstream(at(name), std::ios::binary) << content; }
};

TEST_F(MarkOverlap, RefusedBeforeAnythingRuns) {
    // A 6 x 4 gray picture, its table, and a table named as a picture.
    text("a.pgm", "P5\n6 4\n255\n" + std::string(24, '\x50'));
    text("a.csv", "x,y,angle\n2,2,0\n");
    text("t.png", "x,y,angle\n2,2,0\n");
    // The link stores the text "a.pgm", which is resolved from the link's own folder; the hard
    // link below is a second name for the same file, which no clean-up of the path could reveal.
    fs::create_symlink("a.pgm", at("link.pgm"));
    fs::create_hard_link(at("a.pgm"), at("hard.pgm"));
    // `sub` has to exist for `sub/../a.pgm` to resolve; the `new/..` case covers a folder that
    // does not.
    fs::create_directories(at("sub"));
    // Both rows lead to x.pgm, which does not exist yet, so there is no file on disk to compare
    // and the paths themselves have to be matched.
    text("rows.csv", "image,centres,output\na.pgm,a.csv,x.pgm\na.pgm,a.csv,./sub/../x.pgm\n");
    text("self.csv", "image,centres,output\na.pgm,a.csv,./a.pgm\n");
    // The first row's output is the second row's input, a clash that shows only when the rows are
    // checked together.
    text("cross.csv", "image,centres,output\na.pgm,a.csv,b.pgm\nb.pgm,a.csv,c.pgm\n");
    text("b.pgm", "P5\n6 4\n255\n" + std::string(24, '\x60'));
    text("jobs.pgm", "image,centres,output\na.pgm,a.csv,jobs.pgm\n");
    text("inside.csv", "image,centres,output\na.pgm,a.csv,z1.zoom\nb.pgm,a.csv,z1.zoom/x.png\n");
    // Here the row inside comes before the row that names the folder `f/`, the reverse of
    // inside.csv, so the check can't depend on row order.
    text("inside_frames.csv", "image,centres,output\na.pgm,a.csv,sub/../f/x.png\nb.pgm,a.csv,f/\n");
    const struct {
        const char* what;
        std::string args, message;
    } cases[] = {
        {"the picture itself", "a.pgm a.csv a.pgm", "a.pgm (the review of a.pgm) would replace a.pgm (a picture)"},
        {"the picture through ./", "a.pgm a.csv ./a.pgm", "./a.pgm (the review of a.pgm) would replace a.pgm"},
        {"the picture through a link", "a.pgm a.csv link.pgm", "link.pgm (the review of a.pgm) would replace a.pgm"},
        {"the picture through a hard link", "a.pgm a.csv hard.pgm", "hard.pgm (the review of a.pgm) would replace a.pgm"},
        {"the picture through ..", "a.pgm a.csv sub/../a.pgm", "would replace a.pgm (a picture)"},
        {"the table", "a.pgm t.png t.png", "t.png (the review of a.pgm) would replace t.png (the table of a.pgm)"},
        {"the report on the table", "a.pgm a.csv o.png --report a.csv",
         "a.csv (the report of a.pgm) would replace a.csv (the table of a.pgm)"},
        {"the report on the picture", "a.pgm a.csv o.png --report ./a.pgm", "./a.pgm (the report of a.pgm) would replace"},
        {"the report on the review, both new", "a.pgm a.csv o.png --report sub/../o.png",
         "o.png (the review of a.pgm) and sub/../o.png (the report of a.pgm) are one file"},
        {"a manifest row on its own picture", "--manifest self.csv", "./a.pgm (the review of a.pgm) would replace a.pgm"},
        {"two manifest rows on one new file", "--manifest rows.csv",
         "x.pgm (the review of a.pgm) and ./sub/../x.pgm (the review of a.pgm) are one file"},
        {"a manifest row on another row's picture", "--manifest cross.csv",
         "b.pgm (the review of a.pgm) would replace b.pgm (a picture)"},
        {"a manifest row on the manifest", "--manifest jobs.pgm", "jobs.pgm (the review of a.pgm) would replace jobs.pgm (the manifest)"},
        {"a manifest row inside another row's .zoom", "--manifest inside.csv",
         "z1.zoom/x.png (the review of b.pgm) would be written inside z1.zoom (the review of a.pgm)"},
        {"a manifest row inside another row's frames", "--manifest inside_frames.csv",
         "sub/../f/x.png (the review of a.pgm) would be written inside f/ (the review of b.pgm)"},
        {"the report inside the .zoom", "a.pgm a.csv z2.zoom --report z2.zoom/r.csv",
         "z2.zoom/r.csv (the report of a.pgm) would be written inside z2.zoom (the review of a.pgm)"},
        {"a folder on its pictures", "--out-dir . --format pgm a.pgm", "./a.pgm (the review of a.pgm) would replace a.pgm"},
        {"a new folder leading back", "--out-dir new/.. --format pgm a.pgm", "new/../a.pgm (the review of a.pgm) would replace"},
        {"standard output appended to the picture", "a.pgm a.csv - --format png >> a.pgm",
         "- (the review of a.pgm) would replace a.pgm (a picture)"},
        {"standard output and the report", "a.pgm a.csv - --format png --report - > /dev/null",
         "- (the review of a.pgm) and - (the report of a.pgm) are one file"},
    };
    // The cases share one folder that is not reset, so each must leave it untouched for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string errors;
        EXPECT_EQ(mark(c.args, errors), 2) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        // Status and message alone would not show that nothing was written, so the picture is
        // compared byte for byte and the new outputs must be absent.
        std::ifstream picture(at("a.pgm"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(picture), {}), "P5\n6 4\n255\n" + std::string(24, '\x50'));
        for (const char* output : {"o.png", "x.pgm", "c.pgm", "z1.zoom", "z2.zoom", "f"}) EXPECT_FALSE(fs::exists(at(output))) << output;
    }
    // A folder output holding an input: its own earlier review's folder, the picture copied in.
    std::string errors;
    // An assertion that stops the test, since the steps below need the r.zoom folder this run
    // makes.
    ASSERT_EQ(mark("a.pgm a.csv r.zoom", errors), 0) << errors;
    // The input now lies inside the folder to be replaced, so replacing r.zoom would delete the
    // picture being read.
    fs::copy_file(at("a.pgm"), at("r.zoom/a.pgm"));
    EXPECT_EQ(mark("r.zoom/a.pgm a.csv r.zoom", errors), 2) << errors;
    EXPECT_NE(errors.find("r.zoom (the review of r.zoom/a.pgm) would replace the folder that holds r.zoom/a.pgm"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(fs::exists(at("r.zoom/a.pgm")));
    // Apart, the same outputs are written.
    EXPECT_EQ(mark("a.pgm a.csv o.png --report o.csv", errors), 0) << errors;
    // Two rows may share an input: both use a.csv here, and only the outputs have to differ.
    text("fine.csv", "image,centres,output\na.pgm,a.csv,x.pgm\nb.pgm,a.csv,c.pgm\n");
    EXPECT_EQ(mark("--manifest fine.csv", errors), 0) << errors;
}

}  // namespace
