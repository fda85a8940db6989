// vok: objects of the storage service from the command line, on the
// library's public API; plus a local emulator of the service and a demo.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "CommandLine.h"
#include "Commands.h"
#include "Interrupts.h"
#include "demo/DemoRun.h"
#include "vok/VOKLog.h"

namespace {

using namespace vok::tools;

const char* const kFooter =
    "Credentials: the key id from --access-key or VOK_ACCESS_KEY_ID, the secret from\n"
    "VOK_SECRET_ACCESS_KEY or the file named by --secret-file (never from a flag).\n"
    "The host id comes from --host, else VOK_HOST, else localhost:9000 (vok serve's default).\n"
    "Exit status: 0 done, 1 failed (one line says why), 2 usage error, 130 interrupted.";

std::string usageOf(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands()) return sub->help("vok");
  return app.help();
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

  GlobalOptions global;
  const char* envHost = std::getenv("VOK_HOST");
  global.host = envHost != nullptr && *envHost ? envHost : "localhost:9000";
  // Later options win, so a script's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--host", global.host, "Service host id, HOST or HOST:PORT")
      ->capture_default_str();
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

  PutOptions put;
  CLI::App* putCmd = app.add_subcommand("put", "Upload FILE as the object BUCKET/KEY");
  putCmd->add_option("FILE", put.file, "Local file")->required();
  putCmd->add_option("BUCKET/KEY", put.target, "Where to store it")->required();
  putCmd->add_option("--content-type", put.contentType,
                     "Content-Type (default: guessed from the file name)");
  putCmd->add_option("--meta", put.meta,
                     "User metadata NAME=VALUE, sent as x-vok-meta-NAME (repeatable)");
  CLI::Option* resumable = putCmd->add_flag(
      "--resumable", put.resumable,
      "Multipart upload that a later run of the same command continues (default from 8 MiB)");
  CLI::Option* plain =
      putCmd->add_flag("--no-resumable", put.noResumable, "One request, whatever the size");
  resumable->excludes(plain);

  GetOptions get;
  CLI::App* getCmd = app.add_subcommand("get", "Download BUCKET/KEY into FILE (\"-\": stdout)");
  getCmd->add_option("BUCKET/KEY", get.source, "The object")->required();
  getCmd->add_option("FILE", get.file, "Local file or folder; written whole or not at all")
      ->required();
  getCmd->add_option("--range", get.range, "Only bytes FIRST-LAST (inclusive, from 0)");

  StatOptions stat;
  CLI::App* statCmd = app.add_subcommand("stat", "Show the metadata of BUCKET/KEY");
  statCmd->add_option("BUCKET/KEY", stat.target, "The object")->required();
  statCmd->add_flag("--json", stat.json, "As JSON");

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
  serveCmd->add_option("--tls-cert", serve.tlsCert, "Serve TLS with this certificate chain (PEM)")
      ->check(CLI::ExistingFile);
  serveCmd->add_option("--tls-key", serve.tlsKey, "The private key of --tls-cert (PEM)")
      ->check(CLI::ExistingFile);
  serveCmd
      ->add_option("--endpoint-host", serve.endpointHost,
                   "Host name the service answers to: BUCKET.NAME, or NAME/BUCKET in path style")
      ->capture_default_str();
  serveCmd->add_option("--bucket", serve.buckets,
                       "NAME=private|public-read|public-read-write (repeatable); other buckets "
                       "are made on first use with the --acl level");

  CLI::App* demoCmd = app.add_subcommand(
      "demo", "A round trip of every operation against an emulator inside this process");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "vok: " << e.what() << "\n\n" << usageOf(app);
    return kExitUsage;
  }
  global.aclGiven = acl->count() > 0;

  try {
    if (putCmd->parsed()) return runPut(global, put);
    if (getCmd->parsed()) return runGet(global, get);
    if (statCmd->parsed()) return runStat(global, stat);
    if (cpCmd->parsed()) return runCopy(global, copy);
    if (rmCmd->parsed()) return runRemove(global, remove);
    if (urlCmd->parsed()) return runUrl(global, url);
    if (serveCmd->parsed()) return runServe(global, serve);
    if (demoCmd->parsed()) {
      VOKLog::enableLog(global.verbose);
      return vok::demo::runDemo(std::cout);
    }
  } catch (const UsageError& e) {
    std::cerr << "vok: " << e.what() << "\n\n" << usageOf(app);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "vok: " << e.what() << "\n";
    return kExitFailure;
  }
  std::cerr << usageOf(app);
  return kExitUsage;
}
