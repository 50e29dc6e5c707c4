// The HTTP client of tessarin_data::http: one libcurl easy handle per request, run on the
// blocking pool.

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "rt/blocking.hpp"
#include "tessarin_data/http.hpp"

namespace tessarin_data::http {
namespace {

// An eleventh redirect ends the GET with a Request error that carries libcurl's own text.
constexpr long kMaxRedirects = 10;
// Large pieces: fewer calls of the sink, and larger writes, for media bodies.
constexpr long kReceiveBufferBytes = 512 * 1024;

// Guards the path behind trust_anchor(). Both statics are built on first use, so they do not
// depend on the order in which globals are initialised.
std::mutex& trust_anchor_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Gives a bare reference, so hold trust_anchor_mutex() for as long as it is used.
std::filesystem::path& trust_anchor() {
  static std::filesystem::path file;
  return file;
}

// The copy is made while the lock is held. A request then keeps its own path, whatever
// set_extra_trust_anchor stores while it runs.
std::filesystem::path current_trust_anchor() {
  std::lock_guard lock(trust_anchor_mutex());
  return trust_anchor();
}

// The static's initialiser runs once per process, even when several threads arrive together.
// Client::build calls this first and is the only way to make a Client, so it has run before any
// request.
void ensure_curl_global_init() {
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

// Lets a unique_ptr clean up the handle on every return path.
struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What on_body and perform_get share during one curl_easy_perform. It lives on perform_get's stack
// and only borrows the sink.
struct Transfer {
  BodySink* sink = nullptr;
  // Keeps the sink's own error, because libcurl reports a refused piece only as a general write
  // failure.
  std::optional<base::Error> sink_error;
  // Set before the sink sees the first piece; later it decides between a Body and a Request error.
  bool body_started = false;
};

// libcurl calls this on the worker for each piece. The piece is size * count bytes, so 1 and 16384
// give a span of 16384. The span is valid only during the call, so a sink that wants the bytes
// later must copy them.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->body_started = true;
  auto taken = (*transfer->sink)(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
  if (!taken) {
    transfer->sink_error = std::move(taken.error());
    return CURL_WRITEFUNC_ERROR;
  }
  // Anything but the full length would make libcurl end the transfer.
  return length;
}

// Adds the extra trust anchor to the handshake's store, beside the system's certificates.
CURLcode add_trust_anchor(CURL*, void* ssl_context, void* user) {
  // Points at the `anchor` local of the perform function, which stays alive throughout
  // curl_easy_perform.
  const auto* file = static_cast<const std::filesystem::path*>(user);
  std::FILE* pem = std::fopen(file->c_str(), "r");
  // Any result but CURLE_OK ends the connection attempt, so an anchor file that cannot be opened
  // fails the request instead of being passed over.
  if (pem == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  bool added = false;
  // The file may hold several certificates. The loop ends when PEM_read_X509 finds no further one
  // it can read.
  while (X509* certificate = PEM_read_X509(pem, nullptr, nullptr, nullptr)) {
    // The add stands before `|| added` so that it runs for every certificate. With results 1 and
    // then 0, `added` stays true.
    added = X509_STORE_add_cert(store, certificate) == 1 || added;
    // The store takes its own reference, so this one has to be given up.
    X509_free(certificate);
  }
  std::fclose(pem);
  return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Blocks until the transfer is over, so it belongs on a blocking worker. Failures are sorted from
// the most specific to the most general: the sink's error, then an HTTP status, then libcurl's
// text.
std::expected<void, GetError> perform_get(const std::string& url, BodySink& sink,
                                          ClientOptions options) {
  using Stage = GetError::Stage;
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(GetError{Stage::Request, base::Error("no curl handle")});
  CURL* curl = handle.get();
  Transfer transfer{.sink = &sink};
  // Zeroed, so that an empty first byte after the transfer means libcurl left no text.
  char message[CURL_ERROR_SIZE] = {};
  std::filesystem::path anchor = current_trust_anchor();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR. Without it the page sent with a
  // 404 would reach the sink as if it were the wanted body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (!anchor.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_trust_anchor);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &anchor);
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) return {};
  // Comes first because `code` is then a mere write error and body_started is also true, which
  // would otherwise make this a Body error.
  if (transfer.sink_error) return std::unexpected(GetError{Stage::Sink, *transfer.sink_error});
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected(
        GetError{Stage::Request, base::Error(fmt::format("HTTP status {}", status))});
  }
  // The buffer's text has the details of this transfer; curl_easy_strerror only names the kind of
  // error.
  std::string text = message[0] != '\0' ? std::string(message) : curl_easy_strerror(code);
  // A refused connection gives Request, a connection lost after the first piece gives Body.
  return std::unexpected(
      GetError{transfer.body_started ? Stage::Body : Stage::Request, base::Error(std::move(text))});
}

struct CurlHeadersFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The read position in a borrowed body, which has to outlive the transfer.
struct PutBody {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t sent = 0;
};

// Copies the next part of the body into libcurl's buffer. A body of 100000 bytes and a buffer of
// 65536 give 65536, then 34464. Once everything is sent the length is 0, which means the end of
// the upload.
std::size_t on_put_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<PutBody*>(user);
  const std::size_t length = std::min(size * count, body->bytes->size() - body->sent);
  std::copy_n(body->bytes->data() + body->sent, length, buffer);
  body->sent += length;
  return length;
}

// Claims every byte as taken. Without a write function libcurl would print the response to
// standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

base::Result<void> perform_put(const std::string& url, const Headers& headers,
                               const std::vector<std::uint8_t>& body, ClientOptions options) {
  std::unique_ptr<curl_slist, CurlHeadersFree> list;
  for (const auto& [name, value] : headers) {
    // Checked while the list is built, before a handle exists, so a refused header means that no
    // connection was made.
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return base::fail("HTTP header " + name + " holds a line break");
    }
    const std::string line = name + ": " + value;
    // curl_slist_append copies the line. On failure it gives null and leaves the old list whole,
    // so `list` keeps ownership until the result is known.
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return base::fail("curl_slist_append failed");
    (void)list.release();
    // The new head is usually the old one. Without the release before it, reset would free the
    // very list that was just extended.
    list.reset(longer);
  }
  // No "Expect: 100-continue" round trip before the body.
  curl_slist* longer = curl_slist_append(list.get(), "Expect:");
  if (longer == nullptr) return base::fail("curl_slist_append failed");
  (void)list.release();
  list.reset(longer);

  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return base::fail("no curl handle");
  CURL* curl = handle.get();
  PutBody put_body{.bytes = &body};
  char message[CURL_ERROR_SIZE] = {};
  std::filesystem::path anchor = current_trust_anchor();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect status therefore becomes the final one and fails the range check at the end.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Announces the length up front, also 0 for an empty body.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_put_read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &put_body);
  // libcurl does not copy the list, so it must live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  if (!anchor.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_trust_anchor);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &anchor);
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    return base::fail(message[0] != '\0' ? std::string(message) : curl_easy_strerror(code));
  }
  // CURLE_OK only says that the exchange was completed: a 404 arrives here too. 204 passes, 302
  // and 404 fail.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return base::fail(fmt::format("HTTP status {}", status));
  return base::ok();
}

}  // namespace

// The probe handle is freed on return; each request makes its own, so requests share no libcurl
// handle.
base::Result<Client> Client::build(ClientOptions options) {
  ensure_curl_global_init();
  std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
  if (!probe) return base::fail("curl_easy_init failed");
  return Client(options);
}

rt::Task<std::expected<void, GetError>> Client::get(std::string url, BodySink sink) const {
  // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
  auto request = [url = std::move(url), sink = std::move(sink), options = options_]() mutable {
    // The closure owns the url, the sink and a copy of the options, so the worker reads nothing
    // from the Client. It is mutable because perform_get takes the sink by non-const reference.
    return perform_get(url, sink, options);
  };
  co_return co_await rt::spawn_blocking(std::move(request));
}

rt::Task<base::Result<void>> Client::put(std::string url, Headers headers,
                                         std::vector<std::uint8_t> body) const {
  // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
  auto request = [url = std::move(url), headers = std::move(headers), body = std::move(body),
                  options = options_] { return perform_put(url, headers, body, options); };
  co_return co_await rt::spawn_blocking(std::move(request));
}

// Requests that begin afterwards use the new file, and an empty path turns the extra anchor off
// again.
void set_extra_trust_anchor(std::filesystem::path pem_file) {
  std::lock_guard lock(trust_anchor_mutex());
  trust_anchor() = std::move(pem_file);
}

}  // namespace tessarin_data::http
