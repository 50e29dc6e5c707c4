/*
 * Runs a small blocking TLS server on a loopback port, where the caller supplies the server's half
 * of the conversation. start() builds a State with the certificate file, the TLS context and the
 * listening socket; accept() then adds a connection, on which the send and read calls work. Input
 * that arrives beyond what a read asked for stays in State's pending buffer, so reads have to
 * follow the order in which the client writes. open_stream() and login() are fixed scripts made of
 * read_until() and send(), and they need an accepted connection first.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tessarin_test {

namespace {

// The stream element is left open because in XMPP it spans the whole connection; everything sent
// later is its content.
constexpr std::string_view kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='fake-1' version='1.0'>";

// Reports the oldest entry of OpenSSL's error queue and clears the rest, so that a later failure
// is not explained by a leftover. An empty queue gives, for example, "TLS write: no detail".
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fmt::format("{}: {}", what, text);
}

// A self-signed EC P-256 certificate for `name`, usable as its own trust anchor.
bool make_certificate(const std::string& name, EVP_PKEY*& key, X509*& certificate) {
  // Both outputs are assigned before the first return, so the caller can free both whatever the
  // result; OpenSSL's free functions accept null.
  key = EVP_EC_gen("P-256");
  certificate = X509_new();
  if (key == nullptr || certificate == nullptr) return false;
  // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Offsets are in seconds from now: valid since an hour ago, for one more day.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // Clients match the host against the subject alternative name, "DNS:localhost" for the name
  // localhost. CA:TRUE lets the certificate act as the issuer of itself.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + name},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    // X509_add_ext stores a copy, so the extension made in this round still has to be freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's size, hence the comparison with zero.
  return X509_sign(certificate, key, EVP_sha256()) > 0;
}

}  // namespace

// Owns the directory, the TLS context and the sockets. Null, -1 and an empty path mark what has
// not been made yet, so start() can return at any step and the destructor releases just what
// exists.
struct FakeServer::State {
  ~State() {
    drop();
    if (listener >= 0) ::close(listener);
    if (context != nullptr) SSL_CTX_free(context);
    // With an error code argument a failed removal is ignored instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }

  void drop() {
    // There is no SSL_shutdown before this, so the client gets no TLS close alert. SSL_set_fd
    // leaves the descriptor with its caller, which is why it is closed separately below.
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    if (connection >= 0) ::close(connection);
    connection = -1;
    pending.clear();
  }

  // Waits until the connection has something to read; false when the time runs out.
  bool readable(std::chrono::milliseconds limit) const {
    // OpenSSL may already hold decrypted bytes while the socket itself is empty; poll() alone
    // would then wait for data that has come.
    if (SSL_pending(ssl) > 0) return true;
    pollfd p{connection, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Reads what is there; an error when the connection has ended.
  base::Result<void> read_some() {
    // 16384 bytes is the largest plaintext of a TLS record, so one read can take a whole record.
    char buffer[16384];
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return base::fail(openssl_error("connection ended"));
    pending.append(buffer, static_cast<std::size_t>(got));
    return base::ok();
  }

  std::filesystem::path directory;
  std::filesystem::path ca_file;
  SSL_CTX* context = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  int connection = -1;
  SSL* ssl = nullptr;
  std::string pending;
};

FakeServer::FakeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
FakeServer::~FakeServer() = default;
FakeServer::FakeServer(FakeServer&&) noexcept = default;

base::Result<FakeServer> FakeServer::start(std::string name) {
  auto state = std::make_unique<State>();
  // mkdtemp overwrites the X characters in place, so it needs a writable string. The directory is
  // recorded only after success, which keeps the destructor from removing a path that was not
  // created here.
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-xmpp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail("mkdtemp failed");
  state->directory = pattern;
  state->ca_file = state->directory / "ca.pem";

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  bool made = make_certificate(name, key, certificate);
  if (made) {
    std::FILE* out = std::fopen(state->ca_file.c_str(), "w");
    made = out != nullptr && PEM_write_X509(out, certificate) == 1;
    if (out != nullptr) std::fclose(out);
    state->context = SSL_CTX_new(TLS_server_method());
    made = made && state->context != nullptr &&
           SSL_CTX_use_certificate(state->context, certificate) == 1 &&
           SSL_CTX_use_PrivateKey(state->context, key) == 1;
  }
  // The TLS context took its own references to the certificate and key, so these are released on
  // success and failure alike.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!made) return base::fail(openssl_error("certificate set-up failed"));

  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays zero, so bind() picks a free one; getsockname() writes it back into this
  // structure, where it is read below.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener, 4) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail(fmt::format("listen: {}", std::strerror(errno)));
  }
  state->port = ntohs(address.sin_port);
  return FakeServer(std::move(state));
}

std::uint16_t FakeServer::port() const {
  return state_->port;
}

const std::filesystem::path& FakeServer::ca_file() const {
  return state_->ca_file;
}

base::Result<void> FakeServer::accept() {
  State& s = *state_;
  // Ends the previous connection and empties its buffer, so that nothing it sent can be taken for
  // input of the next one.
  s.drop();
  pollfd p{s.listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return base::fail("no connection came");
  s.connection = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s.connection < 0) return base::fail(fmt::format("accept: {}", std::strerror(errno)));
  // The sockets block, so these limits are what bounds the handshake and each later read or write
  // on the connection.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(s.connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s.connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  s.ssl = SSL_new(s.context);
  if (s.ssl == nullptr || SSL_set_fd(s.ssl, s.connection) != 1 || SSL_accept(s.ssl) != 1) {
    return base::fail(openssl_error("TLS handshake"));
  }
  return base::ok();
}

base::Result<void> FakeServer::send(std::string_view xml) {
  if (state_->ssl == nullptr) return base::fail("no connection");
  if (SSL_write(state_->ssl, xml.data(), static_cast<int>(xml.size())) <= 0) {
    return base::fail(openssl_error("TLS write"));
  }
  return base::ok();
}

base::Result<std::string> FakeServer::read_until(std::string_view marker,
                                                 std::chrono::milliseconds limit) {
  State& s = *state_;
  if (s.ssl == nullptr) return base::fail("no connection");
  // The deadline is fixed once, so all the reads share one limit: with 20 s, a first piece after
  // 15 s leaves 5 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t found;
  // The buffer is searched before any waiting, so a marker that has already arrived is returned at
  // once.
  while ((found = s.pending.find(marker)) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto read = left.count() > 0 && s.readable(left) ? s.read_some()
                                                     : base::Result<void>(base::fail("timed out"));
    if (!read) {
      return std::move(read.error())
          .context(fmt::format("waiting for {}; received so far: {}", marker, s.pending));
    }
  }
  // With "<a/><b/>" pending and the marker "<a/>", end is 4: "<a/>" is returned and "<b/>" stays.
  const std::size_t end = found + marker.size();
  std::string head = s.pending.substr(0, end);
  s.pending.erase(0, end);
  return head;
}

// Without a connection the answer is true at once. Data that arrives is kept in the pending buffer
// and the wait goes on; a failed read gives true, silence up to the deadline gives false.
bool FakeServer::closed_within(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (s.ssl == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !s.readable(left)) return false;
    if (!s.read_some()) return true;
  }
}

void FakeServer::drop() {
  state_->drop();
}

base::Result<void> FakeServer::open_stream(std::string_view features) {
  // The marker fits a client header whose last attribute is xml:lang='en' in single quotes; with
  // another order or quoting this would wait until the time runs out.
  if (auto header = read_until("xml:lang='en'>"); !header) return header.error();
  return send(fmt::format("{}<stream:features>{}</stream:features>", kServerHeader, features));
}

base::Result<void> FakeServer::login(std::string_view bound, std::string_view sm_id,
                                     std::string_view post_features) {
  const bool sm = !sm_id.empty();
  auto opened = open_stream(fmt::format(
      "<authentication xmlns='urn:xmpp:sasl:2'><mechanism>PLAIN</mechanism><inline>"
      "<bind xmlns='urn:xmpp:bind:0'><inline>{}</inline></bind>{}</inline></authentication>",
      sm ? "<feature var='urn:xmpp:sm:3'/>" : "", sm ? "<sm xmlns='urn:xmpp:sm:3'/>" : ""));
  if (!opened) return opened.error();
  // The credentials are read and discarded, so the login succeeds whatever the client sends in
  // this element.
  if (auto authenticate = read_until("</authenticate>"); !authenticate) {
    return authenticate.error();
  }
  std::string enabled =
      sm ? fmt::format("<enabled xmlns='urn:xmpp:sm:3' id='{}' resume='true' max='300'/>", sm_id)
         : "";
  // The new features follow the success directly, since SASL 2 does not restart the stream.
  return send(fmt::format(
      "<success xmlns='urn:xmpp:sasl:2'><authorization-identifier>{}</authorization-identifier>"
      "<bound xmlns='urn:xmpp:bind:0'>{}</bound></success>"
      "<stream:features>{}</stream:features>",
      bound, enabled, post_features));
}

}  // namespace tessarin_test
