// vok: objects of the storage service from the command line, on the
// library's public API; plus a local emulator of the service and a demo.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string_view>

#include "CommandLine.h"
#include "Commands.h"
#include "Interrupts.h"
#include "SettingSources.h"
#include "demo/DemoRun.h"
#include "vok/VOKLog.h"

namespace {

using namespace vok::tools;

const char* const kFooter =
    "Credentials: the key id from --access-key or VOK_ACCESS_KEY_ID, the secret from\n"
    "VOK_SECRET_ACCESS_KEY or the file named by --secret-file (never from a flag).\n"
    "The host id comes from --host, else VOK_HOST, else localhost:9000 (vok serve's default).\n"
    "Settings may also come from a profile of $XDG_CONFIG_HOME/vok/config (~/.config/vok/config):\n"
    "[NAME] sections of host, access-key, secret-file, secret (only in a file only its owner\n"
    "reads), https, ca-file, path-style, acl, service-profile, signature, region,\n"
    "part-size, parts-in-flight; chosen with --profile or VOK_PROFILE, else [default].\n"
    "With --service-profile s3 also AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,\n"
    "AWS_REGION (AWS_DEFAULT_REGION), AWS_ENDPOINT_URL and the profiles of ~/.aws/credentials\n"
    "and ~/.aws/config (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, AWS_PROFILE).\n"
    "First wins: flags; the --profile named; VOK_* variables; AWS_* variables; [default].\n"
    "Exit status: 0 done, 1 failed (one line says why), 2 usage error, 130 interrupted.";

// A flag that would carry the secret itself: refused before anything else
// looks at the command line, with a line that never holds its value (nor
// the flag's own "=VALUE"), since flags show in process lists and shell
// histories.
bool isSecretFlag(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.rfind("secret", 0) == 0 && name != "secret-file";
}

// The (innermost) subcommand the command line chose, else the program.
CLI::App* chosen(CLI::App& app) {
  CLI::App* command = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (CLI::App* sub : command->get_subcommands()) {
      command = sub;
      deeper = true;
      break;
    }
  }
  return command;
}

// "vok", "vok get", "vok uploads abort".
std::string commandName(CLI::App* command) {
  std::string name = command->get_name();
  for (CLI::App* up = command->get_parent(); up != nullptr; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return name;
}

std::string usageLine(CLI::App& app, CLI::App* command) {
  const std::string help =
      command == &app ? app.help() : command->help(commandName(command->get_parent()));
  const auto at = help.find("Usage:");
  if (at == std::string::npos) return "Usage: vok [OPTIONS] COMMAND";
  return help.substr(at, help.find('\n', at) - at);
}

int usageError(CLI::App& app, const std::string& reason) {
  CLI::App* command = chosen(app);
  const std::string name = commandName(command);
  std::cerr << "vok: " << reason << "\n"
            << usageLine(app, command) << "\n"
            << "Run \"" << name << " --help\" for more.\n";
  return kExitUsage;
}

// Whether an unknown option may be named in a message: "--colour", "-c";
// anything else ("-Qz7x...", "--Qz7x...") may be a secret typed in the
// wrong place.
bool nameable(std::string_view option) {
  const bool twoDashes = option.rfind("--", 0) == 0;
  const std::string_view name = option.substr(twoDashes ? 2 : 1);
  if (!twoDashes) {
    return name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])) != 0;
  }
  return !name.empty() && name.size() <= 32 && name.front() >= 'a' && name.front() <= 'z' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// What the command line holds that nothing took. Flags are named (without
// any "=VALUE") when they read as flags; operands are only counted, since
// one may be a secret typed in the wrong place.
std::optional<std::string> leftOver(CLI::App& app) {
  const std::vector<std::string> extras = app.remaining(true);
  if (extras.empty()) return std::nullopt;
  std::size_t operands = 0;
  for (const std::string& extra : extras) {
    if (extra.size() > 1 && extra.front() == '-') {
      const std::string option = extra.substr(0, extra.find('='));
      return nameable(option) ? "unknown option " + option
                              : std::string("an unknown option (not repeated here)");
    }
    ++operands;
  }
  if (chosen(app) == &app) return std::string("the first operand names no command (see --help)");
  return std::to_string(operands) + " operand" + (operands == 1 ? "" : "s") + " more than \"" +
         commandName(chosen(app)).substr(4) + "\" takes (not repeated here)";
}

// CLI11's message without any value given as --NAME=VALUE, which it quotes
// for a flag given a value or a value that does not convert: the value may
// be the secret, typed where a flag was meant.
std::string withoutValues(std::string message, int argc, char** argv) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    if (arg.size() < 2 || arg.front() != '-' || eq == std::string_view::npos) continue;
    const std::string value(arg.substr(eq + 1));
    // Shorter values would match words of the message itself.
    if (value.size() < 4) continue;
    constexpr std::string_view kHidden = "(not repeated)";
    for (auto at = message.find(value); at != std::string::npos;
         at = message.find(value, at + kHidden.size())) {
      message.replace(at, value.size(), kHidden);
    }
  }
  return message;
}

std::string noCommand(CLI::App& app) {
  if (!app.remaining().empty()) return "the first operand names no command (see --help)";
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    names += " " + sub->get_name();
  }
  return "a command is required, one of:" + names;
}

// The program's own options, as its help lists them, for the help of each
// subcommand: they may stand before or after the subcommand's name. Those
// the subcommand has of its own (serve's --signature) are left out: after
// its name, its own is the one that counts.
std::string globalOptionsText(CLI::App& app, const CLI::App& sub) {
  const std::string help = app.help();
  const auto start = help.find("Options:\n");
  const auto end = help.find("\nSubcommands:");
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string text;
  std::string_view block(help);
  block = block.substr(start + 9, end - start - 9);
  while (!block.empty()) {
    const std::string_view line = block.substr(0, block.find('\n'));
    block.remove_prefix(std::min(block.size(), line.size() + 1));
    if (line.find("--help") != std::string_view::npos ||
        line.find("--version") != std::string_view::npos || line.empty()) {
      continue;
    }
    const auto name = line.find("--");
    if (name != std::string_view::npos) {
      const std::string flag(line.substr(name, line.find_first_of(" =", name) - name));
      if (sub.get_option_no_throw(flag) != nullptr) continue;
    }
    text += std::string(line) + "\n";
  }
  return "Global options (before or after the command):\n" + text;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the library or the emulator starts a thread.
  blockTerminationSignals();

  CLI::App app{"Objects in buckets of the storage service, from the command line."};
  app.name("vok");
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  // Left-over arguments are reported by leftOver(), which never repeats an
  // operand; CLI11's own message would.
  app.allow_extras();
  app.set_version_flag("--version", std::string("vok ") + VOK_VERSION);

  GlobalOptions global;
  // Later options win, so a script's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--host", global.host,
                 "Service host id, HOST or HOST:PORT (else $VOK_HOST, else localhost:9000)");
  CLI::Option* acl =
      app.add_option("--acl", global.acl,
                     "Bucket access level: private (every request signed), public-read "
                     "(reads unsigned) or public-read-write (nothing signed)")
          ->capture_default_str();
  app.add_option("--access-key", global.accessKey, "Access key id (else $VOK_ACCESS_KEY_ID)");
  app.add_option("--secret-file", global.secretFile,
                 "File holding the secret access key (else $VOK_SECRET_ACCESS_KEY)");
  app.add_flag("--verbose", global.verbose, "The library's debug log on standard error");
  app.add_flag("--https", global.https,
               "Use https://, verifying the service's certificate (peer and host name)");
  app.add_option("--ca-file", global.caFile,
                 "PEM file of CA certificates to trust instead of the system's (with --https)")
      ->check(CLI::ExistingFile);
  app.add_flag("--path-style", global.pathStyle,
               "Address objects as HOST/BUCKET/KEY, for stores without bucket host names");
  app.add_option("--service-profile", global.serviceProfile,
                 "The store's names: vok (this service) or s3 (S3-style stores: x-amz- headers, "
                 "AWS signatures, the AWS_* variables and shared files of S3 tools)")
      ->capture_default_str();
  app.add_option("--signature", global.signature,
                 "How requests are signed: v2 (the six-string token) or v4 (Signature Version 4; "
                 "the default with --service-profile s3)");
  app.add_option("--region", global.region, "Region of V4 signatures (default us-east-1)");
  app.add_option("--part-size", global.partSize,
                 "Part size of resumable uploads, e.g. 8MiB (default: 256KiB, or 8MiB with "
                 "--service-profile s3)");
  app.add_option("--parts-in-flight", global.partsInFlight,
                 "Parts of a resumable upload on the wire at once, 1 to 16")
      ->capture_default_str();
  app.add_option("--profile", global.profile,
                 "Profile of the config file (or, with --service-profile s3, of the shared "
                 "files of S3 tools) to use; its settings beat the environment's");

  PutOptions put;
  CLI::App* putCmd = app.add_subcommand(
      "put", "Upload FILE as the object BUCKET/KEY (BUCKET/PREFIX/: under the file's name)");
  putCmd->add_option("FILE", put.file, "Local file; \"-\": standard input")->required();
  putCmd->add_option("BUCKET/KEY", put.target, "Where to store it")->required();
  putCmd->add_option("--content-type", put.contentType,
                     "Content-Type (default: from the file name's extension, /etc/mime.types)");
  putCmd->add_option("--meta", put.meta,
                     "User metadata NAME=VALUE, sent as x-vok-meta-NAME (x-amz-meta-NAME with "
                     "--service-profile s3; repeatable)");
  CLI::Option* resumable = putCmd->add_flag(
      "--resumable", put.resumable,
      "Multipart upload that a later run of the same command continues (default from 8 MiB)");
  CLI::Option* plain =
      putCmd->add_flag("--no-resumable", put.noResumable, "One request, whatever the size");
  resumable->excludes(plain);
  putCmd->add_flag("-r,--recursive", put.recursive,
                   "FILE is a folder: each file in it (and below) goes to BUCKET/KEY/PATH, "
                   "unless the object there has the same size and MD5");
  putCmd->add_option("--jobs", put.jobs, "Transfers at once, with -r (1 to 16)")
      ->capture_default_str();

  GetOptions get;
  CLI::App* getCmd = app.add_subcommand("get", "Download BUCKET/KEY into FILE (\"-\": stdout)");
  getCmd->add_option("BUCKET/KEY", get.source, "The object")->required();
  getCmd->add_option("FILE", get.file, "Local file or folder; written whole or not at all")
      ->required();
  getCmd->add_option("--range", get.range,
                     "Only bytes FIRST-LAST (inclusive, from 0), FIRST- (to the end) or -COUNT "
                     "(the last COUNT)");
  getCmd
      ->add_option("--ranges", get.ranges,
                   "Ranges of the object fetched at once into FILE, each on its own "
                   "connection (1 to 16; with more than 1, an object over 8 MiB comes in "
                   "8 MiB ranges)")
      ->capture_default_str();
  getCmd->add_flag("--no-resumable", get.noResumable,
                   "Keep nothing to resume from (by default a download to a file keeps its "
                   "finished 8 MiB ranges, and the same command run again fetches only the rest)");
  getCmd->add_flag("--no-verify", get.noVerify,
                   "Skip the end check of the file against the object's MD5 (its ETag or MD5 "
                   "metadata); kept ranges are checked still");
  getCmd->add_flag("-r,--recursive", get.recursive,
                   "BUCKET/KEY is a prefix, FILE a folder: each object under it goes to "
                   "FILE/REST, unless the file there has the same size and MD5");
  getCmd->add_option("--jobs", get.jobs, "Transfers at once, with -r (1 to 16)")
      ->capture_default_str();

  StatOptions stat;
  CLI::App* statCmd = app.add_subcommand("stat", "Show the metadata of BUCKET/KEY");
  statCmd->add_option("BUCKET/KEY", stat.target, "The object")->required();
  statCmd->add_flag("--json", stat.json, "As JSON");

  ListOptions list;
  CLI::App* lsCmd = app.add_subcommand(
      "ls", "List the objects under BUCKET[/PREFIX], one folder at a time (\"/\" ends a folder)");
  lsCmd->add_option("BUCKET[/PREFIX]", list.target, "The bucket, or a key prefix in it")
      ->required();
  lsCmd->add_flag("-l,--long", list.longForm, "Size, date (UTC) and ETag before each key");
  lsCmd->add_flag("-r,--recursive", list.recursive, "Every key under the prefix");
  lsCmd->add_flag("--json", list.json, "As JSON");

  UploadsOptions uploads;
  CLI::App* uploadsCmd = app.add_subcommand(
      "uploads",
      "List the unfinished multipart uploads under BUCKET[/PREFIX] (each costs storage)");
  uploadsCmd->add_option("BUCKET[/PREFIX]", uploads.target, "The bucket, or a key prefix in it");
  uploadsCmd->add_flag("--json", uploads.json, "As JSON");
  AbortOptions abort;
  CLI::App* abortCmd = uploadsCmd->add_subcommand(
      "abort", "Abort the unfinished upload UPLOAD_ID of BUCKET/KEY (without an id: all of them)");
  abortCmd->add_option("BUCKET/KEY", abort.target, "The key of the upload")->required();
  abortCmd->add_option("UPLOAD_ID", abort.uploadId, "The upload, as vok uploads lists it");

  CopyOptions copy;
  CLI::App* cpCmd = app.add_subcommand("cp", "Copy an object inside the service");
  cpCmd->add_option("SRC_BUCKET/KEY", copy.source, "The object to copy")->required();
  cpCmd->add_option("BUCKET/KEY", copy.target, "The copy")->required();

  RemoveOptions remove;
  CLI::App* rmCmd = app.add_subcommand("rm", "Delete BUCKET/KEY");
  rmCmd->add_option("BUCKET/KEY", remove.target, "The object")->required();

  UrlOptions url;
  CLI::App* urlCmd = app.add_subcommand(
      "url", "Print the object's URL: signed and expiring for a private bucket, else plain");
  urlCmd->add_option("BUCKET/KEY", url.target, "The object")->required();
  urlCmd->add_option("--expires", url.expires, "Seconds the signed URL stays valid")
      ->capture_default_str();

  ServeOptions serve;
  CLI::App* serveCmd = app.add_subcommand(
      "serve", "Run the local emulator of the service in the foreground (Ctrl-C stops it)");
  serveCmd->add_option("--bind", serve.bind, "Address to listen on")->capture_default_str();
  serveCmd->add_option("--port", serve.port, "Port; 0 picks a free one")->capture_default_str();
  serveCmd->add_option("--data-dir", serve.dataDir,
                       "Keep objects and unfinished uploads in this folder across restarts");
  serveCmd->add_option(
      "--fault", serve.faults,
      "Inject a fault (repeatable): e.g. status=503,code=SlowDown,count=100,every=2 "
      "or reset-after=1048576,method=GET");
  serveCmd
      ->add_option("--max-memory", serve.maxMemory,
                   "Without --data-dir: most bytes of objects kept in memory (0: no limit); a "
                   "write beyond it gets a 503 reply")
      ->capture_default_str();
  serveCmd->add_option("--tls-cert", serve.tlsCert, "Serve TLS with this certificate chain (PEM)")
      ->check(CLI::ExistingFile);
  serveCmd->add_option("--tls-key", serve.tlsKey, "The private key of --tls-cert (PEM)")
      ->check(CLI::ExistingFile);
  serveCmd
      ->add_option("--endpoint-host", serve.endpointHost,
                   "Host name the service answers to: BUCKET.NAME, or NAME/BUCKET in path style")
      ->capture_default_str();
  serveCmd
      ->add_option("--signature", serve.signature,
                   "Signatures accepted: v2 (the six-string form), v4 or any")
      ->capture_default_str();
  serveCmd->add_option("--region", serve.region, "The region Signature V4 scopes must name")
      ->capture_default_str();
  serveCmd->add_option("--bucket", serve.buckets,
                       "NAME=private|public-read|public-read-write (repeatable); other buckets "
                       "are made on first use with the --acl level");
  serveCmd->add_flag("--auto-create-buckets", serve.autoCreateBuckets,
                     "With --service-profile s3: make buckets on first use too, not only by "
                     "CreateBucket");
  serveCmd
      ->add_option("--min-part-size", serve.minPartSize,
                   "With --service-profile s3: the smallest part of a multipart upload but the "
                   "last (EntityTooSmall below it)")
      ->capture_default_str();

  CLI::App* demoCmd = app.add_subcommand(
      "demo", "A round trip of every operation against an emulator inside this process");

  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    sub->footer(globalOptionsText(app, *sub));
  }
  abortCmd->footer(globalOptionsText(app, *abortCmd));

  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (isSecretFlag(argv[i])) {
      return usageError(app,
                        "a secret is never taken from the command line, where process lists "
                        "show it: set VOK_SECRET_ACCESS_KEY or name a file with --secret-file");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    if (chosen(app) == &app) return usageError(app, noCommand(app));
    return usageError(app, withoutValues(e.what(), argc, argv));
  }
  if (const auto extra = leftOver(app)) return usageError(app, *extra);
  global.aclGiven = acl->count() > 0;
  try {
    resolveSettings([&](const std::string& flag) { return app.get_option(flag)->count() > 0; },
                    global);
  } catch (const UsageError& e) {
    return usageError(app, e.what());
  }

  try {
    if (putCmd->parsed()) return put.recursive ? runPutTree(global, put) : runPut(global, put);
    if (getCmd->parsed()) return get.recursive ? runGetTree(global, get) : runGet(global, get);
    if (statCmd->parsed()) return runStat(global, stat);
    if (lsCmd->parsed()) return runList(global, list);
    if (abortCmd->parsed()) return runAbortUpload(global, abort);
    if (uploadsCmd->parsed()) {
      if (uploads.target.empty()) throw UsageError("uploads wants BUCKET[/PREFIX]");
      return runUploads(global, uploads);
    }
    if (cpCmd->parsed()) return runCopy(global, copy);
    if (rmCmd->parsed()) return runRemove(global, remove);
    if (urlCmd->parsed()) return runUrl(global, url);
    if (serveCmd->parsed()) return runServe(global, serve);
    if (demoCmd->parsed()) {
      VOKLog::enableLog(global.verbose);
      return vok::demo::runDemo(std::cout);
    }
  } catch (const UsageError& e) {
    return usageError(app, e.what());
  } catch (const std::exception& e) {
    std::cerr << "vok: " << e.what() << "\n";
    return kExitFailure;
  }
  return usageError(app, noCommand(app));
}
