#pragma once

// The session actor's name for headers that only pass it around.

namespace rt {
template <class A>
class Context;
template <class A>
class Addr;
}  // namespace rt

namespace tessarin_session::actor {

class XmppActor;
using ActorContext = rt::Context<XmppActor>;

}  // namespace tessarin_session::actor
