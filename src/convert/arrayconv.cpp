#include "convert/arrayconv.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/common.h"
#include "platform/pool.h"
#include "platform/version.h"

namespace {

const char kFooter[] =
    "\n"
    "An output is replaced only once it is complete: after an error it is left as\n"
    "it was. Exit status: 0 success, 1 failure, 2 wrong usage (mark: 3 some centres\n"
    "outside the picture or rows skipped).\n"
    "\n"
    "A picture and its table of detections to a review picture, in one command:\n"
    "  arrayconv mark photo.png centres.csv review.png\n"
    "\n"
    "The same by centremark's own steps, through array files:\n"
    "  arrayconv image-to-array photo.png photo.arr\n"
    "  arrayconv centres-to-array centres.csv centres.arr\n"
    "  centremark x 2 1 ./ 12 photo.arr centres.arr marked.arr </dev/null\n"
    "  arrayconv array-to-image --highlight marked.arr marked.png\n"
    "\n"
    "'arrayconv COMMAND --help' describes one command.\n";

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; row
    // and column 0 are pure insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap costs one edit instead of two: for "mrak" and "mark", d[3][3] becomes d[1][1]
            // + 1 = 1, and the equal last letters keep the total at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "" when the first argument is a command or an option; else the message naming it and the
// nearest command.
std::string unknown_command(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return "";
    std::string word = argv[1], nearest;
    size_t best = SIZE_MAX;
    // The filter that accepts everything matters: without one, CLI11 returns only the commands
    // already parsed, and none are yet.
    for (const CLI::App* cmd : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (cmd->get_name() == word) return "";
        size_t d = distance(word, cmd->get_name());
        // The strict comparison keeps the earlier command on a tie.
        if (d < best) best = d, nearest = cmd->get_name();
    }
    return "'" + word + "' is not a command; the nearest is '" + nearest + "' (arrayconv --help lists them)";
}

// The option of `cmd` nearest to `word` ("--colur-by"), as "--colour-by".
std::string nearest_option(const CLI::App& cmd, const std::string& word) {
    std::string name = word.substr(0, word.find('=')), nearest;
    size_t best = SIZE_MAX;
    for (const CLI::Option* opt : cmd.get_options()) {
        for (const std::string& l : opt->get_lnames())
            if (size_t d = distance(name, "--" + l); d < best) best = d, nearest = "--" + l;
        for (const std::string& s : opt->get_snames())
            if (size_t d = distance(name, "-" + s); d < best) best = d, nearest = "-" + s;
    }
    // A word that is near none is no typo of one.
    return best <= std::max<size_t>(2, name.size() / 3) ? nearest : "";
}

// Every repeatable option takes one value an occurrence: CLI11 lets a vector option take the
// arguments that follow it up to the next option, paths among them. Applied to every command's
// options once they are all added, so a repeatable option added later is covered without a word.
void one_value_an_occurrence(CLI::App& app) {
    for (CLI::App* cmd : app.get_subcommands([](CLI::App*) { return true; }))
        for (CLI::Option* opt : cmd->get_options([](CLI::Option* o) { return o->nonpositional(); }))
            if (opt->get_items_expected_max() > 1 || opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll)
                opt->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

int run_arrayconv(int argc, char** argv) {
    CLI::App app("Review pictures of detections (arrayconv mark), and conversions between centremark's array files and ordinary images and text.", "arrayconv");
    app.set_version_flag("--version", std::string("arrayconv (centremark) ") + centremark_version());
    app.require_subcommand(1);
    int status = kExitOk;
    add_mark(app, status);
    add_image_to_array(app, status);
    add_array_to_image(app, status);
    add_centres_to_array(app, status);
    add_array_to_centres(app, status);
    add_info(app, status);
    add_verdicts(app, status);
    app.footer(kFooter);  // after the commands, which would inherit it
    one_value_an_occurrence(app);
    if (std::string why = unknown_command(app, argc, argv); !why.empty()) {
        std::fprintf(stderr, "arrayconv: %s\n", why.c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The help of the command that was being parsed, when there was one.
        std::string help = "arrayconv --help", why = e.what();
        for (const CLI::App* cmd : app.get_subcommands()) {
            help = "arrayconv " + cmd->get_name() + " --help";
            // An option's typo: the nearest option, as for commands.
            if (dynamic_cast<const CLI::ExtrasError*>(&e))
                for (const std::string& extra : cmd->remaining())
                    if (extra.size() > 1 && extra[0] == '-') {
                        std::string nearest = nearest_option(*cmd, extra);
                        why = "'" + extra + "' is not an option of " + cmd->get_name() +
                              (nearest.empty() ? "" : "; the nearest is '" + nearest + "'");
                        break;
                    }
        }
        std::fprintf(stderr, "arrayconv: %s\nTry '%s'.\n", why.c_str(), help.c_str());
        return kExitUsage;
    } catch (...) {  // a command's failure that nothing below caught: status 1, never an abort
        std::fprintf(stderr, "arrayconv: %s\n", exception_text(std::current_exception()).c_str());
        return kExitFailed;
    }
    return status;
}
