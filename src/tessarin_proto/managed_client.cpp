/*
 * Assembles the configuration of one XMPP client from the caller's parts and starts its worker.
 * build_managed_client puts the credentials and the snapshot into the login section, the server
 * override and the system's resolver into the connector options, and the shared timings into the
 * stream section. The key functions turn a connection method into its stored text and back.
 */
#include "tessarin_proto/managed_client.hpp"

#include <filesystem>
#include <utility>

#include "base/log.hpp"

namespace tessarin_proto::managed_client {

namespace {

constexpr std::string_view kResolvConf = "/etc/resolv.conf";
constexpr std::string_view kDirectTlsKey = "direct_tls";
constexpr std::string_view kStartTlsKey = "starttls";

// Tests for DirectTls alone, so a third method added to the enum would be treated as STARTTLS here
// and in key() until both are extended.
xmpp::negotiation::Transport transport_of(ConnectionMethod method) {
  return method == ConnectionMethod::DirectTls ? xmpp::negotiation::Transport::DirectTls
                                               : xmpp::negotiation::Transport::StartTls;
}

}  // namespace

std::string_view key(ConnectionMethod method) {
  return method == ConnectionMethod::DirectTls ? kDirectTlsKey : kStartTlsKey;
}

std::optional<ConnectionMethod> connection_method_from_key(std::string_view key) {
  if (key == kDirectTlsKey) return ConnectionMethod::DirectTls;
  if (key == kStartTlsKey) return ConnectionMethod::StartTls;
  return std::nullopt;
}

std::optional<xmpp::dns::Resolver> build_resolver() {
  // An unreadable file gives an empty configuration; only a failure to set c-ares up fails.
  auto resolver = xmpp::dns::Resolver::from_resolv_conf(std::filesystem::path(kResolvConf));
  if (!resolver) return std::nullopt;
  // The local is a result around the resolver, not the returned optional, so the resolver itself
  // is moved out.
  return std::move(*resolver);
}

ManagedClient build_managed_client(rt::Executor executor, const xmpp::FullJid& jid, AuthConfig auth,
                                   std::optional<xmpp::sm::Snapshot> resume,
                                   ConnectionMethod method, const ServerOverride& server,
                                   bool request_acks) {
  xmpp::connector::Options options{.endpoint = server.endpoint, .tls = server.tls};
  // Built on each call, so every connection attempt starts from the resolver configuration as it
  // is then.
  options.resolver = build_resolver();
  // A missing resolver does not end the attempt: the option stays empty and the client still
  // starts.
  if (!options.resolver) {
    base::log::warn(kLogTarget,
                    "managed client: fast DNS resolver unavailable; using default resolver");
  }
  // `auth` and `resume` were taken by value, so their contents can be moved from here; neither may
  // be read after this point.
  xmpp::client::Config config{
      .login =
          xmpp::negotiation::Config{
              .jid = jid,
              .password = std::move(auth.password),
              .fast_credential = std::move(auth.fast_credential),
              .user_agent = std::move(auth.user_agent),
              .bind2_tag = std::move(auth.client_tag),
              .request_fast_token = auth.request_fast_token,
              .inline_sm = auth.inline_sm,
              .resume = std::move(resume),
              .transport = transport_of(method),
          },
      .server = std::move(options),
      .stream = xmpp::client::StreamSettings{.read_silence = kReadSilence,
                                             .response_limit = kResponseLimit,
                                             .queue_depth = kQueueDepth,
                                             .request_acks = request_acks},
  };
  return xmpp::client::start(std::move(executor), std::move(config));
}

}  // namespace tessarin_proto::managed_client
