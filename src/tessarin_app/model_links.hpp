#pragma once

// The command layer's messages that the QML models send but that the command actor does not
// handle yet: one recipient each in the actor bundle, made from the command actor's address
// when it handles the message and empty otherwise. A model whose recipient is empty behaves as
// when the command actor cannot be reached. Tests point the recipients at a stand-in. Part of
// the module tessarin_app::actor.
//
//   if (const auto& resolve = actors.links.get<ResolvePlaceName>()) resolve->do_send(...);

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rt/actor.hpp"
#include "tessarin_app/commands/messages/live_location.hpp"
#include "tessarin_app/commands/messages/place_name.hpp"

namespace tessarin_app::actor {

template <class... M>
class RecipientSet {
 public:
  template <class X>
  static constexpr bool carries = (std::is_same_v<X, M> || ...);

  // A recipient of every message that `A` handles.
  template <class A>
  static RecipientSet of(const rt::Addr<A>& address) {
    RecipientSet set;
    (set.template fill<M>(address), ...);
    return set;
  }

  template <class X>
  requires carries<X>
  const std::optional<rt::Recipient<X>>& get() const {
    return std::get<std::optional<rt::Recipient<X>>>(slots_);
  }

  template <class X>
  requires carries<X>
  void set(std::optional<rt::Recipient<X>> recipient) {
    std::get<std::optional<rt::Recipient<X>>>(slots_) = std::move(recipient);
  }

  // Every message that `A` handles goes to `address` (for a stand-in in tests).
  template <class A>
  void point_at(const rt::Addr<A>& address) {
    (fill<M>(address), ...);
  }

 private:
  template <class X, class A>
  void fill(const rt::Addr<A>& address) {
    if constexpr (requires(A & a, X x, typename A::Context & c) { a.handle(std::move(x), c); }) {
      std::get<std::optional<rt::Recipient<X>>>(slots_) = rt::Recipient<X>(address);
    }
  }

  std::tuple<std::optional<rt::Recipient<M>>...> slots_;
};

using ModelLinks = RecipientSet<commands::messages::RequestLiveLocationSessions,
                                commands::messages::ResolvePlaceName>;

}  // namespace tessarin_app::actor
