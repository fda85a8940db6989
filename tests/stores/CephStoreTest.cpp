// The library against a replicated Ceph cluster with the RADOS Gateway
// (scripts/ceph.sh), through its public API only, the way an application
// reaches an S3-style store: V2 signatures from the token generator and
// Signature V4, the service's own metadata names ("x-amz-meta-..."), both
// addressing styles. Bucket set-up and the begun upload of the listing case
// go out signed with V2 by plain libcurl under either signing.
// An independent client (Debian's python3-boto3) reads back what the
// library wrote. Every case is skipped, saying why, when no cluster is up.
// The same cases run against the emulator's S3 profile in this process
// (instances "S3Emulator/..."), which needs no cluster.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "TempDir.h"
#include "emulator/Emulator.h"
#include "vok/VOKBucketAdmin.h"
#include "vok/VOKCopy.h"
#include "vok/VOKFile.h"
#include "vok/VOKListing.h"
#include "vok/VOKMeta.h"
#include "vok/VOKMultipart.h"
#include "vok/vok.h"

// POSIX leaves this for the program to declare. The resumed upload test copies it for its child
// process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Where scripts/ceph.sh left the gateway's address and the S3 user.
struct Cluster {
  std::string host;  // ADDR:PORT
  std::string accessKeyId;
  // Kept in a file of its own; s3.env holds only the path to it.
  std::string secret;
};

// An empty variable counts as unset. The access log is looked up under this directory too, and the
// child process is given the same one.
std::string clusterDir() {
  const char* dir = std::getenv("VOK_CEPH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/vok-ceph";
}

// Returns nothing and sets why when the cluster cannot be used; the fixture then skips the case
// with that text.
std::optional<Cluster> findCluster(std::string& why) {
  const fs::path dir = clusterDir();
  std::ifstream env(dir / "s3.env");
  if (!env) {
    why = "no Ceph cluster: " + (dir / "s3.env").string() +
          " is missing (start one with scripts/ceph.sh start, or set VOK_CEPH_DIR)";
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(env, line);) {
    // Split at the first equals sign, so a value may hold more of them: A=b=c gives A the value
    // b=c. Lines without one are passed over.
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A name that is missing from the file reads as an empty string here, which the check below
  // turns into "incomplete".
  Cluster cluster{values["VOK_CEPH_HOST"], values["VOK_CEPH_ACCESS_KEY_ID"], {}};
  std::ifstream secret(values["VOK_CEPH_SECRET_FILE"]);
  // Takes the first line without its line end, which would otherwise become part of the HMAC key.
  // A file that cannot be opened leaves the secret empty.
  std::getline(secret, cluster.secret);
  if (cluster.host.empty() || cluster.accessKeyId.empty() || cluster.secret.empty()) {
    why = "the Ceph cluster's " + (dir / "s3.env").string() + " is incomplete";
    return std::nullopt;
  }
  return cluster;
}

// The emulator under the S3 profile, started once for the process and never
// stopped: buckets by CreateBucket only, both signing schemes, the names
// BUCKET.s3.localhost for virtual-host style as the Ceph gateway has them.
Cluster emulatorStore() {
  static const Cluster store = [] {
    vok::emulator::EmulatorOptions o;
    o.profile = vok::emulator::ServiceProfile::S3;
    o.createBucketsOnFirstUse = false;
    o.endpointHost = "s3.localhost";
    o.accessKeyId = "VOKSTORETESTKEY";
    o.defaultAccess = vok::emulator::BucketAccess::Private;
    std::random_device seed;
    o.secretAccessKey = "secret-" + std::to_string(seed()) + "-" + std::to_string(seed());
    auto* emu = new vok::emulator::Emulator(o);  // lives to the end of the process
    emu->start();
    return Cluster{"127.0.0.1:" + std::to_string(emu->port()), *o.accessKeyId, *o.secretAccessKey};
  }();
  return store;
}

// The V2 signature S3-style stores check: HMAC-SHA1 over the same six
// strings this service signs.
TokenCallback v2Signer(const Cluster& cluster) {
  // The id and secret are captured by value, because the client keeps the callback beyond the call
  // that made it.
  return [id = cluster.accessKeyId, secret = cluster.secret](
             const std::string& method, const std::string& md5, const std::string& type,
             const std::string& date, const std::string& headers, const std::string& resource) {
    // No line end is put between headers and resource: the headers bring their own, and without
    // any the resource follows the date line directly. A bare GET of /b/k signs GET, two empty
    // lines, the date and then /b/k.
    return "AWS " + id + ":" +
           VOKTool::calBase64Sha1WithData(
               method + "\n" + md5 + "\n" + type + "\n" + date + "\n" + headers + resource, secret);
  };
}

// A V4 signer as an application holding the secret writes it: it signs for
// whatever day and region the library's scope names.
V4SignerCallback v4Signer(const std::string& secret) {
  return [secret](const std::string& stringToSign, const std::string& scope) {
    const auto first = scope.find('/');
    const auto second = scope.find('/', first + 1);
    return VOKTool::signV4WithKey(
        VOKTool::deriveV4SigningKey(secret, scope.substr(0, first),
                                    scope.substr(first + 1, second - first - 1), "s3"),
        stringToSign);
  };
}

// The status stays 0 when no response came, so a check for 200 or 403 fails then as well.
struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl calls this once for each piece of the body, hence the append. Returning anything but the
// full size would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with plain libcurl, signed with V2 when `signer` is given;
// with `pathAsIs`, "." and ".." segments go out as they stand.
Reply plainRequest(const std::string& method, const std::string& url, const std::string& resource,
                   const TokenCallback& signer, bool pathAsIs = false) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (signer) {
    const std::string date = VOKTool::getGMTString();
    headers = curl_slist_append(headers, ("Date: " + date).c_str());
    headers = curl_slist_append(
        headers, ("Authorization: " + signer(method, "", "", date, "", resource)).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, pathAsIs ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (method == "POST") {
    // An empty body, and no form content type (it would be signed).
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// The same size and seed always give the same bytes, since the standard fixes this generator's
// output. Tests use different seeds so that one object cannot pass for another.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The ETag of an object sent in one request.
std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char digits[] = "0123456789abcdef";
    // High half of the byte first: 0x3f becomes "3f".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xf];
  }
  return hex;
}

// A missing buffer becomes a marker text, so a comparison fails with something readable instead of
// dereferencing null.
std::string toString(const VOKBufferPtr& buffer) {
  return buffer ? std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size())
                : std::string("(no buffer)");
}

// A file that cannot be opened reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns an empty string both without an error and without that entry, so the caller can compare
// in one step.
std::string detail(const VOKErrorPtr& error, const char* name) {
  if (!error) return "";
  const auto it = error->details().find(name);
  return it == error->details().end() ? "" : it->second;
}

// HTTP header names do not depend on case, and the store may spell them differently from the test.
std::string header(const VOKStringMap& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

// Path style (HOST/BUCKET/KEY) on the gateway's address, or virtual-host
// style (BUCKET.s3.localhost:PORT, the gateway's "rgw dns name").
enum class Addressing { Path, VirtualHost };

struct StoreParam {
  Addressing addressing;
  VOKSigning signing;
  bool emulator = false;  // the in-process emulator's S3 profile, not Ceph
};

void PrintTo(const StoreParam& param, std::ostream* out) {
  *out << (param.emulator ? "emulator, " : "")
       << (param.addressing == Addressing::Path ? "path style" : "virtual-host style")
       << (param.signing == VOKSigning::V4 ? ", V4" : ", V2");
}

std::string nameOf(const StoreParam& param) {
  return std::string(param.addressing == Addressing::Path ? "PathStyle" : "VirtualHostStyle") +
         (param.signing == VOKSigning::V4 ? "V4" : "V2");
}

class CephStore : public ::testing::TestWithParam<StoreParam> {
 protected:
  void SetUp() override {
    std::string why;
    cluster_ = GetParam().emulator ? emulatorStore() : findCluster(why);
    if (!cluster_) GTEST_SKIP() << why;
    const bool path = GetParam().addressing == Addressing::Path;
    hostId_ = cluster_->host;
    if (!path) {
      if (cluster_->host.rfind("127.", 0) != 0) {
        GTEST_SKIP() << "virtual-host style needs the gateway on a loopback address";
      }
      hostId_ = "s3.localhost" + cluster_->host.substr(cluster_->host.find(':'));
    }
    auto client = VOKClient::sharedInstanceManage();
    client->setGlobalDefaultBucketHostId(hostId_);
    client->setGlobalDefaultBucketAcl(ACL_PRIVATE);
    // Under V4 the token generator signs with a wrong secret: a request that
    // still went out with V2 would be refused.
    Cluster wrong = *cluster_;
    wrong.secret = "not-the-secret";
    client->setGenerateToken(v2Signer(isV4() ? wrong : *cluster_));
    client->setSigning(GetParam().signing);
    client->setV4Signer(v4Signer(cluster_->secret));
    client->setAccessKeyId(cluster_->accessKeyId);
    client->setRegion("us-east-1");
    client->setPathStyle(path);
    client->setServiceProfile(VOKServiceProfile::S3);
    // Buckets are made explicitly on such a store; a fresh one per case.
    static std::random_device seed;
    bucketName_ = "vok-test-" + std::to_string(seed()) + "-" + std::to_string(getpid());
    const Reply made = plainRequest("PUT", bucketURL(), bucketResource(), v2Signer(*cluster_));
    ASSERT_EQ(made.result, CURLE_OK) << curl_easy_strerror(made.result);
    ASSERT_EQ(made.status, 200) << made.body;
    bucket_ = VOKBucket::initWithBucket(bucketName_);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped or failed.
    if (!cluster_ || bucketName_.empty()) return;
    // An S3-style store refuses to remove a bucket that still holds objects, so they go first.
    // Errors are ignored because a test may have deleted its objects already.
    for (const auto& key : written_) {
      VOKErrorPtr ignored;
      VOKData::initWithBucket(bucket_, key)->deleteObject(ignored);
    }
    plainRequest("DELETE", bucketURL(), bucketResource(), v2Signer(*cluster_));
  }

  static bool isV4() { return GetParam().signing == VOKSigning::V4; }

  std::string bucketURL() const {
    return GetParam().addressing == Addressing::Path
               ? "http://" + cluster_->host + "/" + bucketName_
               : "http://" + bucketName_ + "." + hostId_ + "/";
  }

  // The signed resource of the bucket itself: the path of a virtual-host URL
  // is "/", which V2 signs as "/BUCKET/".
  std::string bucketResource() const {
    return GetParam().addressing == Addressing::Path ? "/" + bucketName_ : "/" + bucketName_ + "/";
  }

  std::shared_ptr<VOKData> put(const std::string& key, const std::string& bytes,
                               const VOKStringMap& meta = {},
                               const std::string& type = "application/octet-stream",
                               std::shared_ptr<VOKBucket> bucket = nullptr) {
    auto data = VOKData::initWithBucket(bucket ? bucket : bucket_, key);
    data->setData(VOKBuffer::make(bytes), type);
    for (const auto& [name, value] : meta) data->setMetaKey(name, value);
    VOKErrorPtr error;
    data->upload(error);
    // Noted even when the upload reports an error, as the object may have been stored all the
    // same.
    written_.push_back(key);
    // Not an ASSERT, which can only be used in functions that return void.
    EXPECT_FALSE(error) << error->description();
    return data;
  }

  // What an independent client reads: body into `out`, "name=value" lines
  // for the content type, the ETag and the user metadata.
  std::map<std::string, std::string> readWithBoto3(const std::string& key, const fs::path& out) {
    const std::string script = VOK_STORES_DIR "/boto3_read.py";
    // This client is always given the gateway's plain address, whichever style the library is
    // using in this case.
    const std::string endpoint = "http://" + cluster_->host;
    std::vector<std::string> args{"/usr/bin/python3", script, endpoint,
                                  bucketName_,        key,    out.string()};
    // These pointers lead into the strings of args, so args must not change until the process is
    // started. The null marks the end of the list.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The key pair goes through the environment, never the command line.
    std::vector<std::string> envStrings{"AWS_ACCESS_KEY_ID=" + cluster_->accessKeyId,
                                        "AWS_SECRET_ACCESS_KEY=" + cluster_->secret,
                                        "PATH=/usr/bin:/bin", "HOME=" + temp_.path().string()};
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const fs::path listing = temp_.path() / "boto3.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file rather than a pipe, so the child cannot block on a full pipe
    // while this process sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    // The child gets only the variables in envp, and its HOME is the temporary directory, so the
    // user's own AWS settings play no part. posix_spawn returns the error number itself and does
    // not set errno, hence strerror(spawned) below.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    std::map<std::string, std::string> fields;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot run /usr/bin/python3: " << strerror(spawned);
      return fields;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Does not end the test: the fields read so far are still returned, and the caller's own
    // comparisons fail too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "boto3 failed to read " << key << ": " << readFile(listing);
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
  }

  std::optional<Cluster> cluster_;
  std::string hostId_;
  std::string bucketName_;
  std::shared_ptr<VOKBucket> bucket_;
  // Keys that TearDown deletes; a key that is already gone does no harm.
  std::vector<std::string> written_;
  TempDir temp_;
};

TEST_P(CephStore, PutWithDigestAndMetadataThenHeadGetRangeAndDelete) {
  // 307,207 bytes, a size that is no round multiple, so a cut or padded last block would show.
  const std::string bytes = randomBytes(300 * 1024 + 7, 1);
  put("photos/2024/cat.bin", bytes, {{"x-amz-meta-camera", "x100"}, {"x-amz-meta-n", "7"}});

  VOKErrorPtr error;
  auto meta = VOKMeta::initWithBucket(bucket_, "photos/2024/cat.bin")->getMeta(error);
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(meta);
  EXPECT_EQ(header(*meta, "x-amz-meta-camera"), "x100");
  EXPECT_EQ(header(*meta, "x-amz-meta-n"), "7");
  EXPECT_EQ(header(*meta, "Content-Length"), std::to_string(bytes.size()));
  // An object sent in one request has its MD5 as ETag: the store checked the
  // Content-Md5 the library sent against the same bytes.
  EXPECT_EQ(header(*meta, "ETag"), "\"" + md5Hex(bytes) + "\"");

  auto data = VOKData::initWithBucket(bucket_, "photos/2024/cat.bin");
  EXPECT_EQ(toString(data->get(error)), bytes);
  ASSERT_FALSE(error) << error->description();
  // Both ends are included, as in an HTTP range: 1000 to 70000 is 69,001 bytes.
  data->setRangeFrom(1000, 70000);
  EXPECT_EQ(toString(data->get(error)), bytes.substr(1000, 69001));
  ASSERT_FALSE(error) << error->description();

  data->deleteObject(error);
  ASSERT_FALSE(error) << error->description();
  // A new handle, because data still has the range set on it.
  auto gone = VOKData::initWithBucket(bucket_, "photos/2024/cat.bin");
  EXPECT_FALSE(gone->get(error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_SERVICE_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), 404);
  EXPECT_EQ(detail(error, "Code"), "NoSuchKey");
  VOKMeta::initWithBucket(bucket_, "photos/2024/cat.bin")->getMeta(error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 404);
}

TEST_P(CephStore, WrongSecretIsRefusedByTheStore) {
  Cluster wrong = *cluster_;
  wrong.secret = "not-the-secret";
  auto bucket = VOKBucket::initWithBucket(bucketName_);
  bucket->setGenerateToken(v2Signer(wrong));
  bucket->setV4Signer(v4Signer(wrong.secret));
  auto data = VOKData::initWithBucket(bucket, "refused");
  data->setData(VOKBuffer::make("x"), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 403);
  EXPECT_EQ(detail(error, "Code"), "SignatureDoesNotMatch");
}

// The region of a V4 scope. The gateway's zonegroup here is "default", and
// it takes a scope of any region, signed for that region: unlike S3 (and
// our emulator), which answer 400 AuthorizationHeaderMalformed naming the
// right one. Recorded here so that a change of the gateway shows.
TEST_P(CephStore, AScopeOfAnotherRegionIsAccepted) {
  if (!isV4()) GTEST_SKIP() << "V2 signatures name no region";
  if (GetParam().emulator) {
    GTEST_SKIP() << "Ceph's leniency: S3, and the emulator with it, refuses a scope of another "
                    "region (AuthorizationHeaderMalformed)";
  }
  auto client = VOKClient::sharedInstanceManage();
  client->setRegion("eu-north-7");
  auto data = VOKData::initWithBucket(VOKBucket::initWithBucket(bucketName_), "elsewhere");
  data->setData(VOKBuffer::make("x"), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  written_.push_back("elsewhere");
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(toString(VOKData::initWithBucket(bucket_, "elsewhere")->get(error)), "x");
  client->setRegion("us-east-1");
  EXPECT_FALSE(error);
}

TEST_P(CephStore, PlainURLOfAPublicObjectAndOfAPrivateOne) {
  // A bucket handle whose GETs go unsigned; its PUT is signed, and asks the
  // store (through a signed x-amz- header) to make the object public-read.
  auto open = VOKBucket::initWithBucket(bucketName_);
  open->setAcl(ACL_PUBLIC_READ);
  const std::string bytes = randomBytes(4096, 2);
  // The upload goes through the public-read handle in place of the fixture's private one; the
  // bucket is the same.
  auto published = put("public.bin", bytes, {{"x-amz-acl", "public-read"}}, "image/png", open);
  const auto url = published->getResourceURL();
  ASSERT_TRUE(url);
  // Without a signer no Authorization header is sent, and the empty resource is not used.
  const Reply fetched = plainRequest("GET", *url, "", nullptr);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, bytes);
  VOKErrorPtr error;
  EXPECT_EQ(toString(VOKData::initWithBucket(open, "public.bin")->get(error)), bytes);
  EXPECT_FALSE(error);

  put("private.bin", bytes);
  // The object was stored through the private handle but is read through the public-read one. The
  // GET therefore goes out unsigned, and the store has to refuse it.
  auto hidden = VOKData::initWithBucket(open, "private.bin");
  const Reply refused = plainRequest("GET", *hidden->getResourceURL(), "", nullptr);
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(hidden->get(error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 403);
  EXPECT_EQ(detail(error, "Code"), "AccessDenied");
}

TEST_P(CephStore, SignedURLAndServerSideCopy) {
  const std::string bytes = randomBytes(70000, 3);
  auto original = put("a/original.bin", bytes, {{"x-amz-meta-kind", "first"}});
  const auto url = original->getResourceURL(cluster_->accessKeyId, 300);
  ASSERT_TRUE(url);
  EXPECT_NE(url->find(isV4() ? "X-Amz-Signature=" : "AWSAccessKeyId="), std::string::npos) << *url;
  const Reply fetched = plainRequest("GET", *url, "", nullptr);
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, bytes);

  auto copy = VOKData::initWithBucket(bucket_, "b/copy.bin");
  VOKErrorPtr error;
  copy->copyFromBucket(bucketName_, "a/original.bin", error);
  written_.push_back("b/copy.bin");
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(toString(VOKData::initWithBucket(bucket_, "b/copy.bin")->get(error)), bytes);
  auto meta = VOKMeta::initWithBucket(bucket_, "b/copy.bin")->getMeta(error);
  ASSERT_TRUE(meta);
  EXPECT_EQ(header(*meta, "x-amz-meta-kind"), "first");
}

// Object stores take any UTF-8 key; the library percent-encodes what may
// not stand in a path, and the store must find the same object under the
// key an independent client names.
TEST_P(CephStore, AnyKeyRoundTripsAndIsTheKeyAnotherClientNames) {
  const std::vector<std::string> keys{"my photo.jpg",
                                      "a+b",
                                      "100%",
                                      "what?",
                                      "c#d",
                                      "x&y=z;w:v@u",
                                      "caf\xc3\xa9/\xc3\xa9.txt",
                                      "\xf0\x9f\x98\x80",
                                      "a//b",
                                      "../x",
                                      std::string(1000, 'k')};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    SCOPED_TRACE("key \"" + key.substr(0, 40) + "\"");
    const std::string bytes = randomBytes(1000 + i, 10 + static_cast<unsigned>(i));
    put(key, bytes, {{"x-amz-meta-i", std::to_string(i)}});
    VOKErrorPtr error;
    auto meta = VOKMeta::initWithBucket(bucket_, key)->getMeta(error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(header(*meta, "x-amz-meta-i"), std::to_string(i));
    EXPECT_EQ(toString(VOKData::initWithBucket(bucket_, key)->get(error)), bytes);
    EXPECT_FALSE(error);
    const auto url =
        VOKData::initWithBucket(bucket_, key)->getResourceURL(cluster_->accessKeyId, 300);
    ASSERT_TRUE(url);
    // A V4 URL carries "." and ".." segments as they are signed (V2 ones
    // as %2E): a client that resolves dot segments, as curl does by
    // default, changes the signed path, and the store refuses it.
    const bool dotSegment = key == "../x";
    if (isV4() && dotSegment) {
      EXPECT_EQ(plainRequest("GET", *url, "", nullptr).status, 403) << *url;
    }
    const Reply fetched = plainRequest("GET", *url, "", nullptr, isV4() && dotSegment);
    EXPECT_EQ(fetched.status, 200) << *url;
    EXPECT_EQ(fetched.body, bytes);
    const fs::path body = temp_.path() / "key.bin";
    auto fields = readWithBoto3(key, body);
    EXPECT_EQ(readFile(body), bytes);
    EXPECT_EQ(fields["meta:i"], std::to_string(i));
    VOKData::initWithBucket(bucket_, key)->deleteObject(error);
    EXPECT_FALSE(error);
    VOKMeta::initWithBucket(bucket_, key)->getMeta(error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 404);
  }
}

TEST_P(CephStore, ListingWithPagesPrefixesAndUnfinishedUploads) {
  const std::vector<std::string> keys{"a/1", "a/2", "a/b/3", "c",   "d e", "p/1",
                                      "p/2", "p/3", "p/4",   "p/5", "p/6", "p/7"};
  std::map<std::string, std::string> bodies;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bodies[keys[i]] = randomBytes(100 + i, 20 + static_cast<unsigned>(i));
    put(keys[i], bodies[keys[i]]);
  }
  auto listing = VOKListing::initWithBucket(bucket_);
  VOKErrorPtr error;

  VOKListOptions folder;
  folder.prefix = "a/";
  folder.delimiter = "/";
  auto page = listing->listObjects(folder, error);
  ASSERT_TRUE(page) << error->description();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].key, "a/1");
  EXPECT_EQ(page->entries[1].key, "a/2");
  EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"a/b/"});
  EXPECT_FALSE(page->isTruncated);

  VOKListOptions small;
  small.pageSize = 5;
  page = listing->listObjects(small, error);
  ASSERT_TRUE(page) << error->description();
  EXPECT_EQ(page->entries.size(), 5u);
  EXPECT_TRUE(page->isTruncated);
  EXPECT_FALSE(page->nextContinuationToken.empty());

  // Every page in one walk: each key once, in order, with its size and MD5.
  auto all = listing->listAllObjects(small, error);
  ASSERT_TRUE(all) << error->description();
  EXPECT_FALSE(all->isTruncated);
  std::vector<std::string> listed;
  for (const auto& entry : all->entries) {
    listed.push_back(entry.key);
    EXPECT_EQ(entry.size, static_cast<std::int64_t>(bodies[entry.key].size())) << entry.key;
    EXPECT_EQ(entry.etag, "\"" + md5Hex(bodies[entry.key]) + "\"") << entry.key;
    EXPECT_FALSE(entry.lastModified.empty());
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);

  // An upload begun and never completed lists until it is aborted.
  const std::string key = "unfinished/part file";
  const std::string encoded = "unfinished/part%20file";
  const std::string url = GetParam().addressing == Addressing::Path
                              ? "http://" + cluster_->host + "/" + bucketName_ + "/" + encoded
                              : "http://" + bucketName_ + "." + hostId_ + "/" + encoded;
  const Reply begun =
      plainRequest("POST", url + "?uploads", "/" + bucketName_ + "/" + encoded + "?uploads",
                   v2Signer(*cluster_));
  ASSERT_EQ(begun.status, 200) << begun.body;
  const auto idStart = begun.body.find("<UploadId>");
  ASSERT_NE(idStart, std::string::npos) << begun.body;
  const std::string uploadId =
      begun.body.substr(idStart + 10, begun.body.find("</UploadId>") - idStart - 10);
  auto uploads = listing->listUploads({}, error);
  ASSERT_TRUE(uploads) << error->description();
  ASSERT_EQ(uploads->uploads.size(), 1u);
  EXPECT_EQ(uploads->uploads[0].key, key);
  EXPECT_EQ(uploads->uploads[0].uploadId, uploadId);
  EXPECT_FALSE(uploads->uploads[0].initiated.empty());
  listing->abortUpload({.key = key, .uploadId = uploadId}, error);
  ASSERT_FALSE(error) << error->description();
  uploads = listing->listUploads({}, error);
  ASSERT_TRUE(uploads) << error->description();
  EXPECT_TRUE(uploads->uploads.empty());

  // A bucket that does not exist is an error, not an empty listing.
  auto missing = VOKListing::initWithBucket(VOKBucket::initWithBucket(bucketName_ + "-missing"));
  EXPECT_FALSE(missing->listAllObjects({}, error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 404);
  EXPECT_EQ(detail(error, "Code"), "NoSuchBucket");
}

TEST_P(CephStore, FileUploadAndDownloadToAFile) {
  // 12 MiB and 5 bytes, so the end of the file does not fall on a round boundary.
  const std::string bytes = randomBytes(12 * 1024 * 1024 + 5, 4);
  const std::string source = temp_.write("source.bin", bytes);
  auto file = VOKFile::initWithBucket(bucket_, "files/big.bin");
  file->setPath(source, "application/octet-stream");
  file->setMetaKey("x-amz-meta-origin", "file");
  VOKErrorPtr error;
  file->upload(error);
  // Noted before the assertion, so that a failure there still leaves the key for TearDown.
  written_.push_back("files/big.bin");
  ASSERT_FALSE(error) << error->description();

  const fs::path target = temp_.path() / "copy.bin";
  VOKFile::initWithBucket(bucket_, "files/big.bin")->downloadTo(target.string(), error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(readFile(target), bytes);

  // A missing object leaves the target as it was.
  std::ofstream(target, std::ios::binary | std::ios::trunc) << "kept";
  // The stream above is a temporary that closes at the end of its statement, so the file holds
  // "kept" before the download starts.
  VOKFile::initWithBucket(bucket_, "files/missing.bin")->downloadTo(target.string(), error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 404);
  EXPECT_EQ(readFile(target), "kept");
}

constexpr std::uint64_t kPartSize = 5u << 20;  // the smallest an S3-style store takes
// 64 MiB in parts of 5 MiB makes 13 parts: twelve full ones and a last one of 4 MiB.
constexpr std::size_t kResumableBytes = 64u << 20;
constexpr int kPartsBeforeKill = 4;

// The outcome of one resumable upload, waited for on the test's thread.
struct UploadRun {
  std::mutex mutex;
  std::condition_variable changed;
  // What waitFor waits on. It is set under the mutex together with ok and error, so these two are
  // complete once it is true.
  bool done = false;
  bool ok = false;
  VOKErrorPtr error;
  std::vector<float> progress;
};

// The callbacks keep a reference to run, which must therefore outlive the upload. onProgress is
// copied into its callback, so a temporary lambda will do.
void startResumable(const std::shared_ptr<VOKFile>& file, UploadRun& run,
                    std::function<void(float)> onProgress = nullptr) {
  file->resumableUploadWithCallback(
      [&run](bool ok, VOKErrorPtr error) {
        std::lock_guard lock(run.mutex);
        run.done = true;
        run.ok = ok;
        run.error = std::move(error);
        // Notified under the lock, so a waiter cannot wake and destroy run while the notification
        // is still under way.
        run.changed.notify_all();
      },
      [&run, onProgress](float fraction) {
        {
          std::lock_guard lock(run.mutex);
          run.progress.push_back(fraction);
        }
        // Called after the lock is released, so a slow hook does not hold up the waiting thread.
        if (onProgress) onProgress(fraction);
      });
}

// Returns false if the upload has not ended after ten minutes. Once it has returned true, the test
// reads run without the lock.
bool waitFor(UploadRun& run) {
  std::unique_lock lock(run.mutex);
  return run.changed.wait_for(lock, std::chrono::minutes(10), [&run] { return run.done; });
}

// Run in a process of its own by the test below: uploads the file named by
// the environment and kills itself with SIGKILL, as a crash would, once
// kPartsBeforeKill parts are on record.
TEST_P(CephStore, DISABLED_ResumableUploadKilledMidway) {
  // All four variables come from the parent test. Without them the test skips, so asking for
  // disabled tests by hand does not start an upload.
  const char* source = std::getenv("VOK_STORE_UPLOAD_FILE");
  const char* store = std::getenv("VOK_STORE_UPLOAD_PROGRESS");
  const char* bucket = std::getenv("VOK_STORE_UPLOAD_BUCKET");
  const char* key = std::getenv("VOK_STORE_UPLOAD_KEY");
  if (source == nullptr || store == nullptr || bucket == nullptr || key == nullptr) {
    GTEST_SKIP() << "only run by ResumableUploadKilledAndResumed";
  }
  // The same file the parent opens afterwards: it is the record that survives the kill and lets
  // the second run continue.
  VOKMultipart::setProgressStorePath(store);
  // The parent's bucket, not the one this process made in its own SetUp.
  auto file = VOKFile::initWithBucket(VOKBucket::initWithBucket(bucket), key);
  file->setPath(source, "application/octet-stream");
  file->setPartSize(kPartSize);
  UploadRun run;
  std::atomic<int> parts{0};
  startResumable(file, run, [&parts](float) {
    // SIGKILL cannot be caught, so no destructor or exit handler runs and nothing is tidied up.
    // The atomic counter keeps the count right if reports come on different threads.
    if (++parts == kPartsBeforeKill) kill(getpid(), SIGKILL);
  });
  waitFor(run);
  // Reached only if the kill did not happen. The process then exits normally, and the parent's
  // check for the signal fails.
  FAIL() << "the upload ended before it was killed: "
         << (run.error ? run.error->description() : "success");
}

TEST_P(CephStore, ResumableUploadKilledAndResumed) {
  if (GetParam().emulator) {
    GTEST_SKIP() << "the killed first run is another process, which cannot reach this "
                    "process's emulator; tests/files resume against the emulator";
  }
  const std::string bytes = randomBytes(kResumableBytes, 6);
  const std::string source = temp_.write("resumable.bin", bytes);
  const std::string store = (temp_.path() / "progress.sqlite3").string();
  // A key of its own, to find this upload's lines in the gateway's log.
  const std::string key = "big/" + bucketName_ + ".bin";
  written_.push_back(key);

  // The first run, in another process, killed after a few parts.
  const std::string filter =
      "--gtest_filter=*/CephStore.DISABLED_ResumableUploadKilledMidway/" + nameOf(GetParam());
  std::vector<std::string> args{"/proc/self/exe", filter, "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings{
      "VOK_STORE_UPLOAD_FILE=" + source, "VOK_STORE_UPLOAD_PROGRESS=" + store,
      "VOK_STORE_UPLOAD_BUCKET=" + bucketName_, "VOK_STORE_UPLOAD_KEY=" + key,
      "VOK_CEPH_DIR=" + clusterDir()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("VOK_", 0) != 0) envStrings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the first run was not killed (status " << status << ")";

  // The second run sends only what is not on record, four parts at once:
  // the store sees them out of order, the complete request in order.
  VOKMultipart::setProgressStorePath(store);
  auto file = VOKFile::initWithBucket(bucket_, key);
  file->setPath(source, "application/octet-stream");
  file->setPartSize(kPartSize);
  file->setPartsInFlight(4);
  UploadRun run;
  startResumable(file, run);
  ASSERT_TRUE(waitFor(run)) << "the resumed upload did not end";
  ASSERT_TRUE(run.ok) << run.error->description();
  ASSERT_FALSE(run.progress.empty());
  EXPECT_GE(run.progress.front(), float(kPartsBeforeKill) * kPartSize / kResumableBytes - 1e-3)
      << testing::PrintToString(run.progress);
  EXPECT_FLOAT_EQ(run.progress.back(), 1.0f);

  // The gateway's own access log: every part of the one upload accepted
  // exactly once over both runs, so no recorded part went out again.
  const std::size_t parts = (kResumableBytes + kPartSize - 1) / kPartSize;
  std::map<int, int> accepted;
  std::set<std::string> uploadIds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // "/BUCKET/KEY?..." in path style, "/KEY?..." in virtual-host style.
  const std::string partLine = "/" + key + "?partNumber=";
  const std::string completeLine = "/" + key + "?uploadId=";
  for (;;) {
    accepted.clear();
    uploadIds.clear();
    std::ifstream log(fs::path(clusterDir()) / "log" / "client.rgw.log");
    bool completed = false;
    for (std::string line; std::getline(log, line);) {
      if (line.find("\"POST ") != std::string::npos &&
          line.find(completeLine) != std::string::npos) {
        completed = true;
      }
      const auto at = line.find(partLine);
      if (at == std::string::npos || line.find("HTTP/1.1\" 200 ") == std::string::npos) continue;
      const std::string query = line.substr(at + partLine.size());
      accepted[std::atoi(query.c_str())]++;
      const auto id = query.find("uploadId=");
      if (id != std::string::npos) uploadIds.insert(query.substr(id, query.find(' ', id) - id));
    }
    if (completed || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the log is written behind
  }
  EXPECT_EQ(uploadIds.size(), 1u) << "the second run did not continue the first one's upload";
  ASSERT_EQ(accepted.size(), parts) << testing::PrintToString(accepted);
  for (const auto& [part, times] : accepted) {
    // The kill came from the report of part kPartsBeforeKill, which may
    // arrive before that part is on record: it alone may go out again.
    if (part == kPartsBeforeKill) {
      EXPECT_LE(times, 2) << "part " << part << " was accepted " << times << " times";
    } else {
      EXPECT_EQ(times, 1) << "part " << part << " was accepted " << times << " times";
    }
  }

  VOKErrorPtr error;
  const fs::path target = temp_.path() / "resumed.bin";
  VOKFile::initWithBucket(bucket_, key)->downloadTo(target.string(), error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(readFile(target) == bytes) << "the stored object differs from the file";
}

TEST_P(CephStore, AnIndependentClientReadsWhatTheLibraryWrote) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const std::string bytes = randomBytes(1024 * 1024 + 3, 5);
  put("shared/report.bin", bytes, {{"x-amz-meta-author", "vok"}, {"x-amz-meta-rev", "12"}},
      "application/x-report");
  const fs::path body = temp_.path() / "boto3.bin";
  auto fields = readWithBoto3("shared/report.bin", body);
  // Body, type, ETag and metadata are all read back without the library, so an error that it makes
  // the same way in writing and reading would still show.
  EXPECT_EQ(readFile(body), bytes);
  EXPECT_EQ(fields["content-type"], "application/x-report");
  EXPECT_EQ(fields["etag"], "\"" + md5Hex(bytes) + "\"");
  EXPECT_EQ(fields["meta:author"], "vok");
  EXPECT_EQ(fields["meta:rev"], "12");
}

// The bucket calls: a bucket made, listed, refused while it holds an
// object, deleted and gone from the list; in both forms.
TEST_P(CephStore, BucketsAreMadeListedAndDeletedOnlyWhenEmpty) {
  const std::string name = bucketName_ + "-made";
  auto admin = VOKBucketAdmin::initWithBucket(VOKBucket::initWithBucket(name));
  VOKErrorPtr error;
  admin->createBucket(error);
  ASSERT_FALSE(error) << error->description();
  auto names = [&] {
    std::set<std::string> found;
    VOKErrorPtr listError;
    const auto buckets = admin->listBuckets(listError);
    EXPECT_TRUE(buckets) << listError->description();
    for (const auto& bucket : buckets.value_or(std::vector<VOKBucketEntry>{})) {
      EXPECT_FALSE(bucket.creationDate.empty()) << bucket.name;
      found.insert(bucket.name);
    }
    return found;
  };
  EXPECT_EQ(names().count(name), 1u);
  EXPECT_EQ(names().count(bucketName_), 1u);

  put("left.txt", "x", {}, "text/plain", VOKBucket::initWithBucket(name));
  admin->deleteBucket(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 409);
  EXPECT_EQ(detail(error, "Code"), "BucketNotEmpty");
  VOKData::initWithBucket(VOKBucket::initWithBucket(name), "left.txt")->deleteObject(error);
  ASSERT_FALSE(error) << error->description();

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<VOKErrorPtr> outcome;
  admin->deleteBucketWithCallback([&](bool, VOKErrorPtr e) {
    std::lock_guard lock(mutex);
    outcome = std::move(e);
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.has_value(); }));
  ASSERT_EQ(*outcome, nullptr) << (*outcome)->description();
  lock.unlock();
  EXPECT_EQ(names().count(name), 0u);
}

// A batch delete of more keys than one request takes, keys XML must escape
// and one it cannot carry at all; keys without an object count as deleted.
TEST_P(CephStore, DeleteObjectsInBatchesOfAThousand) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1003; ++i) keys.push_back("batch/" + std::to_string(i));
  for (const std::string& key : {std::string("batch/a&b <c>"), std::string("batch/tab\tkey"),
                                 std::string("batch/ctl\x01", 10)}) {
    keys.push_back(key);
  }
  for (const std::string& key : keys) {
    if (key != "batch/7") put(key, "k");
  }
  VOKErrorPtr error;
  const VOKDeleteResult result =
      VOKBucketAdmin::initWithBucket(bucket_)->deleteObjects(keys, true, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(result.failed.empty());
  EXPECT_EQ(std::set<std::string>(result.deleted.begin(), result.deleted.end()),
            std::set<std::string>(keys.begin(), keys.end()));
  VOKListOptions options;
  options.prefix = "batch/";
  const auto left = VOKListing::initWithBucket(bucket_)->listAllObjects(options, error);
  ASSERT_TRUE(left) << error->description();
  EXPECT_TRUE(left->entries.empty())
      << left->entries.size() << " keys left, the first " << left->entries.front().key;
  written_.clear();
}

// A copy that replaces the metadata and content type, one that keeps them,
// and a copy in two parts (UploadPartCopy) that carries the source's.
TEST_P(CephStore, CopyWithAMetadataDirectiveAndInParts) {
  const std::string bytes = randomBytes(5 * 1024 * 1024 + 5, 9);
  put("src.bin", bytes, {{"x-amz-meta-kind", "first"}}, "application/x-first");
  VOKErrorPtr error;
  const struct Case {
    std::string key;
    VOKMetadataDirective directive;
    std::int64_t threshold;
    std::int32_t parts;
    std::string kind, type;
  } cases[] = {
      {"replaced.bin", VOKMetadataDirective::Replace, std::int64_t{5} << 30, 0, "second",
       "image/png"},
      {"kept.bin", VOKMetadataDirective::Copy, std::int64_t{5} << 30, 0, "first",
       "application/x-first"},
      {"parts.bin", VOKMetadataDirective::Copy, 0, 2, "first", "application/x-first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    VOKCopyOptions options;
    options.directive = c.directive;
    options.contentType = "image/png";
    options.metaDictionary = VOKStringMap{{"x-amz-meta-kind", "second"}};
    options.partThreshold = c.threshold;
    options.partSize = std::int64_t{5} << 20;
    const auto result =
        VOKCopy::initWithBucket(bucket_, c.key)->copyFrom(bucketName_, "src.bin", options, error);
    written_.push_back(c.key);
    ASSERT_TRUE(result) << error->description();
    EXPECT_EQ(result->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(result->parts, c.parts);
    // S3's multipart ETag: "-" and the part count after the digest.
    const std::string suffix = c.parts ? "-2\"" : "\"";
    EXPECT_EQ(result->etag.find('-') != std::string::npos, c.parts > 0) << result->etag;
    EXPECT_TRUE(result->etag.size() > suffix.size() &&
                result->etag.compare(result->etag.size() - suffix.size(), suffix.size(), suffix) ==
                    0)
        << result->etag;
    auto meta = VOKMeta::initWithBucket(bucket_, c.key)->getMeta(error);
    ASSERT_TRUE(meta) << error->description();
    EXPECT_EQ(header(*meta, "x-amz-meta-kind"), c.kind);
    EXPECT_EQ(header(*meta, "Content-Type"), c.type);
    EXPECT_EQ(header(*meta, "ETag"), result->etag);
    EXPECT_TRUE(toString(VOKData::initWithBucket(bucket_, c.key)->get(error)) == bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(AddressingAndSigning, CephStore,
                         ::testing::Values(StoreParam{Addressing::Path, VOKSigning::TokenGenerator},
                                           StoreParam{Addressing::VirtualHost,
                                                      VOKSigning::TokenGenerator},
                                           StoreParam{Addressing::Path, VOKSigning::V4},
                                           StoreParam{Addressing::VirtualHost, VOKSigning::V4}),
                         [](const auto& info) { return nameOf(info.param); });

INSTANTIATE_TEST_SUITE_P(
    S3Emulator, CephStore,
    ::testing::Values(StoreParam{Addressing::Path, VOKSigning::TokenGenerator, true},
                      StoreParam{Addressing::VirtualHost, VOKSigning::TokenGenerator, true},
                      StoreParam{Addressing::Path, VOKSigning::V4, true},
                      StoreParam{Addressing::VirtualHost, VOKSigning::V4, true}),
    [](const auto& info) { return nameOf(info.param); });

}  // namespace
