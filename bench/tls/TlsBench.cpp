// Whole-body transfers over TLS against the curl command over TLS on one
// emulator process, and the same pair over plain HTTP on a second emulator
// process (no TLS), all in the same run:
//   upload  VOKData::upload (Content-Md5 over the buffer)
//             vs  openssl dgst -md5 FILE, then curl [--cacert CA] -T FILE URL
//   get     VOKData::get  vs  curl [--cacert CA] -o /dev/null URL
// Each figure is the best of --rounds, ours and theirs alternating with no
// pause between them, after one round that is not counted; a reply buffer's
// worth of memory is faulted in and freed before each of our gets, the
// upload's buffer is touched once and kept. run.sh makes the throw-away CA and
// server certificate this takes with --ca, --cert and --key.
#include <type_traits>

#include "bench/common/BenchSupport.h"

using namespace vok::bench;

namespace {

// TLS clients take no wildcard directly under "localhost", so the TLS
// emulator answers to vok.localhost and its buckets to BUCKET.vok.localhost.
constexpr const char* kTlsHost = "vok.localhost";
constexpr const char* kBucket = "bench";

struct Options {
  std::string emulator;
  std::string ca, cert, key;
  int rounds = 5;
  std::size_t mib = 256;
};

std::string stringOption(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

Options parse(int argc, char** argv) {
  Options o;
  o.emulator = emulatorProgram(argc, argv);
  o.ca = stringOption(argc, argv, "--ca");
  o.cert = stringOption(argc, argv, "--cert");
  o.key = stringOption(argc, argv, "--key");
  if (o.ca.empty() || o.cert.empty() || o.key.empty()) {
    die("usage: tls_bench --ca CA.pem --cert SERVER.pem --key SERVER.key [--rounds N] [--mib M] "
        "[--emulator PATH]");
  }
  o.rounds = std::max(1, intOption(argc, argv, "--rounds", o.rounds));
  o.mib = static_cast<std::size_t>(std::max(1, intOption(argc, argv, "--mib", 256)));
  return o;
}

// An emulator process serving plain HTTP on "localhost", or TLS on
// vok.localhost when given a certificate; stopped with SIGTERM when this goes.
class Endpoint {
 public:
  Endpoint(const std::string& program, const std::string& cert, const std::string& key)
      : tls_(!cert.empty()),
        emulator_(program,
                  tls_ ? std::vector<std::string>{"--endpoint-host", kTlsHost, "--tls-cert", cert,
                                                  "--tls-key", key}
                       : std::vector<std::string>{},
                  tls_ ? kTlsHost : "localhost") {}

  bool tls() const { return tls_; }
  std::string hostId() const { return emulator_.hostId(); }
  std::string url(const std::string& key) const {
    return std::string(tls_ ? "https://" : "http://") + kBucket + "." + hostId() + "/" + key;
  }

 private:
  bool tls_;
  EmulatorProcess emulator_;
};

// The curl command for `endpoint`, trusting only the throw-away CA over TLS.
std::vector<std::string> curlFor(const Endpoint& endpoint, const std::string& ca) {
  std::vector<std::string> args = {"curl", "-sS", "-f"};
  if (endpoint.tls()) args.insert(args.end(), {"--cacert", ca});
  return args;
}

void curlPut(const Endpoint& endpoint, const std::string& ca, const std::string& file,
             const std::string& key) {
  auto args = curlFor(endpoint, ca);
  args.insert(args.end(), {"-o", "/dev/null", "-T", file, endpoint.url(key)});
  run(std::move(args));
}

void curlGet(const Endpoint& endpoint, const std::string& ca, const std::string& key) {
  auto args = curlFor(endpoint, ca);
  args.insert(args.end(), {"-o", "/dev/null", endpoint.url(key)});
  run(std::move(args));
}

// A client of its own per endpoint, so the TLS settings never reach the plain
// pair and each keeps its own connection.
std::shared_ptr<VOKData> handleOn(const Endpoint& endpoint, const std::string& ca,
                                  const std::string& key) {
  const auto client = VOKClient::init();
  client->setUseHTTPS(endpoint.tls());
  if (endpoint.tls()) client->setCAFile(ca);
  const auto bucket = VOKBucket::initWithBucket(kBucket);
  bucket->setVokHostId(endpoint.hostId());
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  auto data = VOKData::initWithBucket(bucket, key);
  data->setClient(client);
  return data;
}

// Made in place and touched in full, so no copy and no page fault of it is
// left for the measured part.
VOKBufferPtr touchedBuffer(std::size_t size) {
  auto buffer = VOKBuffer::make();
  buffer->resize(size);
  for (std::size_t done = 0; done < size; done += kMiB) {
    fillPattern(buffer->data() + done, std::min(kMiB, size - done), done / kMiB);
  }
  return buffer;
}

void writeBuffer(const std::string& path, const VOKBuffer& buffer) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(buffer.data()),
            static_cast<std::streamsize>(buffer.size()));
  if (!out.flush()) die("cannot write " + path);
}

void upload(const std::shared_ptr<VOKData>& object) {
  VOKErrorPtr error;
  object->upload(error);
  if (error) die("upload failed: " + error->description());
}

void get(const std::shared_ptr<VOKData>& object, std::size_t size) {
  VOKErrorPtr error;
  const auto body = object->get(error);
  if (error || !body || body->size() != size) {
    die("get failed: " + (error ? error->description() : std::string("short body")));
  }
}

struct Best {
  double ours = 1e30;
  double theirs = 1e30;
};

// One warm-up round that is not counted, then `rounds` rounds of ours and
// theirs back to back. `ours` is timed by itself when it returns its time
// (to leave its warming out), else as a whole.
template <class Ours, class Theirs>
Best measure(const std::string& name, int rounds, Ours ours, Theirs theirs) {
  Best best;
  for (int round = 0; round <= rounds; ++round) {
    double a = 0;
    if constexpr (std::is_same_v<decltype(ours()), double>) {
      a = ours();
    } else {
      a = seconds(ours);
    }
    const double b = seconds(theirs);
    std::printf("%-12s round %d: ours %.3f s, theirs %.3f s%s\n", name.c_str(), round, a, b,
                round == 0 ? " (warm-up)" : "");
    if (round == 0) continue;
    best.ours = std::min(best.ours, a);
    best.theirs = std::min(best.theirs, b);
  }
  return best;
}

struct Pair {
  Best put;
  Best get;
};

// The upload and the get of one endpoint, ours against the commands.
Pair measurePair(const Options& o, const Endpoint& endpoint, const VOKBufferPtr& buffer,
                 const std::string& file) {
  const std::size_t size = buffer->size();
  const std::string label = endpoint.tls() ? "https" : "http";
  curlPut(endpoint, o.ca, file, "big");
  const auto uploader = handleOn(endpoint, o.ca, "uploaded");
  uploader->setData(buffer, "application/octet-stream");
  const auto reader = handleOn(endpoint, o.ca, "big");
  Pair pair;
  pair.put = measure(
      label + " upload", o.rounds, [&] { upload(uploader); },
      [&] {
        run({"openssl", "dgst", "-md5", file});
        curlPut(endpoint, o.ca, file, "uploaded-by-curl");
      });
  pair.get = measure(
      label + " get", o.rounds,
      [&] {
        warmFreshMemory(size);
        return seconds([&] { get(reader, size); });
      },
      [&] { curlGet(endpoint, o.ca, "big"); });
  // What was uploaded is what comes back.
  VOKErrorPtr error;
  const auto back = handleOn(endpoint, o.ca, "uploaded")->get(error);
  if (error || !back || back->size() != size ||
      std::memcmp(back->data(), buffer->data(), size) != 0) {
    die(label + ": the uploaded object does not read back whole");
  }
  return pair;
}

int throughput(const Options& o) {
  TempDir files("vok-bench-tls");
  const std::size_t size = o.mib * kMiB;
  const auto buffer = touchedBuffer(size);
  const std::string file = files.file("big");
  writeBuffer(file, *buffer);

  Endpoint tls(o.emulator, o.cert, o.key);
  Endpoint plain(o.emulator, "", "");
  const Pair secure = measurePair(o, tls, buffer, file);
  const Pair clear = measurePair(o, plain, buffer, file);

  const double mib = static_cast<double>(o.mib);
  std::printf("best of %d rounds; %zu MiB bodies\n", o.rounds, o.mib);
  bool ok = reportRatio("https upload, Content-Md5 (VOKData::upload)", mib / secure.put.ours,
                        mib / secure.put.theirs, 0.9, "openssl+curl");
  ok &= reportRatio("https get into memory (VOKData::get)", mib / secure.get.ours,
                    mib / secure.get.theirs, 0.9, "curl");
  ok &= reportRatio("http upload, Content-Md5 (VOKData::upload)", mib / clear.put.ours,
                    mib / clear.put.theirs, 0.9, "openssl+curl");
  ok &= reportRatio("http get into memory (VOKData::get)", mib / clear.get.ours,
                    mib / clear.get.theirs, 0.9, "curl");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return guarded([&] { return throughput(parse(argc, argv)); });
}
