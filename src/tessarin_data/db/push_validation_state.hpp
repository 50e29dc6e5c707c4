#pragma once

// The validation state of a push registration with its stored words. Part of
// tessarin_data::db::push.

#include <array>

#include "tessarin_core/enum_table.hpp"

namespace tessarin_data::db::push {

enum class PushValidationState {
  NotConfigured,
  AwaitingValidation,
  Validated,
  AwaitingValidationWithError,
};

}  // namespace tessarin_data::db::push

template <>
struct tessarin_core::enums::Table<tessarin_data::db::push::PushValidationState> {
  using E = tessarin_data::db::push::PushValidationState;
  static constexpr std::array<Variant<E>, 4> variants{{
      {E::NotConfigured, "NotConfigured", "not_configured"},
      {E::AwaitingValidation, "AwaitingValidation", "awaiting_validation"},
      {E::Validated, "Validated", "validated"},
      {E::AwaitingValidationWithError, "AwaitingValidationWithError",
       "awaiting_validation_with_error"},
  }};
  // Every other stored text, "not_configured" and the empty text included.
  static constexpr E fallback = E::NotConfigured;
};
