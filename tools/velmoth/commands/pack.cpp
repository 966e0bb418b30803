// pack: files stored under their base names in a new archive.
#include <stdio.h>

#include <map>
#include <memory>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "names/entry_names.h"
#include "output/file_io.h"
#include "names/name_args.h"
#include "commands/pack_files.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

ExitCode ExitCodeOf(const PackFailure& failure) {
    switch (failure.kind) {
        case PackFailure::kNone: break;
        case PackFailure::kRefused: return kExitRefused;
        case PackFailure::kFile: return kExitFile;
        case PackFailure::kExists: return kExitExists;
    }
    return kExitOk;
}

}  // namespace

ExitCode RunPack(Reporter& reporter, const PackOptions& options) {
    FirstFailure failures;
    auto fail_pack = [&](const PackFailure& failure) {
        failures.Note(reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason));
    };

    std::vector<PackInput> inputs;
    std::map<std::string, std::string> taken;  // folded name -> file
    size_t image_count = 0;
    for (const std::string& file : options.files) {
        PackInput input;
        PackFailure failure;
        std::string note;
        const std::string base = BaseName(file);
        std::string name, why;
        if (!EntryNameBytes(*options.charset, base, &name, &why)) {
            failures.Note(reporter.Fail(kExitRefused, file, why));
            continue;
        }
        if (!PlanInput(file, name, options.images, &input, &note, &failure)) {
            fail_pack(failure);
            continue;
        }
        // Lookups by name reach only the first of equal names; the module
        // folds the bytes, second bytes of double-byte characters included.
        auto [it, fresh] = taken.emplace(FoldCase(name), file);
        if (!fresh) {
            failures.Note(reporter.Fail(kExitRefused, file, "entry name '" + ReadUtf8(base).Shown() +
                                                                "' is already used by " + it->second));
            continue;
        }
        if (!note.empty()) reporter.Report(file, note);
        image_count += input.image ? 1 : 0;
        inputs.push_back(input);
    }
    if (failures.failed()) return failures.status();
    PackFailure failure;
    if (!WriteArchive(options.output, inputs, options.force, &failure)) {
        fail_pack(failure);
        return failures.status();
    }
    Print("%s: %zu %s, %zu %s\n", options.output.c_str(), inputs.size(), inputs.size() == 1 ? "entry" : "entries",
           image_count, image_count == 1 ? "image" : "images");
    return kExitOk;
}

Command AddPack(CLI::App& app) {
    auto options = std::make_shared<PackOptions>();
    Command command;
    CLI::App* pack = command.line =
        app.add_subcommand("pack", "write an archive of FILEs, named by their base names");
    pack->add_option("-o,--output", options->output, "the archive to write")->required();
    pack->add_option("FILE", options->files, "files to store")->required();
    pack->add_flag("--images", options->images,
                   "store uncompressed 24-bit bitmaps (bottom-up or top-down) and PNGs as image\n"
                   "entries; a PNG that would lose something (translucent pixels, 16-bit samples\n"
                   "that do not reduce exactly) is refused");
    pack->add_flag("-f,--force", options->force, "overwrite an existing archive");
    pack->footer("Entry names are the files' names written in --charset, at most 15 bytes, and\n"
                 "must be plain file names. The archive is written under a temporary name and\n"
                 "renamed when complete.");
    command.writes_files = true;
    command.uses_module = false;  // it writes the format itself
    command.run = [options](const CommandContext& context) {
        options->charset = &context.charset;
        return RunPack(context.reporter, *options);
    };
    return command;
}

}  // namespace velmoth_tool
