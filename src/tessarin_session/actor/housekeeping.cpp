#include "tessarin_session/actor/housekeeping.hpp"

namespace tessarin_session::actor::housekeeping {

rt::Task<void> run_pass(std::string, std::optional<rt::Recipient<data_usage::RecordStanza>>,
                        rt::Addr<tessarin_proto::events::EventBus>) {
  co_return;
}

}  // namespace tessarin_session::actor::housekeeping
