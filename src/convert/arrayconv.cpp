#include "convert/arrayconv.h"

#include <cstdio>

#include "convert/common.h"
#include "platform/pool.h"

#ifndef CENTREMARK_VERSION
#define CENTREMARK_VERSION "unknown"
#endif

namespace {

const char kFooter[] =
    "\n"
    "An output is replaced only once it is complete: after an error it is left as\n"
    "it was. Exit status: 0 success, 1 failure, 2 wrong usage.\n"
    "\n"
    "Example, from a PNG to a marked PNG:\n"
    "  arrayconv image-to-array photo.png photo.arr\n"
    "  arrayconv centres-to-array centres.csv centres.arr\n"
    "  centremark x 2 1 ./ 12 photo.arr centres.arr marked.arr </dev/null\n"
    "  arrayconv array-to-image --highlight marked.arr marked.png\n"
    "\n"
    "'arrayconv COMMAND --help' describes one command.\n";

}  // namespace

int run_arrayconv(int argc, char** argv) {
    CLI::App app("Converts between centremark's array files and ordinary images and text.", "arrayconv");
    app.set_version_flag("--version", "arrayconv (centremark) " CENTREMARK_VERSION);
    app.require_subcommand(1);
    int status = kExitOk;
    add_image_to_array(app, status);
    add_array_to_image(app, status);
    add_centres_to_array(app, status);
    add_array_to_centres(app, status);
    add_info(app, status);
    add_mark(app, status);
    app.footer(kFooter);  // after the commands, which would inherit it
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "arrayconv: %s\nTry 'arrayconv --help'.\n", e.what());
        return kExitUsage;
    } catch (...) {  // a command's failure that nothing below caught: status 1, never an abort
        std::fprintf(stderr, "arrayconv: %s\n", exception_text(std::current_exception()).c_str());
        return kExitFailed;
    }
    return status;
}
