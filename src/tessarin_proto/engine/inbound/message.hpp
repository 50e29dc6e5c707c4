#pragma once

// The classification of received messages: module tessarin_proto::engine::inbound::message.

#include "tessarin_proto/engine/inbound/message_ack.hpp"
#include "tessarin_proto/engine/inbound/message_body.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_classify.hpp"
#include "tessarin_proto/engine/inbound/message_full.hpp"
#include "tessarin_proto/engine/inbound/message_live.hpp"
#include "tessarin_proto/engine/inbound/message_media.hpp"
#include "tessarin_proto/engine/inbound/message_provenance.hpp"
#include "tessarin_proto/engine/inbound/message_refs.hpp"
#include "tessarin_proto/engine/inbound/message_retract.hpp"
#include "tessarin_proto/engine/inbound/message_room.hpp"
#include "tessarin_proto/engine/inbound/message_route.hpp"
