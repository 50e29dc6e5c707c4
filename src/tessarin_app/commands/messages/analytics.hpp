#pragma once

// The usage statistics and the user's consent: clearing the active account's statistics,
// deleting everyone's when the privacy policy is not agreed, and surfacing a new revision of
// the policy once.

namespace tessarin_app::commands::messages {

// True when the statistics were deleted.
struct ClearAnalytics {
  using Reply = bool;
};

struct EnforceAnalyticsConsent {};

// True when the newest revision of the policy for this platform had not been shown yet.
struct ReconcilePrivacyPolicy {
  using Reply = bool;
};

}  // namespace tessarin_app::commands::messages
