#pragma once

// The records shared by every library: chat and sender ids, the message record and its
// sub-records, mentions. JSON forms are in models_json.hpp.

#include "tessarin_core/models_chat.hpp"
#include "tessarin_core/models_feedback.hpp"
#include "tessarin_core/models_ids.hpp"
#include "tessarin_core/models_media.hpp"
#include "tessarin_core/models_mention.hpp"
#include "tessarin_core/models_message.hpp"
#include "tessarin_core/models_muc.hpp"
#include "tessarin_core/models_records.hpp"
