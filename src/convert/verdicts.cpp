// arrayconv verdicts: several reviewers' verdict files of one review, merged into one.
#include <cstdio>
#include <memory>

#include "convert/common.h"
#include "verdicts/verdicts.h"

namespace {

// Filled by CLI11 during the parse. Both options are required, so verdicts() starts with at least
// one input and a named output.
struct VerdictsArgs {
    std::vector<std::string> inputs;
    std::string output;
};

// Everything is read and merged in memory before write_output is called, so a file that cannot be
// read or merged returns through fail() with the output untouched.
int verdicts(const VerdictsArgs& args) {
    for (const std::string& in : args.inputs)
        if (in == args.output) {
            std::fprintf(stderr, "arrayconv: verdicts: -o %s is one of the files to merge: give another name\n", in.c_str());
            return kExitUsage;
        }
    std::vector<VerdictFile> files(args.inputs.size());
    std::string error;
    for (size_t i = 0; i < files.size(); ++i)
        if (!read_verdicts(args.inputs[i], files[i], error)) return fail(args.inputs[i], error);
    MergedVerdicts merged;
    if (!merge_verdicts(files, merged, error)) return fail("verdicts", error);
    int status = write_output(args.output, [&](OutputFile& out, std::string&) {
        return output_write(out, reinterpret_cast<const uint8_t*>(merged.csv.data()), merged.csv.size());
    });
    // Printed only once the output is written. A null name means there is no agreement to report,
    // and the merge still succeeds.
    if (status == kExitOk && merged.agreement.name) std::printf("%s\n", agreement_line(merged.agreement).c_str());
    return status;
}

}  // namespace

void add_verdicts(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("verdicts", "Reviewers' verdict files of one .zoom review merged: each reviewer's verdict, the majority, and their agreement (Cohen's kappa for two, Fleiss' for more)");
    // CLI11 fills these fields after this function has returned; the callback's copy of the
    // shared_ptr keeps them alive. `status` is held by reference and must outlive the parse.
    auto args = std::make_shared<VerdictsArgs>();
    cmd->add_option("FILES", args->inputs, "the verdicts files the review page exported, one a reviewer")->required();
    cmd->add_option("-o,--output", args->output, "the merged file (CSV)")->required();
    cmd->footer(
        "\nEach detection's row gives the majority verdict (a tie is unsure), the majority new class, the\n"
        "notes and the reviewers, then one column verdict_NAME a reviewer. The agreement is measured over the\n"
        "detections every reviewer judged. One file merged alone gives back its own columns.\n"
        "Exit status: 0 merged, 1 a bad file (nothing written), 2 wrong usage.\n");
    cmd->callback([&status, args] { status = verdicts(*args); });
}
