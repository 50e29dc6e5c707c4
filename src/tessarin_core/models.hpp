#pragma once

// The records shared by every library: chat and sender ids, the message record and its
// sub-records, mentions. JSON forms are in models/json.hpp.

#include "tessarin_core/models/chat.hpp"
#include "tessarin_core/models/feedback.hpp"
#include "tessarin_core/models/ids.hpp"
#include "tessarin_core/models/media.hpp"
#include "tessarin_core/models/mention.hpp"
#include "tessarin_core/models/message.hpp"
#include "tessarin_core/models/muc.hpp"
#include "tessarin_core/models/occupants.hpp"
#include "tessarin_core/models/payloads.hpp"
#include "tessarin_core/models/records.hpp"
