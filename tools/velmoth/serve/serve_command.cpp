// serve: the archives' entries as a gallery page in a browser, over HTTP
// on this machine alone unless --bind says otherwise.
#include <memory>
#include <string>
#include <vector>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "serve/gallery.h"
#include "serve/http_server.h"
#include "serve/random_token.h"

namespace velmoth_tool {

namespace {

// What the user said; the charset is the global option's.
struct ServeOptions {
    std::vector<std::string> archives;
    uint16_t port = 0;
    std::string bind = "127.0.0.1";
    std::vector<std::string> allow_hosts;
    size_t cache_size = 256u << 20;        // bytes of thumbnails and PNGs kept
    // The shift is done in size_t: 1 << 30 is 1073741824 bytes.
    size_t open_memory = size_t{1} << 30;  // bytes requests being answered may hold, one alone aside
};

// Lists every archive before it listens, so one that cannot be added ends the command before an
// address is printed. Serve blocks until an interrupt and joins its threads before it returns,
// which lets them use the local gallery by reference.
ExitCode RunServe(const CommandContext& context, const ServeOptions& options) {
    Gallery gallery(*context.module, context.charset, options.cache_size, options.open_memory);
    for (const std::string& archive : options.archives) {
        ExitCode status = gallery.Add(archive, context.reporter.Shown(archive), context.reporter);
        // Add has already told the failure through the reporter; only its status is passed on.
        if (status != kExitOk) return status;
    }
    // Belongs after the last Add and before Serve, whose threads then answer from the gallery.
    gallery.Finish();
    ServerSettings settings;
    settings.bind = options.bind;
    settings.port = options.port;
    settings.allow_hosts = options.allow_hosts;
    std::string why;
    // Without a token nothing may be served: a request without the cookie yields an empty string,
    // and SameSecret would find that equal to an empty token.
    if (!MakeRandomToken(&settings.token, &why)) return context.reporter.Fail(kExitFile, "serve", why);
    if (!Serve(gallery, settings, &why)) return context.reporter.Fail(kExitFile, "serve", why);
    return kExitOk;
}

}  // namespace

Command AddServe(CLI::App& app) {
    Command command;
    const auto options = Register<ServeOptions>(
        app, &command, "serve", "show the archives' images and entries in a web browser, until interrupted");
    CLI::App* serve = command.line;
    AddArchives(serve, options->archives);
    // With 0 the system picks the port, and Listen reads it back for the printed address, the Host
    // names and the cookie's name.
    serve->add_option("--port", options->port, "the TCP port to listen on (default 0: a free one)")
        ->type_name("N");
    serve
        ->add_option("--bind", options->bind,
                     "the IP address to listen on (default 127.0.0.1, this machine alone; another\n"
                     "address lets every machine that reaches it ask for the page's address)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // A validator accepts by returning an empty string; any other string is its error
                // message. Listen parses the address the same way, so a name such as localhost is
                // refused here, before any archive is read.
                return IsIpAddress(text) ? std::string() : "'" + text + "' is not an IP address";
            },
            ""))
        ->type_name("ADDRESS");
    // On port 8080 the name box.lan is taken as box.lan:8080. A name with a colon is also taken as
    // it stands, for a browser that comes by another port.
    AddRepeatedOption(serve, "--allow-host", options->allow_hosts,
                      "a name the browser may reach the server by, beside 127.0.0.1, localhost,\n"
                      "[::1] and the --bind address (repeat for more)",
                      "NAME");
    // default_str sets only the text the help shows. The value in force is the initializer in
    // ServeOptions, so the two must change together, here and for --open-memory.
    serve
        ->add_option("--cache-size", options->cache_size,
                     "memory for the thumbnails and PNGs kept for reuse (e.g. 64MiB; 0: none)")
        ->type_name("SIZE")
        ->transform(SizeValue())
        ->default_str("256MiB");
    serve
        ->add_option("--open-memory", options->open_memory,
                     "memory for the entries being sent: a request that would pass it gets\n"
                     "503, unless no other is being answered (e.g. 512MiB)")
        ->type_name("SIZE")
        ->transform(SizeValue())
        ->default_str("1GiB");
    serve->footer(
        "Prints one address to open, with a secret token; the first request with it\n"
        "sets a cookie, and every other request needs that cookie. The page shows\n"
        "each archive's images as thumbnails and its other entries in a table, with\n"
        "a filter and sorting; an image opens at full size (arrow keys: the previous\n"
        "and next, Escape: close), a text entry as text. Every entry downloads as\n"
        "extract writes it, under extract's file name; entries extract refuses are\n"
        "shown with the reason and never served. A replaced archive gets 409.\n"
        "Status 6 also when the address cannot be listened on.");
    command.archives = ArchivesIn(options, &options->archives);
    // The fields bound above are filled when the command line is parsed, after this function has
    // returned, so the lambda keeps its own copy of `options` and reads them when it runs.
    command.run = [options](const CommandContext& context) { return RunServe(context, *options); };
    return command;
}

}  // namespace velmoth_tool
