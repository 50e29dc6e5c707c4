// DNS lookups on the event loop against a scripted name server on loopback: SRV records and
// their order, the fallback to the domain, addresses, a service that is not offered, and a
// lookup that gets no answer.

#include "xmpp/dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "rt/time.hpp"

namespace xmpp::dns {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A name server on a loopback UDP port that knows a few SRV and A records, answers every
// other name with NXDOMAIN, and ignores queries for names under "silent." (so that lookups
// time out).
class FakeNameServer {
 public:
  // The numbers are in the order in which SRV data carries them. An empty target stands for the
  // root name, which put_name writes as a single zero byte.
  struct Srv {
    std::uint16_t priority, weight, port;
    std::string target;
  };

  FakeNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at 0 so that the system picks a free one, and getsockname then reads it
    // back. Because binding happens in the constructor, address() is valid before start().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeNameServer() {
    // The flag is set before the join, and serve() sees it within one poll timeout of about 20 ms.
    // The socket is closed last so that the thread never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // Records must be added before start(), since the server thread reads both maps without a lock.
  // Adding a name again replaces its earlier records.
  void add_srv(std::string name, std::vector<Srv> records) { srv_[name] = std::move(records); }
  void add_a(std::string name, std::string address) { a_[name] = std::move(address); }
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Counts the queries that get no reply as well; a test compares two readings to show that a
  // lookup stayed off the network.
  int queries() const { return queries_; }

 private:
  static void put16(std::string& out, std::uint16_t v) {
    // High byte first, as DNS requires: 5222 is 0x1466 and goes out as 0x14, 0x66.
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  static void put_name(std::string& out, const std::string& name) {
    // Writes each label behind its length and ends with a zero byte: "xmpp.example.test" becomes 4
    // xmpp 7 example 4 test 0. An empty name skips the loop and leaves just the zero.
    std::size_t start = 0;
    while (start < name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<char>(dot - start));
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    out.push_back('\0');
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ regularly even when no query arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_length);
      // The smallest possible query is 17 bytes: a 12-byte header, one zero byte for the root
      // name, and two bytes each for type and class.
      if (n < 17) continue;
      ++queries_;
      std::string query(buffer, static_cast<std::size_t>(n));
      // The question: labels from offset 12, then type and class.
      std::string name;
      std::size_t pos = 12;
      while (pos < query.size() && query[pos] != 0) {
        auto length = static_cast<std::size_t>(static_cast<unsigned char>(query[pos]));
        if (!name.empty()) name += '.';
        name += query.substr(pos + 1, length);
        pos += length + 1;
      }
      // From the zero byte that ends the name, 1 + 2 + 2 bytes reach past type and class. For the
      // name "a.b" pos is 16 and the question ends at 21.
      std::size_t question_end = pos + 5;
      // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
      // sign-extended and spoil the combined value.
      auto type = static_cast<std::uint16_t>((static_cast<unsigned char>(query[pos + 1]) << 8) |
                                             static_cast<unsigned char>(query[pos + 2]));
      if (name.starts_with("silent.") || name.find(".silent.") != std::string::npos) continue;

      std::string answers;
      int count = 0;
      // Known means known for either record type. An AAAA query for a host that has only an A
      // record thus gets a success reply with no answers, not NXDOMAIN.
      bool known = srv_.contains(name) || a_.contains(name);
      if (type == 33 && srv_.contains(name)) {
        for (const Srv& r : srv_[name]) {
          // Built separately because its length has to be written ahead of it.
          std::string rdata;
          put16(rdata, r.priority);
          put16(rdata, r.weight);
          put16(rdata, r.port);
          put_name(rdata, r.target);
          // A compression pointer to offset 12, where the question's name sits. It holds because
          // the reply, too, puts the question directly after a 12-byte header.
          put16(answers, 0xc00c);
          put16(answers, 33);
          put16(answers, 1);
          // A time to live of 60 seconds. The explicit length is needed because the literal starts
          // with zero bytes, at which a plain conversion to string would stop.
          answers += std::string("\0\0\0\x3c", 4);
          put16(answers, static_cast<std::uint16_t>(rdata.size()));
          answers += rdata;
          ++count;
        }
      } else if (type == 1 && a_.contains(name)) {
        in_addr address{};
        inet_pton(AF_INET, a_[name].c_str(), &address);
        put16(answers, 0xc00c);
        put16(answers, 1);
        put16(answers, 1);
        answers += std::string("\0\0\0\x3c", 4);
        put16(answers, 4);
        // inet_pton already leaves the address in network order, so its four bytes are copied as
        // they lie in memory.
        answers.append(reinterpret_cast<const char*>(&address), 4);
        ++count;
      }
      // The reply repeats the query's id, by which the resolver matches it to the lookup.
      std::string reply = query.substr(0, 2);
      put16(reply, known ? 0x8180 : 0x8183);  // a response; NXDOMAIN for unknown names
      put16(reply, 1);
      put16(reply, static_cast<std::uint16_t>(count));
      put16(reply, 0);
      put16(reply, 0);
      // Copies the question alone. Anything the query carried after it is dropped, in line with
      // the zero counts for the authority and additional sections.
      reply += query.substr(12, question_end - 12);
      reply += answers;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::string, std::vector<Srv>> srv_;
  std::map<std::string, std::string> a_;
  std::thread thread_;
  // Atomic, like the query counter, because the test thread and the server thread both use it.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
};

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backup is listed first although its priority of 20 ranks behind 10, so the expected
    // order can come only from sorting.
    server_.add_srv("_xmpp-client._tcp.example.test",
                    {{20, 0, 5333, "backup.example.test"}, {10, 0, 5222, "xmpp.example.test"}});
    // A single record with the root as its target is how SRV declares that a domain does not offer
    // the service.
    server_.add_srv("_xmpps-client._tcp.example.test", {{0, 0, 0, ""}});
    server_.add_a("xmpp.example.test", "192.0.2.7");
    server_.start();
    auto resolver = Resolver::with_servers(server_.address());
    ASSERT_TRUE(resolver) << resolver.error().to_string();
    resolver_.emplace(std::move(*resolver));
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt::test_support::block_on(arbiter_.executor(), std::move(task));
  }

  FakeNameServer server_;
  rt::Arbiter arbiter_{"dns-test"};
  // Optional because it can be built only once the server's port is known. As the last member it
  // is destroyed first, while the event loop and the name server still exist.
  std::optional<Resolver> resolver_;
};

TEST_F(DnsTest, SrvRecordsAreLookedUpOnTheEventLoopAndOrderedByPriority) {
  auto records = run(resolver_->lookup_srv("_xmpp-client._tcp.example.test"));
  ASSERT_TRUE(records) << records.error().to_string();
  EXPECT_EQ(records->size(), 2u);

  auto endpoints = run(locate(&*resolver_, starttls_service(), "example.test"));
  ASSERT_TRUE(endpoints) << endpoints.error().to_string();
  EXPECT_THAT(*endpoints, ElementsAre(Endpoint{"xmpp.example.test", 5222},
                                      Endpoint{"backup.example.test", 5333}));
}

TEST_F(DnsTest, DomainWithoutRecordsFallsBackToTheDefaultPort) {
  auto records = run(resolver_->lookup_srv("_xmpp-client._tcp.other.test"));
  ASSERT_TRUE(records) << records.error().to_string();
  // NXDOMAIN for an SRV lookup is an empty list, not an error, and that is what lets locate fall
  // back to the domain itself.
  EXPECT_TRUE(records->empty());

  auto endpoints = run(locate(&*resolver_, direct_tls_service(), "other.test"));
  ASSERT_TRUE(endpoints);
  EXPECT_THAT(*endpoints, ElementsAre(Endpoint{"other.test", 5223}));
  // Without a resolver nothing is looked up.
  endpoints = run(locate(nullptr, starttls_service(), "example.test"));
  ASSERT_TRUE(endpoints);
  // This domain does have SRV records, so getting the bare domain instead of xmpp.example.test
  // shows that they were not consulted.
  EXPECT_THAT(*endpoints, ElementsAre(Endpoint{"example.test", 5222}));
}

TEST_F(DnsTest, RootTargetMeansTheServiceIsNotOffered) {
  auto endpoints = run(locate(&*resolver_, direct_tls_service(), "example.test"));
  ASSERT_FALSE(endpoints);
  EXPECT_EQ(endpoints.error().to_string(), "example.test offers no service _xmpps-client._tcp");
}

TEST_F(DnsTest, HostAddressesComeFromDnsAndLiteralsAsTheyAre) {
  auto addresses = run(resolver_->lookup_host("xmpp.example.test"));
  ASSERT_TRUE(addresses) << addresses.error().to_string();
  EXPECT_THAT(*addresses, ElementsAre("192.0.2.7"));

  int before = server_.queries();
  addresses = run(resolver_->lookup_host("::1"));
  ASSERT_TRUE(addresses);
  EXPECT_THAT(*addresses, ElementsAre("::1"));
  // An unchanged count proves that the literal address was returned without asking the server.
  EXPECT_EQ(server_.queries(), before);

  // Unlike the SRV case, a host without any address is a failure, since there is nothing to
  // connect to.
  EXPECT_FALSE(run(resolver_->lookup_host("missing.example.test")));
}

TEST_F(DnsTest, UnansweredLookupCanBeAbandonedAndLaterLookupsStillWork) {
  // The server reads this query but never replies, so only the 200 ms limit ends the wait. The
  // same resolver is used again below to show that the abandoned lookup does not block it.
  auto limited = run(rt::timeout(resolver_->lookup_srv("_xmpp-client._tcp.silent.test"), 200ms));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().to_string(), rt::kTimedOut);
  // Failed SRV lookups fall back rather than fail the connection.
  auto endpoints = run(rt::timeout(locate(&*resolver_, starttls_service(), "example.test"), 10s));
  ASSERT_TRUE(endpoints);
  // The first check covers the time limit, this one the lookup itself.
  ASSERT_TRUE(*endpoints);
  EXPECT_EQ((*endpoints)->front().host, "xmpp.example.test");
}

}  // namespace
}  // namespace xmpp::dns
