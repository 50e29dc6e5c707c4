/*
 * Finds the hosts and ports of a service through asynchronous c-ares lookups. locate() asks
 * Resolver::lookup_srv for the records, sorts them with order_srv and falls back to the domain
 * itself when the lookup fails or finds none. A Resolver only holds a configured channel;
 * run_query copies its settings into the channel of a new Driver, starts the query there and waits
 * on a oneshot that the c-ares callback fills. The Driver connects that channel to the event loop
 * and belongs to the waiting coroutine, so the query ends when the coroutine does.
 */
#include "xmpp/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "rt/oneshot.hpp"

namespace xmpp::dns {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDnsLogTarget = "xmpp::dns";
constexpr int kClassIn = 1;   // C_IN
constexpr int kTypeSrv = 33;  // T_SRV
// Lookups in DNS only ("f" would be the hosts file).
char kDnsOnly[] = "b";

base::Result<void> init_library() {
  // A static local is initialised once, even when several threads arrive together, and its status
  // is kept: a failed start is reported again to each later caller.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    return base::fail(std::string("c-ares initialisation failed: ") + ares_strerror(status));
  }
  return base::ok();
}

base::Error ares_error(std::string_view what, int status) {
  return base::Error(std::string(what) + ": " + ares_strerror(status));
}

// The servers, domains and options of `from` with the socket-state callback added. Servers
// are copied separately: saved options keep only IPv4 servers on the default port.
int init_like(ares_channel* channel, ares_channel from, ares_sock_state_cb callback, void* data) {
  ares_options options;
  int mask = 0;
  int status = ares_save_options(from, &options, &mask);
  if (status != ARES_SUCCESS) return status;
  options.sock_state_cb = callback;
  options.sock_state_cb_data = data;
  status = ares_init_options(channel, &options, mask | ARES_OPT_SOCK_STATE_CB);
  ares_destroy_options(&options);
  if (status != ARES_SUCCESS) return status;
  ares_addr_port_node* servers = nullptr;
  status = ares_get_servers_ports(from, &servers);
  if (status == ARES_SUCCESS) {
    status = ares_set_servers_ports(*channel, servers);
    ares_free_data(servers);
  }
  // The channel is gone but *channel still holds its old address, so the caller must not use it
  // after a failure.
  if (status != ARES_SUCCESS) ares_destroy(*channel);
  return status;
}

// One c-ares channel whose sockets and time-outs are served by the event loop of `executor`.
// c-ares reports through the socket-state callback which sockets it wants to read or write
// (before it closes one, it reports neither); readiness and time-outs are handed back with
// ares_process_fd. Handlers keep only weak references: destroying the driver ends the work.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  explicit Driver(rt::Executor executor) : executor_(executor), timer_(executor) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  ~Driver() {
    timer_.cancel();
    for (auto& [fd, watch] : watches_) forget(*watch);
    watches_.clear();
    // Calls the callbacks of unfinished queries with ARES_EDESTRUCTION.
    if (channel_ != nullptr) {
      // ares_destroy reports the sockets it closes; the flag makes on_socket_state ignore those
      // calls.
      destroying_ = true;
      ares_destroy(channel_);
    }
  }

  static base::Result<std::shared_ptr<Driver>> create(ares_channel config, rt::Executor executor) {
    // Must be a shared_ptr, since the handlers take weak_from_this(). c-ares gets the bare
    // pointer, which stays valid because the destructor ends the channel first.
    auto driver = std::make_shared<Driver>(executor);
    int status = init_like(&driver->channel_, config, &Driver::on_socket_state, driver.get());
    if (status != ARES_SUCCESS) {
      // init_like may have destroyed the channel already; clearing the pointer keeps ~Driver from
      // destroying it twice.
      driver->channel_ = nullptr;
      return ares_error("DNS channel set-up failed", status);
    }
    return driver;
  }

  ares_channel channel() const { return channel_; }

  // Re-arms the time-out timer for the earliest time-out c-ares has pending.
  void schedule() {
    timeval buffer{};
    timeval* next = ares_timeout(channel_, nullptr, &buffer);
    if (next == nullptr) {
      timer_.cancel();
      return;
    }
    // Setting a new expiry cancels the previous wait, whose handler then sees an error and
    // returns. With tv_sec 2 and tv_usec 500000 the timer runs for 2.5 seconds.
    timer_.expires_after(std::chrono::seconds(next->tv_sec) +
                         std::chrono::microseconds(next->tv_usec));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // Without a socket on either side c-ares only handles expired time-outs: it asks again or
      // fails the query. self keeps the driver alive meanwhile, even if a callback lets the
      // coroutine drop it.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->schedule();
    });
  }

 private:
  // One socket of c-ares. The want flags are what c-ares last asked for; reading and writing tell
  // whether a wait is outstanding, which keeps it to one per direction. Handlers share ownership,
  // so they can still read closed after the watch has left the map.
  struct Watch {
    Watch(rt::Executor executor, ares_socket_t fd) : fd(fd), descriptor(executor, fd) {}
    ares_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Driver*>(data);
    if (self->destroying_) return;
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      if (it != self->watches_.end()) {
        self->forget(*it->second);
        self->watches_.erase(it);
      }
      return;
    }
    if (it == self->watches_.end()) {
      it = self->watches_.emplace(fd, std::make_shared<Watch>(self->executor_, fd)).first;
    }
    // A wish that c-ares withdraws does not cancel a running wait. That wait completes once, and
    // arm() then does not start it again.
    it->second->want_read = readable != 0;
    it->second->want_write = writable != 0;
    self->arm(it->second);
  }

  // Stops watching a socket c-ares is about to close, leaving the descriptor open for it.
  static void forget(Watch& watch) {
    // A handler may already be queued with success, out of reach of cancel(); it stops when it
    // sees this flag.
    watch.closed = true;
    boost::system::error_code ignored;
    watch.descriptor.cancel(ignored);
    // Gives up ownership without closing; otherwise the descriptor's destructor would close a
    // socket that c-ares closes itself.
    watch.descriptor.release();
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->want_read && !watch->reading) {
      watch->reading = true;
      wait(watch, asio::posix::descriptor_base::wait_read);
    }
    if (watch->want_write && !watch->writing) {
      watch->writing = true;
      wait(watch, asio::posix::descriptor_base::wait_write);
    }
  }

  void wait(const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type) {
    watch->descriptor.async_wait(
        type, [weak = weak_from_this(), watch, type](boost::system::error_code ec) {
          bool read = type == asio::posix::descriptor_base::wait_read;
          (read ? watch->reading : watch->writing) = false;
          auto self = weak.lock();
          if (!self || watch->closed || ec) return;
          ares_process_fd(self->channel_, read ? watch->fd : ARES_SOCKET_BAD,
                          read ? ARES_SOCKET_BAD : watch->fd);
          // Processing may have closed this socket through on_socket_state, which sets closed. It
          // may also have armed it again already, and then the reading and writing flags prevent a
          // second wait.
          if (!watch->closed) self->arm(watch);
          self->schedule();
        });
  }

  rt::Executor executor_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timer_;
  bool destroying_ = false;
};

template <class T>
using Reply = rt::oneshot::Sender<base::Result<T>>;

// Takes the reply back into a unique_ptr at once, so that it is freed on each return; c-ares calls
// a query's callback exactly once. A missing name and a name without SRV records both give an
// empty list, not an error.
void on_srv_reply(void* arg, int status, int, unsigned char* answer, int length) {
  std::unique_ptr<Reply<std::vector<SrvRecord>>> reply(
      static_cast<Reply<std::vector<SrvRecord>>*>(arg));
  if (status == ARES_ENODATA || status == ARES_ENOTFOUND) {
    reply->send(std::vector<SrvRecord>{});
    return;
  }
  if (status != ARES_SUCCESS) {
    reply->send(ares_error("SRV lookup failed", status));
    return;
  }
  ares_srv_reply* records = nullptr;
  status = ares_parse_srv_reply(answer, length, &records);
  if (status == ARES_ENODATA) {
    reply->send(std::vector<SrvRecord>{});
    return;
  }
  if (status != ARES_SUCCESS) {
    reply->send(ares_error("SRV answer unreadable", status));
    return;
  }
  std::vector<SrvRecord> out;
  for (ares_srv_reply* r = records; r != nullptr; r = r->next) {
    out.push_back({r->host, r->port, r->priority, r->weight});
  }
  ares_free_data(records);
  reply->send(std::move(out));
}

// Unlike the SRV callback, this one reports an unknown name as an error, so a successful reply
// holds at least one address.
void on_addr_reply(void* arg, int status, int, ares_addrinfo* info) {
  std::unique_ptr<Reply<std::vector<std::string>>> reply(
      static_cast<Reply<std::vector<std::string>>*>(arg));
  if (status != ARES_SUCCESS) {
    reply->send(ares_error("address lookup failed", status));
    return;
  }
  std::vector<std::string> out;
  // Other address families leave address null and are skipped. The order c-ares gives is kept, and
  // a repeated address is dropped at its second appearance.
  for (ares_addrinfo_node* node = info->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (node->ai_family == AF_INET) {
      address = &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr;
    } else if (node->ai_family == AF_INET6) {
      address = &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr;
    }
    if (address != nullptr && inet_ntop(node->ai_family, address, text, sizeof text) != nullptr) {
      std::string value(text);
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
    }
  }
  ares_freeaddrinfo(info);
  if (out.empty()) {
    reply->send(base::fail("address lookup failed: no address"));
    return;
  }
  reply->send(std::move(out));
}

// Runs one query on a channel of its own and waits for its answer. `start` issues the query
// with the callback argument it is given.
bool has_servers(ares_channel channel) {
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return false;
  bool any = servers != nullptr;
  ares_free_data(servers);
  return any;
}

// The driver lives in this coroutine's frame: when the coroutine is destroyed while waiting, the
// channel goes with it and c-ares calls back with ARES_EDESTRUCTION, which frees the reply. config
// only supplies settings and must stay alive through the call.
template <class T, class Start>
rt::Task<base::Result<T>> run_query(ares_channel config, Start start) {
  // (c-ares would fail such a query too, but leaks memory doing so.)
  if (!has_servers(config)) co_return base::fail("DNS lookup failed: no name servers");
  auto driver = Driver::create(config, co_await asio::this_coro::executor);
  if (!driver) co_return driver.error();
  auto [sender, receiver] = rt::oneshot::channel<base::Result<T>>();
  // c-ares owns the reply until it calls back (at the latest when the driver is destroyed).
  start((*driver)->channel(), new Reply<T>(std::move(sender)));
  (*driver)->schedule();
  std::optional<base::Result<T>> result = co_await receiver.receive();
  if (!result) co_return base::fail("DNS lookup abandoned");
  co_return std::move(*result);
}

bool is_address_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// "localhost" or a name under it, in any case, with or without the final dot.
bool is_localhost_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower.ends_with(".localhost");
}

// Both ends are included, as order_srv expects, so a bound of 0 gives 0. Each thread has its own
// engine, which makes a lock unnecessary.
std::uint32_t random_up_to(std::uint32_t bound) {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, bound)(engine);
}

}  // namespace

// Owns the channel that carries a Resolver's configuration. No query runs on it: it is the source
// init_like copies from, and copies of a Resolver share it.
struct Resolver::Template {
  ares_channel channel = nullptr;
  ~Template() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

namespace {

base::Result<std::shared_ptr<const Resolver::Template>> make_template(ares_options& options,
                                                                      int mask) {
  if (auto init = init_library(); !init) return init.error();
  auto config = std::make_shared<Resolver::Template>();
  options.lookups = kDnsOnly;
  int status = ares_init_options(&config->channel, &options, mask | ARES_OPT_LOOKUPS);
  if (status != ARES_SUCCESS) {
    config->channel = nullptr;
    return ares_error("DNS resolver set-up failed", status);
  }
  return config;
}

}  // namespace

Resolver::Resolver(std::shared_ptr<const Template> config) : config_(std::move(config)) {}
Resolver::~Resolver() = default;
Resolver::Resolver(const Resolver&) = default;
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(const Resolver&) = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;

base::Result<Resolver> Resolver::from_system() {
  return from_resolv_conf("/etc/resolv.conf");
}

base::Result<Resolver> Resolver::from_resolv_conf(const std::filesystem::path& path) {
  ares_options options{};
  int mask = 0;
  std::string file = path.string();
  if (std::ifstream(path).good()) {
    options.resolvconf_path = file.data();
    mask |= ARES_OPT_RESOLVCONF;
  } else {
    base::log::warn(kDnsLogTarget, "resolver configuration {} unreadable; using no name servers",
                    file);
    // An empty file and no servers at all: c-ares would otherwise read the default file, or
    // fall back to a name server on loopback.
    file = "/dev/null";
    options.resolvconf_path = file.data();
    // options was zeroed, so with the servers bit set it states a list of zero servers. run_query
    // then refuses lookups, and locate() falls back to the domain.
    mask |= ARES_OPT_RESOLVCONF | ARES_OPT_SERVERS;
  }
  auto config = make_template(options, mask);
  if (!config) return config.error();
  return Resolver(std::move(*config));
}

base::Result<Resolver> Resolver::with_servers(std::string_view servers) {
  ares_options options{};
  // Both bits with zeroed options mean empty lists, which keeps the system's servers and search
  // domains out. The servers asked for are then set on the finished channel.
  auto config = make_template(options, ARES_OPT_SERVERS | ARES_OPT_DOMAINS);
  if (!config) return config.error();
  std::string list(servers);
  int status = ares_set_servers_ports_csv((*config)->channel, list.c_str());
  if (status != ARES_SUCCESS) return ares_error("invalid name servers " + list, status);
  return Resolver(std::move(*config));
}

// (The queries are named before they are awaited: GCC 12 destroys a closure temporary of a
// co_await expression twice.)
rt::Task<base::Result<std::vector<SrvRecord>>> Resolver::lookup_srv(std::string name) const {
  if (is_localhost_name(name)) co_return std::vector<SrvRecord>{};
  // A shared copy in the frame: the configuration survives even if the Resolver is destroyed
  // during the wait.
  auto config = config_;
  auto query = [&](ares_channel channel, void* reply) {
    // ares_query asks for exactly this name, without the search domains.
    ares_query(channel, name.c_str(), kClassIn, kTypeSrv, &on_srv_reply, reply);
  };
  co_return co_await run_query<std::vector<SrvRecord>>(config->channel, query);
}

rt::Task<base::Result<std::vector<std::string>>> Resolver::lookup_host(std::string host) const {
  if (is_address_literal(host)) co_return std::vector<std::string>{host};
  if (is_localhost_name(host)) co_return std::vector<std::string>{"127.0.0.1", "::1"};
  auto config = config_;
  auto query = [&](ares_channel channel, void* reply) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &on_addr_reply, reply);
  };
  co_return co_await run_query<std::vector<std::string>>(config->channel, query);
}

Service starttls_service() {
  return {"_xmpp-client._tcp", 5222};
}

Service direct_tls_service() {
  return {"_xmpps-client._tcp", 5223};
}

// Sorts into priority groups and draws without replacement inside each one. A draw picks the first
// record at which the running sum of weights reaches it: with weights 0, 60 and 40 the total is
// 100, and a draw of 50 passes the 0 and stops at 60, the second record. That record is removed
// and the next draw has a total of 40. When all weights are 0 each draw is 0, and the stable sort
// keeps the given order.
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records,
                                 const std::function<std::uint32_t(std::uint32_t)>& random) {
  // Zero weights first within each priority, as the running-sum selection expects.
  std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight == 0 && b.weight != 0;
  });
  std::vector<SrvRecord> ordered;
  ordered.reserve(records.size());
  auto group = records.begin();
  while (group != records.end()) {
    auto group_end = std::find_if(
        group, records.end(), [&](const SrvRecord& r) { return r.priority != group->priority; });
    std::vector<SrvRecord> left(group, group_end);
    while (!left.empty()) {
      std::uint32_t total = 0;
      for (const SrvRecord& r : left) total += r.weight;
      std::uint32_t draw = random(total);
      std::uint32_t running = 0;
      auto chosen = left.begin();
      for (; chosen != left.end(); ++chosen) {
        running += chosen->weight;
        if (running >= draw) break;
      }
      // Reached only when random returns more than its bound; the last record is taken instead of
      // dereferencing end().
      if (chosen == left.end()) chosen = std::prev(left.end());
      ordered.push_back(std::move(*chosen));
      left.erase(chosen);
    }
    group = group_end;
  }
  return ordered;
}

// The arguments are a pointer, a reference and a view, so the caller keeps what they refer to
// alive until the task has finished. A successful result holds at least one endpoint.
rt::Task<base::Result<std::vector<Endpoint>>> locate(const Resolver* resolver,
                                                     const Service& service,
                                                     std::string_view domain) {
  std::vector<Endpoint> fallback{{std::string(domain), service.default_port}};
  if (resolver == nullptr) co_return fallback;
  std::string name = service.srv + "." + std::string(domain);
  auto records = co_await resolver->lookup_srv(name);
  if (!records) {
    base::log::debug(kDnsLogTarget, "{}: {}; trying {} on port {}", name,
                     records.error().to_string(), domain, service.default_port);
    co_return fallback;
  }
  if (records->empty()) co_return fallback;
  // A single record with the root as target: the service is decidedly not offered.
  if (records->size() == 1 && (records->front().target.empty() || records->front().target == ".")) {
    co_return base::fail(fmt::format("{} offers no service {}", domain, service.srv));
  }
  std::vector<Endpoint> endpoints;
  for (SrvRecord& record : order_srv(std::move(*records), &random_up_to)) {
    std::string host = std::move(record.target);
    if (host.ends_with('.')) host.pop_back();
    // A root target among several records is skipped here, not taken as a refusal.
    if (host.empty()) continue;
    endpoints.push_back({std::move(host), record.port});
  }
  if (endpoints.empty()) co_return fallback;
  co_return endpoints;
}

}  // namespace xmpp::dns
