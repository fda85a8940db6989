#include "OptionTable.h"

namespace vok::tools {

std::string programSummary() {
  return "Objects in buckets of the storage service, from the command line.";
}

std::string programFooter() {
  return "Credentials: the key id from --access-key or VOK_ACCESS_KEY_ID, the secret from\n"
         "VOK_SECRET_ACCESS_KEY or the file named by --secret-file (never from a flag).\n"
         "The host id comes from --host, else VOK_HOST, else localhost:9000 (vok serve's "
         "default).\n"
         "Settings may also come from a profile of $XDG_CONFIG_HOME/vok/config "
         "(~/.config/vok/config):\n"
         "[NAME] sections of host, access-key, secret-file, secret (only in a file only its "
         "owner\n"
         "reads), https, ca-file, path-style, acl, service-profile, signature, region,\n"
         "part-size, parts-in-flight; chosen with --profile or VOK_PROFILE, else [default].\n"
         "With --service-profile s3 also AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, "
         "AWS_SESSION_TOKEN,\n"
         "AWS_REGION (AWS_DEFAULT_REGION), AWS_ENDPOINT_URL and the profiles of "
         "~/.aws/credentials\n"
         "and ~/.aws/config (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, AWS_PROFILE).\n"
         "First wins: flags; the --profile named; VOK_* variables; AWS_* variables; [default].\n"
         "Exit status: 0 done, 1 failed (one line says why), 2 usage error, 130 interrupted.";
}

std::vector<CommandDef> commandTable() {
  return {
      {"put", "Upload FILE as the object BUCKET/KEY (BUCKET/PREFIX/: under the file's name)"},
      {"get", "Download BUCKET/KEY into FILE (\"-\": stdout)"},
      {"sync",
       "Make DST hold what SRC holds: a folder and BUCKET/PREFIX either way, or two prefixes "
       "(copied inside the service); each side is listed once"},
      {"stat", "Show the metadata of BUCKET/KEY"},
      {"ls",
       "List the objects under BUCKET[/PREFIX], one folder at a time (\"/\" ends a folder); "
       "without BUCKET, the buckets (S3-style stores)"},
      {"uploads",
       "List the unfinished multipart uploads under BUCKET[/PREFIX] (each costs storage)"},
      {"uploads abort",
       "Abort the unfinished upload UPLOAD_ID of BUCKET/KEY (without an id: all of them)"},
      {"cp", "Copy an object inside the service (BUCKET/PREFIX/: under the source's name)"},
      {"mv", "Move an object inside the service: copy, check the copy, delete the source"},
      {"rm", "Delete BUCKET/KEY, or with -r every object under BUCKET/PREFIX"},
      {"mb", "Make the bucket BUCKET (S3-style stores)"},
      {"rb", "Remove the empty bucket BUCKET (S3-style stores)"},
      {"url", "Print the object's URL: signed and expiring for a private bucket, else plain"},
      {"serve", "Run the local emulator of the service in the foreground (Ctrl-C stops it)"},
      {"demo", "A round trip of every operation against an emulator inside this process"},
      {"completion", "Print the shell completion script for bash or zsh"},
      {"manpage", ""},
  };
}

namespace {

std::vector<OptionDef> globalOptions(GlobalOptions& g) {
  return {
      {"", "--host", "Service host id, HOST or HOST:PORT (else $VOK_HOST, else localhost:9000)",
       &g.host},
      {"", "--acl",
       "Bucket access level: private (every request signed), public-read (reads unsigned) or "
       "public-read-write (nothing signed)",
       &g.acl, kShowDefault},
      {"", "--access-key", "Access key id (else $VOK_ACCESS_KEY_ID)", &g.accessKey},
      {"", "--secret-file", "File holding the secret access key (else $VOK_SECRET_ACCESS_KEY)",
       &g.secretFile},
      {"", "--verbose", "The library's debug log on standard error", &g.verbose},
      {"", "--quiet", "No progress and no status lines; errors are written all the same", &g.quiet},
      {"", "--https", "Use https://, verifying the service's certificate (peer and host name)",
       &g.https},
      {"", "--ca-file",
       "PEM file of CA certificates to trust instead of the system's (with --https)", &g.caFile,
       kExistingFile},
      {"", "--path-style",
       "Address objects as HOST/BUCKET/KEY, for stores without bucket host names", &g.pathStyle},
      {"", "--service-profile",
       "The store's names: vok (this service) or s3 (S3-style stores: x-amz- headers, AWS "
       "signatures, the AWS_* variables and shared files of S3 tools)",
       &g.serviceProfile, kShowDefault},
      {"", "--signature",
       "How requests are signed: v2 (the six-string token) or v4 (Signature Version 4; the "
       "default with --service-profile s3)",
       &g.signature},
      {"", "--region", "Region of V4 signatures (default us-east-1)", &g.region},
      {"", "--part-size",
       "Part size of resumable uploads, e.g. 8MiB (default: 8MiB, under either "
       "--service-profile)",
       &g.partSize},
      {"", "--parts-in-flight", "Parts of a resumable upload on the wire at once, 1 to 16",
       &g.partsInFlight, kShowDefault},
      {"", "--profile",
       "Profile of the config file (or, with --service-profile s3, of the shared files of S3 "
       "tools) to use; its settings beat the environment's",
       &g.profile},
  };
}

// The options of every tree transfer: put -r, get -r and sync.
void addTreeOptions(std::vector<OptionDef>& table, const std::string& command, TreeOptions& tree) {
  const std::vector<OptionDef> more{
      {command, "--exclude",
       "Leave out the paths (relative to the folder or prefix) that match the pattern (* and ? "
       "match any characters, / too; repeatable; of --exclude and --include, the last that "
       "matches decides)",
       &tree.exclude, kOneValueEach},
      {command, "--include",
       "Take the paths that match the pattern, even where an earlier "
       "--exclude left them out (repeatable)",
       &tree.include, kOneValueEach},
      {command, "--dryrun",
       "Print what would be sent (and deleted) on standard output, and do nothing", &tree.dryrun},
      {command, "--json",
       "One JSON object per file on standard output (source, destination, size, status: "
       "sent, unchanged, deleted or failed, and the error)",
       &tree.json},
      {command, "--checksum",
       "An object sent in parts (an ETag with \"-\") is asked for the MD5 its metadata keeps "
       "(one request each), instead of comparing modification times",
       &tree.checksum},
  };
  table.insert(table.end(), more.begin(), more.end());
}

std::vector<OptionDef> transferOptions(PutOptions& put, GetOptions& get) {
  std::vector<OptionDef> table{
      {"put", "FILE", "Local file; \"-\": standard input", &put.file, kRequired},
      {"put", "BUCKET/KEY", "Where to store it", &put.target, kRequired},
      {"put", "--content-type",
       "Content-Type (default: from the file name's extension, /etc/mime.types)", &put.contentType},
      {"put", "--meta",
       "User metadata NAME=VALUE, sent as x-vok-meta-NAME (x-amz-meta-NAME with "
       "--service-profile s3; repeatable)",
       &put.meta},
      {"put", "--resumable",
       "Multipart upload that a later run of the same command continues (default from 8 MiB)",
       &put.resumable, 0, "--no-resumable"},
      {"put", "--no-resumable", "One request, whatever the size", &put.noResumable},
      {"put", "-r,--recursive",
       "FILE is a folder: each file in it (and below) goes to BUCKET/KEY/PATH, unless the "
       "object there holds it already (the same size, and MD5 or age, as sync compares)",
       &put.recursive},
      {"put", "--jobs", "Transfers at once, with -r (1 to 16)", &put.jobs, kShowDefault},
      {"get", "BUCKET/KEY", "The object", &get.source, kRequired},
      {"get", "FILE", "Local file or folder; written whole or not at all", &get.file, kRequired},
      {"get", "--range",
       "Only bytes FIRST-LAST (inclusive, from 0), FIRST- (to the end) or -COUNT (the last "
       "COUNT)",
       &get.range},
      {"get", "--ranges",
       "Ranges of the object fetched at once into FILE, each on its own connection (1 to 16; "
       "with more than 1, an object over 8 MiB comes in 8 MiB ranges)",
       &get.ranges, kShowDefault},
      {"get", "--no-resumable",
       "Keep nothing to resume from (by default a download to a file keeps its finished 8 MiB "
       "ranges, and the same command run again fetches only the rest)",
       &get.noResumable},
      {"get", "--no-verify",
       "Skip the end check of the file against the object's MD5 (its ETag or MD5 metadata); "
       "kept ranges are checked still",
       &get.noVerify},
      {"get", "-r,--recursive",
       "BUCKET/KEY is a prefix, FILE a folder: each object under it goes to FILE/REST, unless "
       "the file there holds it already (the same size, and MD5 or age, as sync compares)",
       &get.recursive},
      {"get", "--jobs", "Transfers at once, with -r (1 to 16)", &get.jobs, kShowDefault},
  };
  addTreeOptions(table, "put", put.tree);
  addTreeOptions(table, "get", get.tree);
  return table;
}

std::vector<OptionDef> syncOptions(SyncOptions& sync) {
  std::vector<OptionDef> table{
      {"sync", "SRC", "A folder, or BUCKET/PREFIX (s3://BUCKET/PREFIX)", &sync.source, kRequired},
      {"sync", "DST", "The same; a folder that does not exist yet is named as a path (./NEW)",
       &sync.destination, kRequired},
      {"sync", "--delete", "Delete what DST holds and SRC does not (of the paths the filters take)",
       &sync.deleteExtra},
      {"sync", "--jobs", "Transfers at once (1 to 16)", &sync.jobs, kShowDefault},
      {"sync", "--content-type", "Content-Type of every upload (default: from each file name)",
       &sync.contentType},
      {"sync", "--meta", "User metadata NAME=VALUE of every upload (repeatable)", &sync.meta},
      {"sync", "--no-verify", "Skip the check of each downloaded file against the object's MD5",
       &sync.noVerify},
  };
  addTreeOptions(table, "sync", sync.tree);
  return table;
}

std::vector<OptionDef> objectOptions(AllOptions& a) {
  return {
      {"stat", "BUCKET/KEY", "The object", &a.stat.target, kRequired},
      {"stat", "--json", "As JSON", &a.stat.json},
      {"ls", "BUCKET[/PREFIX]", "The bucket, or a key prefix in it (none: list the buckets)",
       &a.list.target},
      {"ls", "-l,--long", "Size, date (UTC) and ETag before each key", &a.list.longForm},
      {"ls", "-r,--recursive", "Every key under the prefix", &a.list.recursive},
      {"ls", "--json", "As JSON", &a.list.json},
      {"ls", "-h,--human-readable",
       "The long form with sizes in KiB, MiB, GiB, and the summary line", &a.list.human},
      {"ls", "--summarize", "A last line: how many objects were listed and their total size",
       &a.list.summarize},
      {"uploads", "BUCKET[/PREFIX]", "The bucket, or a key prefix in it", &a.uploads.target},
      {"uploads", "--json", "As JSON", &a.uploads.json},
      {"uploads abort", "BUCKET/KEY", "The key of the upload", &a.abort.target, kRequired},
      {"uploads abort", "UPLOAD_ID", "The upload, as vok uploads lists it", &a.abort.uploadId},
      {"cp", "SRC_BUCKET/KEY", "The object to copy", &a.copy.source, kRequired},
      {"cp", "BUCKET/KEY", "The copy", &a.copy.target, kRequired},
      {"cp", "--content-type", "Content-Type of the copy (default: the source's)",
       &a.copy.contentType},
      {"cp", "--meta",
       "User metadata NAME=VALUE of the copy instead of the source's (repeatable); with it or "
       "--content-type the copy's metadata directive is REPLACE",
       &a.copy.meta},
      {"mv", "SRC_BUCKET/KEY", "The object to move", &a.move.source, kRequired},
      {"mv", "BUCKET/KEY", "Where it goes (BUCKET/PREFIX/: under the source's name)",
       &a.move.target, kRequired},
      {"rm", "BUCKET/KEY", "The object (with -r: BUCKET[/PREFIX])", &a.remove.target, kRequired},
      {"rm", "-r,--recursive",
       "Every object under PREFIX/ (and PREFIX itself), in batches of 1000 where the store "
       "deletes many at once",
       &a.remove.recursive},
      {"mb", "BUCKET", "The bucket to make (in --region outside us-east-1)", &a.makeBucket.bucket,
       kRequired},
      {"rb", "BUCKET", "The bucket to remove", &a.removeBucket.bucket, kRequired},
      {"rb", "--force", "Delete its objects and abort its unfinished uploads first",
       &a.removeBucket.force},
      {"url", "BUCKET/KEY", "The object", &a.url.target, kRequired},
      {"url", "--expires", "Seconds the signed URL stays valid", &a.url.expires, kShowDefault},
      {"completion", "SHELL", "bash or zsh", &a.completion.shell, kRequired},
  };
}

std::vector<OptionDef> serveOptions(ServeOptions& s) {
  return {
      {"serve", "--bind", "Address to listen on", &s.bind, kShowDefault},
      {"serve", "--port", "Port; 0 picks a free one", &s.port, kShowDefault},
      {"serve", "--data-dir", "Keep objects and unfinished uploads in this folder across restarts",
       &s.dataDir},
      {"serve", "--max-memory",
       "Without --data-dir: most bytes of objects kept in memory (0: no limit); a write beyond "
       "it gets a 503 reply",
       &s.maxMemory, kShowDefault},
      {"serve", "--fault",
       "Inject a fault (repeatable): e.g. status=503,code=SlowDown,count=100,every=2 or "
       "reset-after=1048576,method=GET",
       &s.faults},
      {"serve", "--tls-cert", "Serve TLS with this certificate chain (PEM)", &s.tlsCert,
       kExistingFile},
      {"serve", "--tls-key", "The private key of --tls-cert (PEM)", &s.tlsKey, kExistingFile},
      {"serve", "--endpoint-host",
       "Host name the service answers to: BUCKET.NAME, or NAME/BUCKET in path style",
       &s.endpointHost, kShowDefault},
      {"serve", "--signature", "Signatures accepted: v2 (the six-string form), v4 or any",
       &s.signature, kShowDefault},
      {"serve", "--region", "The region Signature V4 scopes must name", &s.region, kShowDefault},
      {"serve", "--bucket",
       "NAME=private|public-read|public-read-write (repeatable); other buckets are made on "
       "first use with the --acl level",
       &s.buckets},
      {"serve", "--auto-create-buckets",
       "With --service-profile s3: make buckets on first use too, not only by CreateBucket",
       &s.autoCreateBuckets},
      {"serve", "--min-part-size",
       "With --service-profile s3: the smallest part of a multipart upload but the last "
       "(EntityTooSmall below it)",
       &s.minPartSize, kShowDefault},
  };
}

}  // namespace

std::vector<OptionDef> optionTable(AllOptions& all) {
  std::vector<OptionDef> table = globalOptions(all.global);
  for (const auto& part : {transferOptions(all.put, all.get), syncOptions(all.sync),
                           objectOptions(all), serveOptions(all.serve)}) {
    table.insert(table.end(), part.begin(), part.end());
  }
  return table;
}

std::vector<std::string> optionNames(const OptionDef& option) {
  std::vector<std::string> names;
  std::string rest = option.names;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    names.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  return names;
}

bool isOperand(const OptionDef& option) { return option.names.front() != '-'; }

bool takesValue(const OptionDef& option) { return !std::holds_alternative<bool*>(option.target); }

std::string valueName(const OptionDef& option) {
  if (std::holds_alternative<int*>(option.target) ||
      std::holds_alternative<std::int64_t*>(option.target)) {
    return "INT";
  }
  if (std::holds_alternative<std::vector<std::string>*>(option.target)) return "TEXT ...";
  return takesValue(option) ? "TEXT" : "";
}

}  // namespace vok::tools
