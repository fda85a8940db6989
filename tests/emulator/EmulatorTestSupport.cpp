/*
 * Sends test requests through libcurl or a bare loopback socket, and computes the digests,
 * signatures and dates they carry. One-shot sends and Session both end in perform, which sets up a
 * handle, runs it and gathers the reply through two callbacks. A one-shot send drops its handle
 * afterwards; a Session keeps its own, so options left by one request have to be set back for the
 * next. Failures come back in the reply instead of being thrown.
 */
#include "EmulatorTestSupport.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "EmulatorEnvironment.h"

namespace vok::emulator::testing {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string HttpReply::xml(const std::string& name) const {
  // A text search, not a parser: it finds the first such tag written without attributes and leaves
  // entities undecoded.
  const auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return {};
  // The 2 covers the angle brackets: with <Code> found at 10, the text starts at 10 + 4 + 2 = 16.
  const auto start = open + name.size() + 2;
  const auto close = body.find("</" + name + ">", start);
  return close == std::string::npos ? std::string() : body.substr(start, close - start);
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
  // Returning any other number than the bytes offered would make libcurl abort the transfer.
  static_cast<HttpReply*>(user)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();  // a new reply (after 100)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    // Splitting at the first colon keeps later ones, as in a time, in the value. For
    // "Content-Length:  5\r\n" both b and e are 2, which leaves "5".
    std::string value = line.substr(colon + 1);
    const auto b = value.find_first_not_of(" \t");
    const auto e = value.find_last_not_of(" \t\r\n");
    reply->headers[line.substr(0, colon)] =
        b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  }
  return size * n;
}

HttpReply perform(CURL* curl, const HttpRequest& r) {
  HttpReply reply;
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  // A name without a value removes the header, so libcurl does not wait for a 100 Continue before
  // sending a larger body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Without this libcurl would resolve "/../" and "/./" itself, and such keys would not reach the
  // server as written.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // HEAD has to go through NOBODY: as a mere custom method name it would leave libcurl waiting for
  // the body that Content-Length announces.
  curl_easy_setopt(curl, CURLOPT_NOBODY, r.method == "HEAD" ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method == "HEAD" ? nullptr : r.method.c_str());
  if (r.body) {
    // libcurl keeps only the pointer, so the request must outlive the transfer. The explicit size
    // lets a body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  } else {
    // Drops the body pointer an earlier Session request left behind. Setting POSTFIELDS selects
    // POST even with null, so HTTPGET undoes that, and the method name and NOBODY are set again
    // after it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    if (r.method != "HEAD") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method == "HEAD" ? nullptr : r.method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, r.method == "HEAD" ? 1L : 0L);
  }
  reply.result = curl_easy_perform(curl);
  // Filled in even when the transfer failed: a body cut short gives an error result with status
  // 200, while no status line at all gives 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  return reply;
}

}  // namespace

HttpReply send(const HttpRequest& request) {
  CURL* curl = curl_easy_init();
  HttpReply reply = perform(curl, request);
  curl_easy_cleanup(curl);
  return reply;
}

HttpReply send(std::string method, std::string url, std::vector<std::string> headers,
               std::optional<std::string> body) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return send(r);
}

Session::Session() : curl_(curl_easy_init()) {}
Session::~Session() { curl_easy_cleanup(curl_); }
HttpReply Session::send(const HttpRequest& request) { return perform(curl_, request); }

std::string objectUrl(const std::string& bucket, const std::string& key) {
  // The key is not encoded here, so callers can pass a query along with it, as in "obj?x".
  return "http://" + bucket + "." + vok::test::emulatorHostId() + "/" + key;
}

std::string rawExchange(int port, const std::string& bytes, long timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t done = 0; done < bytes.size();) {
      // One call may take only part of the bytes. MSG_NOSIGNAL turns a closed connection into an
      // error instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Polling in steps of 100 ms bounds how far the loop can overrun its deadline. A timeout and
      // a close both return whatever has arrived.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the zero that EVP_EncodeBlock appends: 16
  // bytes need 4 * 6 + 1 = 25, and the resize below leaves 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

static std::string md5Raw(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

std::string md5Base64(const std::string& bytes) { return base64(md5Raw(bytes)); }

std::string md5Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index in range for bytes of 0x80 and up: 0xa7 gives digits 10 and
  // 7, "a7".
  for (unsigned char c : md5Raw(bytes)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string hmacSha1Base64(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return base64(std::string(reinterpret_cast<char*>(out), len));
}

std::string httpDate(long long secondsFromNow) {
  const std::time_t t = std::time(nullptr) + secondsFromNow;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names keep the date independent of the locale. They are indexed from Sunday and
  // January, as tm_wday and tm_mon count.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace vok::emulator::testing
